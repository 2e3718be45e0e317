// The process-wide record behind the module: the module object, its
// namespace, and every constant made once at start-up.
//
// The module declares no per-module state: it can be loaded into one
// interpreter per process only, so one record serves.  It is never freed;
// its objects live until the process ends, which is why it holds plain
// pointers rather than owning wrappers (destructors would run after the
// interpreter is gone).
#pragma once

#include <Python.h>

#include <cstdint>

#include "locations.hpp"
#include "traceback.hpp"

namespace orvelle::freeze {

// Every name and literal the module uses: X(field, text, is_identifier).
// Identifiers are interned; all are hashed once so later look-ups reuse the
// stored hash.
#define ORVELLE_FREEZE_STRINGS(X)                                            \
  /* module body */                                                          \
  X(dunder_test, "__test__", true)                                           \
  X(module_name, "orvelle.core.freeze", false)                               \
  X(typing, "typing", true)                                                  \
  X(TYPE_CHECKING, "TYPE_CHECKING", true)                                    \
  X(Any, "Any", true)                                                        \
  X(orvelle_core_lazy, "orvelle.core.lazy", false)                           \
  X(lazy_import, "lazy_import", true)                                        \
  X(orvelle_core_pdk, "orvelle.core.pdk", false)                             \
  X(orvelle_logger, "orvelle.logger", false)                                 \
  X(get_logger, "get_logger", true)                                          \
  X(source_path, kSourcePath, false)                                         \
  /* published functions, their annotations and code objects */              \
  X(freeze, "freeze", true)                                                  \
  X(_get_maskwright_version, "_get_maskwright_version", true)                \
  X(str, "str", true)                                                        \
  X(dict, "dict", true)                                                      \
  X(return_, "return", true)                                                 \
  X(version_triple_annotation, "tuple[int, int, int]", false)                \
  X(not_runnable_freeze,                                                     \
    "the code object of the compiled function freeze() cannot be executed; " \
    "call the function instead",                                             \
    false)                                                                   \
  X(not_runnable_version,                                                    \
    "the code object of the compiled function _get_maskwright_version() "    \
    "cannot be executed; call the function instead",                         \
    false)                                                                   \
  /* locals of freeze */                                                     \
  X(cell_name, "cell_name", true)                                            \
  X(kwargs, "kwargs", true)                                                  \
  X(pdk, "pdk", true)                                                        \
  X(msg, "msg", true)                                                        \
  X(cell_func, "cell_func", true)                                            \
  X(cell, "cell", true)                                                      \
  X(net, "net", true)                                                        \
  X(netlist, "netlist", true)                                                \
  X(warnings, "warnings", true)                                              \
  X(warning, "warning", true)                                                \
  X(k, "k", true)                                                            \
  X(v, "v", true)                                                            \
  /* locals of _get_maskwright_version */                                    \
  X(maskwright, "maskwright", true)                                          \
  X(version_str, "version_str", true)                                        \
  X(parts, "parts", true)                                                    \
  X(major, "major", true)                                                    \
  X(minor, "minor", true)                                                    \
  X(patch_str, "patch_str", true)                                            \
  X(patch, "patch", true)                                                    \
  /* freeze */                                                               \
  X(get_pdk, "get_pdk", true)                                                \
  X(cells, "cells", true)                                                    \
  X(name, "name", true)                                                      \
  X(dunder_module, "__module__", true)                                       \
  X(endswith, "endswith", true)                                              \
  X(picyml_suffix, "_picyml", true)                                          \
  X(get_netlist, "get_netlist", true)                                        \
  X(on_multi_connect, "on_multi_connect", true)                              \
  X(ignore, "ignore", true)                                                  \
  X(instances, "instances", true)                                            \
  X(connections, "connections", true)                                        \
  X(ports, "ports", true)                                                    \
  X(placements, "placements", true)                                          \
  X(routes, "routes", true)                                                  \
  X(nets, "nets", true)                                                      \
  X(get, "get", true)                                                        \
  X(sax, "sax", true)                                                        \
  X(flatten_dict, "flatten_dict", true)                                      \
  X(sep, "sep", true)                                                        \
  X(space, " ", false)                                                       \
  X(items, "items", true)                                                    \
  X(log, "log", true)                                                        \
  X(colon_space, ": ", false)                                                \
  X(cell_prefix, "Cell ", false)                                             \
  X(not_found_in_pdk, " not found in PDK ", false)                           \
  X(already_yaml, " is alreay a YAML cell.", false)                          \
  X(no_instances, " has no instances.", false)                               \
  X(add_note, "add_note", true)                                              \
  X(strict_str_note,                                                         \
    "The annotation 'str' is enforced strictly: instances of subclasses of " \
    "built-in types are refused; pass str(cell_name) instead.",              \
    false)                                                                   \
  /* _get_maskwright_version */                                              \
  X(dunder_version, "__version__", true)                                     \
  X(split, "split", true)                                                    \
  X(dot, ".", false)                                                         \
  X(plus, "+", false)                                                        \
  X(minus, "-", false)                                                       \
  X(zero_text, "0", false)                                                   \
  /* the registry's look-up where the module reads it itself */              \
  X(dunder_spec, "__spec__", true)                                           \
  X(_initializing, "_initializing", true)                                    \
  X(_lock_unlock_module, "_lock_unlock_module", true)

struct ConstantStrings {
#define ORVELLE_FREEZE_FIELD(field, text, is_identifier) PyObject* field;
  ORVELLE_FREEZE_STRINGS(ORVELLE_FREEZE_FIELD)
#undef ORVELLE_FREEZE_FIELD
};

struct ModuleState {
  // The module object once exec has recorded it; forgotten again when exec
  // fails so that a later import starts afresh.
  PyObject* module = nullptr;
  // The per-module state block (PyModule_GetState) the recorded module had
  // when exec last saw it.  The interpreter gives the module a new block
  // each time create returns it again and drops the old one, which exec
  // then frees.
  void* state_block = nullptr;
  // The first interpreter that created the module.
  int64_t interpreter_id = -1;
  // The namespace of the module recorded last.  Kept when exec fails: any
  // function object handed out before the failure still looks names up here.
  PyObject* ns = nullptr;
  PyObject* builtins = nullptr;

