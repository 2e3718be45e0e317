// The lines of src/orvelle/core/freeze.py that the module's steps report.
//
// Each step of freeze, of _get_maskwright_version and of the module body
// reports the line of the rendering that holds the same statement: a
// failing step adds a traceback entry at that line, and the code objects of
// the published functions list the same lines.  The tables below are the
// only place where these numbers are written, for the module and for the
// benchmark's floor (bench/floor) alike; when statements of the rendering
// move, the tables alone change (tests/test_step_lines.py names each step
// whose line moved).  Plain constants with no dependency on Python.h.
#pragma once

#include <algorithm>
#include <functional>
#include <iterator>

#include "support/locations.hpp"

namespace orvelle::freeze {

// One table per unit, each line named once after its statement: STEP(step,
// line) for a statement of the body and, for a function, HEAD(step, line)
// for its def line, which heads its code object.  A table gives the unit's
// enum of lines and a function's body lines in its code object.
#define ORVELLE_FREEZE_LINES(HEAD, STEP)                           \
  HEAD(definition, 18) /* def freeze(...): the argument binding */ \
  STEP(get_pdk, 28)                                                \
  STEP(cell_membership, 29)                                        \
  STEP(missing_cell_message, 30)                                   \
  STEP(raise_missing_cell, 31)                                     \
  STEP(cell_function, 33)                                          \
  STEP(yaml_check, 34)                                             \
  STEP(yaml_message, 35)                                           \
  STEP(raise_yaml_cell, 36)                                        \
  STEP(build_cell, 38)                                             \
  STEP(netlist_options, 40)                                        \
  STEP(get_netlist, 42)                                            \
  STEP(netlist_instances, 44) /* the dict display starts here */   \
  STEP(netlist_connections, 45)                                    \
  STEP(netlist_ports, 46)                                          \
  STEP(netlist_placements, 47)                                     \
  STEP(netlist_routes, 48)                                         \
  STEP(netlist_nets, 49)                                           \
  STEP(instances_check, 51)                                        \
  STEP(empty_message, 52)                                          \
  STEP(raise_empty_cell, 53)                                       \
  STEP(warnings_list, 54)                                          \
  STEP(warning_text, 55)                                           \
  STEP(flattened_items, 56)                                        \
  STEP(warnings_loop, 58)                                          \
  STEP(log_warning, 59)                                            \
  STEP(return_netlist, 60)

#define ORVELLE_VERSION_LINES(HEAD, STEP) \
  HEAD(definition, 64)                    \
  STEP(try_block, 66)                     \
  STEP(import_maskwright, 67)             \
  STEP(version_str, 69)                   \
  STEP(parts, 70)                         \
  STEP(major, 71)                         \
  STEP(minor, 72)                         \
  STEP(patch_str, 73)                     \
  STEP(patch, 74)                         \
  STEP(except_clause, 75)                 \
  STEP(fallback, 76)                      \
  STEP(triple, 78)

// The module body; the set-up before it and the binding of __test__ report
// the module's first line, and a published function's definition its def
// line.
#define ORVELLE_MODULE_LINES(STEP)            \
  STEP(module_start, 1)                       \
  STEP(import_typing, 3)                      \
  STEP(type_checking, 5)                      \
  STEP(import_sax, 6)                         \
  STEP(import_get_pdk, 8)                     \
  STEP(import_log, 9)                         \
  STEP(import_lazy_import, 11)                \
  STEP(lazy_sax, 13)                          \
  STEP(lazy_get_pdk, 14)                      \
  STEP(lazy_log, 15)                          \
  STEP(define_freeze, FreezeLine::definition) \
  STEP(define_version, VersionLine::definition)

#define ORVELLE_LINE_ENUMERATOR(step, line) step = static_cast<int>(line),
#define ORVELLE_LINE_NUMBER(step, line) static_cast<int>(line),
#define ORVELLE_LINE_SKIPPED(step, line)

enum class FreezeLine : int {
  ORVELLE_FREEZE_LINES(ORVELLE_LINE_ENUMERATOR, ORVELLE_LINE_ENUMERATOR)
};
enum class VersionLine : int {
  ORVELLE_VERSION_LINES(ORVELLE_LINE_ENUMERATOR, ORVELLE_LINE_ENUMERATOR)
};
enum class ModuleLine : int { ORVELLE_MODULE_LINES(ORVELLE_LINE_ENUMERATOR) };

// The statement lines of each function's body, for its code object.
inline constexpr int kFreezeBodyLines[] = {
    ORVELLE_FREEZE_LINES(ORVELLE_LINE_SKIPPED, ORVELLE_LINE_NUMBER)};
inline constexpr int kVersionBodyLines[] = {
    ORVELLE_VERSION_LINES(ORVELLE_LINE_SKIPPED, ORVELLE_LINE_NUMBER)};

// A code object's line table wants them strictly ascending.
static_assert(std::ranges::adjacent_find(kFreezeBodyLines, std::greater_equal{}) ==
              std::end(kFreezeBodyLines));
static_assert(std::ranges::adjacent_find(kVersionBodyLines, std::greater_equal{}) ==
              std::end(kVersionBodyLines));

// The highest line that any step reports, for arrays indexed by line.
inline constexpr int kLastStepLine =
    std::max({ORVELLE_FREEZE_LINES(ORVELLE_LINE_NUMBER, ORVELLE_LINE_NUMBER) ORVELLE_VERSION_LINES(
        ORVELLE_LINE_NUMBER, ORVELLE_LINE_NUMBER) ORVELLE_MODULE_LINES(ORVELLE_LINE_NUMBER)});

#undef ORVELLE_LINE_ENUMERATOR
#undef ORVELLE_LINE_NUMBER
#undef ORVELLE_LINE_SKIPPED

// The label of the traceback entries of each unit.
constexpr const char* label_of(FreezeLine) noexcept { return kFreezeLabel; }
constexpr const char* label_of(VersionLine) noexcept { return kVersionLabel; }
constexpr const char* label_of(ModuleLine) noexcept { return kInitLabel; }

constexpr int number_of(FreezeLine line) noexcept { return static_cast<int>(line); }
constexpr int number_of(VersionLine line) noexcept { return static_cast<int>(line); }
constexpr int number_of(ModuleLine line) noexcept { return static_cast<int>(line); }

}  // namespace orvelle::freeze