  bool constants_ready = false;
  PyObject* empty_tuple = nullptr;
  PyObject* empty_bytes = nullptr;
  PyObject* empty_str = nullptr;
  ConstantStrings str{};
  PyObject* int_0 = nullptr;
  PyObject* int_9 = nullptr;
  PyObject* int_34 = nullptr;

  PyTypeObject* function_type = nullptr;

  bool tuples_ready = false;
  PyObject* version_gate = nullptr;      // (9, 34, 0)
  PyObject* version_fallback = nullptr;  // (0, 0, 0)
  PyObject* pdk_import_args = nullptr;   // ("orvelle.core.pdk", "get_pdk")
  PyObject* log_import_args = nullptr;   // ("orvelle.logger", "get_logger")
  // Keyword-name tuples for vectorcalls that pass one keyword.
  PyObject* kwnames_on_multi_connect = nullptr;
  PyObject* kwnames_sep = nullptr;

  PyObject* freeze_code = nullptr;
  PyObject* version_code = nullptr;
  PyObject* freeze_function = nullptr;
  PyObject* version_function = nullptr;

  // The exact-str version string parsed last and what is known of its
  // triple, so that an unchanged version is not parsed again.  Only a
  // writer takes version_lock; where threads run at once, readers take a
  // copy of the fields without it, checked against version_sequence, so
  // that calls reading the memo at once write nothing the others read
  // (see recall_version in version_probe.cpp).
  PyMutex version_lock{};
  // Odd while a writer changes the fields below.
  uint32_t version_sequence = 0;
  PyObject* version_source = nullptr;
  // The triple, or the fallback.  Readers compare it with the fallback but
  // never follow it: a writer may release it at any moment.
  PyObject* version_triple = nullptr;
  // The triple's numbers when they are the interpreter's shared ints
  // (version_shared), borrowed: the interpreter allocates those statically
  // and never frees them.
  PyObject* version_numbers[3] = {};
  // Whether that triple is below the version gate: 1 or 0, -1 when unknown.
  // Comparing two tuples of exact ints runs no host code, so the answer
  // stands as long as the triple does.
  int version_below = -1;
  // Whether the triple's numbers are the interpreter's shared ints, so that
  // a new triple of them is what parsing afresh would give.
  bool version_shared = false;

  CodeObjectCache code_cache;
};

// The one record of the process, initialised at load time (no guard to
// test on each access).
inline constinit ModuleState the_state{};

inline ModuleState& state() noexcept { return the_state; }

// Sets the record of a finalised interpreter aside, without touching its
// objects, and starts a new empty one.  Calls no interpreter API.
void retire_state() noexcept;

// Creates the empty objects, constant strings and integers; a no-op once
// they exist.  Returns -1 with an exception set on failure.
int init_constants() noexcept;

// Creates the constant tuples; a no-op once they exist.
int init_constant_tuples() noexcept;

}  // namespace orvelle::freeze
