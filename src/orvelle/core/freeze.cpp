// orvelle.core.freeze: freeze a cell of the active PDK into its netlist.
//
// The module publishes freeze(cell_name, **kwargs) and
// _get_maskwright_version().  Each step of a function, and of the module
// body, reports the line of src/orvelle/core/freeze.py that holds the same
// statement: a failing step adds a traceback entry at that line, so
// failures read like those of the Python rendering of this module.
#include <Python.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <utility>

#include "support/arguments.hpp"
#include "support/code_objects.hpp"
#include "support/function_object.hpp"
#include "support/imports.hpp"
#include "support/locked.hpp"
#include "support/lookup.hpp"
#include "support/module_state.hpp"
#include "support/owned_ref.hpp"
#include "support/text.hpp"
#include "support/traceback.hpp"

namespace orvelle::freeze {
namespace {

// --- step lines ----------------------------------------------------------------

// The lines of src/orvelle/core/freeze.py that the steps report, one table
// per unit, each line named once after its statement: STEP(step, line) for
// a statement of the body and, for a function, HEAD(step, line) for its def
// line, which heads its code object.  A table gives the unit's enum of
// lines and a function's body lines in its code object.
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

constexpr int kFreezeBodyLines[] = {
    ORVELLE_FREEZE_LINES(ORVELLE_LINE_SKIPPED, ORVELLE_LINE_NUMBER)};
constexpr int kVersionBodyLines[] = {
    ORVELLE_VERSION_LINES(ORVELLE_LINE_SKIPPED, ORVELLE_LINE_NUMBER)};

// A code object's line table wants them strictly ascending.
static_assert(std::ranges::adjacent_find(kFreezeBodyLines, std::greater_equal{}) ==
              std::end(kFreezeBodyLines));
static_assert(std::ranges::adjacent_find(kVersionBodyLines, std::greater_equal{}) ==
              std::end(kVersionBodyLines));

#undef ORVELLE_LINE_ENUMERATOR
#undef ORVELLE_LINE_NUMBER
#undef ORVELLE_LINE_SKIPPED

constexpr const char* label_of(FreezeLine) noexcept { return kFreezeLabel; }
constexpr const char* label_of(VersionLine) noexcept { return kVersionLabel; }
constexpr const char* label_of(ModuleLine) noexcept { return kInitLabel; }

constexpr int number_of(auto line) noexcept { return static_cast<int>(line); }

// --- helpers shared by both functions ----------------------------------------

// Reports a failing step: a traceback entry with its unit's label at its line.
template <typename Line>
void report(Line line) noexcept {
  add_traceback_entry(label_of(line), number_of(line));
}

// The failure of a step that gives an object.
template <typename Line>
OwnedRef fail(Line line) noexcept {
  report(line);
  return {};
}

// The failure of a step that gives a status.
template <typename Line>
int fail_status(Line line) noexcept {
  report(line);
  return -1;
}

OwnedRef call_method(PyObject* name, PyObject* self) noexcept {
  return OwnedRef::steal(
      PyObject_VectorcallMethod(name, &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

OwnedRef call_method(PyObject* name, PyObject* self, PyObject* arg) noexcept {
  PyObject* args[] = {self, arg};
  return OwnedRef::steal(
      PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

OwnedRef call_method(PyObject* name, PyObject* self, PyObject* arg1, PyObject* arg2) noexcept {
  PyObject* args[] = {self, arg1, arg2};
  return OwnedRef::steal(
      PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// --- _get_maskwright_version --------------------------------------------------

// Integer conversion as int(value) performs it; an exact int is kept.
OwnedRef to_int(PyObject* value) noexcept {
  if (PyLong_CheckExact(value)) {
    return OwnedRef::borrow(value);
  }
  return OwnedRef::steal(PyNumber_Long(value));
}

// parts[index] by the interpreter's subscription rules.
OwnedRef item_at(PyObject* sequence, Py_ssize_t index) noexcept {
  if (PyList_CheckExact(sequence) && index < PyList_GET_SIZE(sequence)) {
    // Another thread may shrink the list meanwhile: then IndexError, as
    // the subscription gives.
    return OwnedRef::steal(PyList_GetItemRef(sequence, index));
  }
  if (PyTuple_CheckExact(sequence) && index < PyTuple_GET_SIZE(sequence)) {
    return OwnedRef::borrow(PyTuple_GET_ITEM(sequence, index));
  }
  OwnedRef key = OwnedRef::steal(PyLong_FromSsize_t(index));
  if (!key) {
    return {};
  }
  return OwnedRef::steal(PyObject_GetItem(sequence, key.get()));
}

// value.split(sep); exact strings take the direct route, which cannot differ.
OwnedRef split_text(PyObject* value, PyObject* sep) noexcept {
  if (PyUnicode_CheckExact(value)) {
    return OwnedRef::steal(PyUnicode_Split(value, sep, -1));
  }
  return call_method(state().str.split, value, sep);
}

// value.split(sep)[0]
OwnedRef first_piece(PyObject* value, PyObject* sep) noexcept {
  OwnedRef pieces = split_text(value, sep);
  if (!pieces) {
    return {};
  }
  return item_at(pieces.get(), 0);
}

// int(parts[index]) if len(parts) > index else 0
OwnedRef version_number(PyObject* parts, Py_ssize_t index) noexcept {
  Py_ssize_t length = PyObject_Size(parts);
  if (length < 0) {
    return {};
  }
  if (length <= index) {
    return OwnedRef::borrow(state().int_0);
  }
  OwnedRef item = item_at(parts, index);
  if (!item) {
    return {};
  }
  return to_int(item.get());
}

// parts[2].split("+")[0].split("-")[0] if len(parts) > 2 else "0"
OwnedRef patch_text(PyObject* parts) noexcept {
  const ConstantStrings& s = state().str;
  Py_ssize_t length = PyObject_Size(parts);
  if (length < 0) {
    return {};
  }
  if (length <= 2) {
    return OwnedRef::borrow(s.zero_text);
  }
  OwnedRef item = item_at(parts, 2);
  if (!item) {
    return {};
  }
  OwnedRef before_plus = first_piece(item.get(), s.plus);
  if (!before_plus) {
    return {};
  }
  return first_piece(before_plus.get(), s.minus);
}

bool is_unreadable_version_error() noexcept {
  return PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_IndexError) ||
         PyErr_ExceptionMatches(PyExc_AttributeError);
}

// The failure of a step of the try block [67]-[74].  Its except clause
// discards the errors it catches, which therefore get no entry; any other
// error passes on with the entry of its step.
int fail_in_try(VersionLine line) noexcept {
  return is_unreadable_version_error() ? -1 : fail_status(line);
}

// [67] import maskwright, [69] version_str = maskwright.__version__
int read_version_string(OwnedRef& version_str) noexcept {
  const ConstantStrings& s = state().str;
  OwnedRef maskwright = import_module(s.maskwright);
  if (!maskwright) {
    return fail_in_try(VersionLine::import_maskwright);
  }
  version_str = OwnedRef::steal(PyObject_GetAttr(maskwright.get(), s.dunder_version));
  return version_str ? 0 : fail_in_try(VersionLine::version_str);
}

struct VersionNumbers {
  OwnedRef major;
  OwnedRef minor;
  OwnedRef patch;
};

// [70]-[74] parse version_str into the three numbers.
int parse_version(PyObject* version_str, VersionNumbers& numbers) noexcept {
  OwnedRef parts = split_text(version_str, state().str.dot);
  if (!parts) {
    return fail_in_try(VersionLine::parts);
  }
  numbers.major = version_number(parts.get(), 0);
  if (!numbers.major) {
    return fail_in_try(VersionLine::major);
  }
  numbers.minor = version_number(parts.get(), 1);
  if (!numbers.minor) {
    return fail_in_try(VersionLine::minor);
  }
  OwnedRef patch_str = patch_text(parts.get());
  if (!patch_str) {
    return fail_in_try(VersionLine::patch_str);
  }
  numbers.patch = to_int(patch_str.get());
  return numbers.patch ? 0 : fail_in_try(VersionLine::patch);
}

// [75] except (ValueError, IndexError, AttributeError): [76] return (0, 0, 0)
// Any other error passes on; its step has reported it.
OwnedRef except_unreadable_version() noexcept {
  if (!is_unreadable_version_error()) {
    return {};
  }
  PyErr_Clear();
  return OwnedRef::borrow(state().version_fallback);
}

// [78] return (major, minor, patch), after the try block.
OwnedRef make_triple(const VersionNumbers& numbers) noexcept {
  OwnedRef triple = OwnedRef::steal(
      PyTuple_Pack(3, numbers.major.get(), numbers.minor.get(), numbers.patch.get()));
  return triple ? std::move(triple) : fail(VersionLine::triple);
}

// Leaves the caller's record of the exception being handled as it was.  The
// record lives in the innermost running generator's or coroutine's own slot,
// else in the thread's.  PyErr_GetHandledException looks past an empty slot
// to the one outside it, so saving through it and writing back would plant
// an outer exception in a generator's own slot; the slot is read instead.
class HandledExceptionGuard {
 public:
  HandledExceptionGuard() noexcept
      : slot_(PyThreadState_Get()->exc_info), saved_(Py_XNewRef(slot_->exc_value)) {}
  HandledExceptionGuard(const HandledExceptionGuard&) = delete;
  HandledExceptionGuard& operator=(const HandledExceptionGuard&) = delete;
  ~HandledExceptionGuard() {
    // Code called meanwhile may have replaced it (only native code can).
    Py_XSETREF(slot_->exc_value, saved_);
  }

 private:
  _PyErr_StackItem* slot_;
  PyObject* saved_;
};

// Parsing an exact str runs no host code, so the triple of the last such
// version string is kept.  It always gives the same triple only while no
// piece is longer than the smallest limit that sys.set_int_max_str_digits
// accepts (sys.int_info.str_digits_check_threshold): int() of a longer one
// depends on the limit in force.  Holding the string keeps its identity
// from being reused by another object.
// Whether the triple is below the gate is kept with it when its items are
// exact ints, whose comparison runs no host code.
// Saves 30% of the minimal case's instructions and 71% of the version
// case's (callgrind, 3.14).
constexpr Py_ssize_t kShortestDigitLimit = 640;

// Whether `number` is the interpreter's one object for its value, which
// int() gives back for every text of that value; int() of a larger value
// makes a new object each time.
bool is_shared_int(PyObject* number) noexcept {
  int overflow = 0;
  long value = PyLong_AsLongAndOverflow(number, &overflow);
  if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  PyObject* again = PyLong_FromLong(value);
  if (again == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool shared = again == number;
  Py_DECREF(again);
  return shared;
}

void remember_version(PyObject* version_str, PyObject* triple) noexcept {
  ModuleState& st = state();
  int below = -1;
  bool shared = false;
  if (PyLong_CheckExact(PyTuple_GET_ITEM(triple, 0)) &&
      PyLong_CheckExact(PyTuple_GET_ITEM(triple, 1)) &&
      PyLong_CheckExact(PyTuple_GET_ITEM(triple, 2))) {
    below = PyObject_RichCompareBool(triple, st.version_gate, Py_LT);
    if (below < 0) {
      PyErr_Clear();  // then compared at each use instead
    }
    shared = is_shared_int(PyTuple_GET_ITEM(triple, 0)) &&
             is_shared_int(PyTuple_GET_ITEM(triple, 1)) &&
             is_shared_int(PyTuple_GET_ITEM(triple, 2));
  }
  Locked lock(st.version_lock);
  PyObject* old_source = st.version_source;
  PyObject* old_triple = st.version_triple;
  {
    SequenceWrite write(st.version_sequence);
    store_field(st.version_source, Py_NewRef(version_str));
    store_field(st.version_triple, Py_NewRef(triple));
    for (Py_ssize_t i = 0; i < 3; ++i) {
      store_field(st.version_numbers[i], shared ? PyTuple_GET_ITEM(triple, i) : nullptr);
    }
    store_field(st.version_below, below);
    store_field(st.version_shared, shared);
  }
  // Releasing the old exact str and tuple of exact ints runs no host code,
  // so it may happen under the lock; readers never follow either.
  Py_XDECREF(old_source);
  Py_XDECREF(old_triple);
}

// What is remembered of `version_str`; nothing (found false) when another
// string is remembered, or when a writer changed the memo while it was
// read, which is then as if nothing were remembered.
struct RememberedVersion {
  bool found = false;
  bool fallback = false;  // the triple is the fallback
  int below = -1;
  bool shared = false;
  PyObject* numbers[3] = {};  // borrowed, set when shared (see ModuleState)
};

RememberedVersion recall_version(PyObject* version_str) noexcept {
  ModuleState& st = state();
  // The caller holds version_str, so no other object can be at its address
  // while the memo is read: a remembered source equal to it is that string.
  uint32_t begun = sequence_read_begin(st.version_sequence);
  if (load_field(st.version_source) != version_str) {
    return {};
  }
  RememberedVersion remembered;
  remembered.found = true;
  remembered.fallback = load_field(st.version_triple) == st.version_fallback;
  remembered.below = load_field(st.version_below);
  remembered.shared = load_field(st.version_shared);
  for (Py_ssize_t i = 0; i < 3; ++i) {
    remembered.numbers[i] = load_field(st.version_numbers[i]);
  }
  if (!sequence_read_valid(st.version_sequence, begun)) {
    return {};
  }
  return remembered;
}

// A new triple of the remembered numbers, which are the interpreter's
// shared ints; the fallback stays shared.
OwnedRef copy_triple(const RememberedVersion& remembered) noexcept {
  if (remembered.fallback) {
    return OwnedRef::borrow(state().version_fallback);
  }
  OwnedRef copy = OwnedRef::steal(
      PyTuple_Pack(3, remembered.numbers[0], remembered.numbers[1], remembered.numbers[2]));
  return copy ? std::move(copy) : fail(VersionLine::triple);
}

// What the probe gives: its triple; or, for a caller that only compares it
// with the gate, the outcome of that comparison when the remembered string
// tells it, and then no triple.  Empty with below -1 on failure, with the
// error set.
struct VersionOutcome {
  OwnedRef triple;
  int below = -1;  // 1 or 0 when known without the triple
};

// The body of _get_maskwright_version.  With `for_gate`, the outcome of a
// remembered triple's comparison with the gate stands for the triple, for
// a caller that never hands the triple out.  Otherwise a remembered triple
// holding a number that is not a shared int is read afresh, so that each
// call hands out new numbers, as int() makes them.
VersionOutcome get_maskwright_version(bool for_gate) noexcept {
  HandledExceptionGuard guard;
  OwnedRef version_str;
  int read = read_version_string(version_str);
  RememberedVersion remembered;
  if (read == 0) {
    remembered = recall_version(version_str.get());
    if (remembered.found && for_gate && remembered.below >= 0) {
      return {OwnedRef(), remembered.below};
    }
    if (remembered.found && !for_gate && remembered.shared) {
      return {copy_triple(remembered)};
    }
  }
  VersionNumbers numbers;
  if (read == 0) {
    read = parse_version(version_str.get(), numbers);
  }
  OwnedRef triple = read == 0 ? make_triple(numbers) : except_unreadable_version();
  if (!triple) {
    return {};
  }
  // A string already remembered with a known comparison gives nothing new:
  // parsing it again gave an equal triple, whose numbers were not handed
  // out before.
  bool known = remembered.found && remembered.below >= 0;
  if (!known && version_str && PyUnicode_CheckExact(version_str.get()) &&
      PyUnicode_GET_LENGTH(version_str.get()) <= kShortestDigitLimit) {
    remember_version(version_str.get(), triple.get());
  }
  return {std::move(triple)};
}

PyObject* get_maskwright_version_vectorcall(PyObject*, PyObject* const*, size_t nargsf,
                                            PyObject* kwnames) noexcept {
  if (check_no_arguments("_get_maskwright_version", nargsf, kwnames) < 0) {
    return nullptr;
  }
  return get_maskwright_version(false).triple.release();
}

// --- freeze ---------------------------------------------------------------------

// [28] pdk = get_pdk()
OwnedRef get_active_pdk() noexcept {
  OwnedRef get_pdk = lookup_global(state().str.get_pdk);
  if (!get_pdk) {
    return fail(FreezeLine::get_pdk);
  }
  OwnedRef pdk = OwnedRef::steal(PyObject_CallNoArgs(get_pdk.get()));
  return pdk ? std::move(pdk) : fail(FreezeLine::get_pdk);
}

// [29] cell_name in pdk.cells: 1, 0, or -1 on failure.
int pdk_holds_cell(PyObject* pdk, PyObject* cell_name) noexcept {
  OwnedRef cells = OwnedRef::steal(PyObject_GetAttr(pdk, state().str.cells));
  int holds = -1;
  if (cells) {
    // An exact dict's membership test is its own, reached directly.
    holds = PyDict_CheckExact(cells.get()) ? PyDict_Contains(cells.get(), cell_name)
                                           : PySequence_Contains(cells.get(), cell_name);
  }
  if (holds < 0) {
    report(FreezeLine::cell_membership);
  }
  return holds;
}

// [30] the text of pdk.name, for the message of an unknown cell.
OwnedRef pdk_name_text(PyObject* pdk) noexcept {
  OwnedRef name = OwnedRef::steal(PyObject_GetAttr(pdk, state().str.name));
  return name ? text_of(name.get()) : OwnedRef();
}

// One of the three refusals: the class it raises, the text that follows the
// cell name in its message, and the lines of its message and of its raise.
struct Refusal {
  PyObject* const* type;
  PyObject* ConstantStrings::* text;
  FreezeLine message_line;
  FreezeLine raise_line;
};

// [30] msg = f"Cell {cell_name} not found in PDK {pdk.name}"
// [31] raise FileNotFoundError(msg)
constexpr Refusal kCellNotFound = {&PyExc_FileNotFoundError, &ConstantStrings::not_found_in_pdk,
                                   FreezeLine::missing_cell_message,
                                   FreezeLine::raise_missing_cell};
// [35] msg = f"Cell {cell_name} is alreay a YAML cell."
// [36] raise RuntimeError(msg)
constexpr Refusal kYamlCell = {&PyExc_RuntimeError, &ConstantStrings::already_yaml,
                               FreezeLine::yaml_message, FreezeLine::raise_yaml_cell};
// [52] msg = f"Cell {cell_name} has no instances."
// [53] raise RuntimeError(msg)
constexpr Refusal kEmptyCell = {&PyExc_RuntimeError, &ConstantStrings::no_instances,
                                FreezeLine::empty_message, FreezeLine::raise_empty_cell};

// msg = "Cell " + cell_name + the refusal's text, followed by the text of
// pdk.name when `pdk` is given; then raise type(msg).  Inline: each refusal
// then costs what a step written out in freeze would.
inline OwnedRef refuse(const Refusal& refusal, PyObject* cell_name,
                       PyObject* pdk = nullptr) noexcept {
  const ConstantStrings& s = state().str;
  PyObject* text = s.*refusal.text;
  OwnedRef pdk_name = pdk != nullptr ? pdk_name_text(pdk) : OwnedRef();
  OwnedRef msg = pdk == nullptr ? join_text({s.cell_prefix, cell_name, text})
                 : pdk_name     ? join_text({s.cell_prefix, cell_name, text, pdk_name.get()})
                                : OwnedRef();
  if (!msg) {
    return fail(refusal.message_line);
  }
  OwnedRef exc = OwnedRef::steal(PyObject_CallOneArg(*refusal.type, msg.get()));
  if (exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  }
  return fail(refusal.raise_line);
}

// [33] cell_func = pdk.cells[cell_name]
OwnedRef take_cell_function(PyObject* pdk, PyObject* cell_name) noexcept {
  OwnedRef cells = OwnedRef::steal(PyObject_GetAttr(pdk, state().str.cells));
  if (!cells) {
    return fail(FreezeLine::cell_function);
  }
  OwnedRef cell_func;
  if (PyDict_CheckExact(cells.get())) {
    PyObject* found = nullptr;
    int present = PyDict_GetItemRef(cells.get(), cell_name, &found);
    cell_func = OwnedRef::steal(found);
    if (present == 0) {
      PyErr_SetObject(PyExc_KeyError, cell_name);
    }
  } else {
    cell_func = OwnedRef::steal(PyObject_GetItem(cells.get(), cell_name));
  }
  return cell_func ? std::move(cell_func) : fail(FreezeLine::cell_function);
}

// [34] cell_func.__module__.endswith("_picyml"): 1, 0, or -1 on failure.
int is_yaml_cell(PyObject* cell_func) noexcept {
  const ConstantStrings& s = state().str;
  OwnedRef module = OwnedRef::steal(PyObject_GetAttr(cell_func, s.dunder_module));
  int yaml = -1;
  if (module && PyUnicode_CheckExact(module.get())) {
    yaml =
        static_cast<int>(PyUnicode_Tailmatch(module.get(), s.picyml_suffix, 0, PY_SSIZE_T_MAX, 1));
  } else if (module) {
    OwnedRef ends = call_method(s.endswith, module.get(), s.picyml_suffix);
    yaml = ends ? PyObject_IsTrue(ends.get()) : -1;
  }
  if (yaml < 0) {
    report(FreezeLine::yaml_check);
  }
  return yaml;
}

// [38] cell = cell_func(**kwargs)
OwnedRef build_cell(PyObject* cell_func, PyObject* kwargs) noexcept {
  // The callee receives its own copy of the keywords, as with **kwargs.
  // A call without keywords has no dict (see bind_freeze_arguments).
  OwnedRef cell = OwnedRef::steal(PyObject_VectorcallDict(
      cell_func, nullptr, 0, kwargs != nullptr && PyDict_GET_SIZE(kwargs) ? kwargs : nullptr));
  return cell ? std::move(cell) : fail(FreezeLine::build_cell);
}

// [40] kwargs = {} if _get_maskwright_version() < (9, 34, 0)
//                else {"on_multi_connect": "ignore"}
// Returns 1 when the option is to be passed, 0 when not, -1 on failure.
int wants_multi_connect_option() noexcept {
  ModuleState& st = state();
  OwnedRef probe = lookup_global(st.str._get_maskwright_version);
  OwnedRef version;
  int is_below = -1;
  if (probe && probe.get() == st.version_function) {
    // The same call, minus, for a remembered triple of exact ints, the
    // triple and the comparison.
    VersionOutcome outcome = get_maskwright_version(true);
    version = std::move(outcome.triple);
    is_below = outcome.below;
  } else if (probe) {
    version = OwnedRef::steal(PyObject_CallNoArgs(probe.get()));
  }
  if (version && is_below < 0) {
    OwnedRef below = OwnedRef::steal(PyObject_RichCompare(version.get(), st.version_gate, Py_LT));
    is_below = below ? PyObject_IsTrue(below.get()) : -1;
  }
  if (is_below < 0) {
    return fail_status(FreezeLine::netlist_options);
  }
  return is_below ? 0 : 1;
}

// [42] net = cell.get_netlist(**kwargs)
OwnedRef request_netlist(PyObject* cell, bool multi_connect_option) noexcept {
  ModuleState& st = state();
  OwnedRef net;
  if (multi_connect_option) {
    PyObject* args[] = {cell, st.str.ignore};
    net = OwnedRef::steal(PyObject_VectorcallMethod(
        st.str.get_netlist, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.kwnames_on_multi_connect));
  } else {
    net = call_method(st.str.get_netlist, cell);
  }
  return net ? std::move(net) : fail(FreezeLine::get_netlist);
}

// net.get(key, {})
// An exact dict's get cannot see its default, so the new empty dict is only
// made when the key is missing.
OwnedRef netlist_section(PyObject* net, PyObject* key) noexcept {
  if (PyDict_CheckExact(net)) {
    PyObject* found = nullptr;
    int present = PyDict_GetItemRef(net, key, &found);
    if (present != 0) {
      return OwnedRef::steal(found);
    }
    return OwnedRef::steal(PyDict_New());
  }
  OwnedRef fallback = OwnedRef::steal(PyDict_New());
  if (!fallback) {
    return {};
  }
  return call_method(state().str.get, net, key, fallback.get());
}

// [44]-[49] netlist = {"instances": net.get("instances", {}), ...}
// As the dict display: the six get calls run first and the dict is made
// once every value is in hand, so that host code running inside a get
// never meets a half-made result.  Inserting under the six exact-str keys
// runs no host code.  `instances` receives the value stored under
// "instances".
OwnedRef keep_sections(PyObject* net, OwnedRef& instances) noexcept {
  const ConstantStrings& s = state().str;
  struct Section {
    PyObject* key;
    FreezeLine line;
  };
  const std::array<Section, 6> sections = {{
      {s.instances, FreezeLine::netlist_instances},
      {s.connections, FreezeLine::netlist_connections},
      {s.ports, FreezeLine::netlist_ports},
      {s.placements, FreezeLine::netlist_placements},
      {s.routes, FreezeLine::netlist_routes},
      {s.nets, FreezeLine::netlist_nets},
  }};
  std::array<OwnedRef, 6> values;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    values[i] = netlist_section(net, sections[i].key);
    if (!values[i]) {
      return fail(sections[i].line);
    }
  }
  OwnedRef netlist = OwnedRef::steal(PyDict_New());
  if (!netlist) {
    return fail(FreezeLine::netlist_instances);
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (PyDict_SetItem(netlist.get(), sections[i].key, values[i].get()) < 0) {
      return fail(FreezeLine::netlist_instances);
    }
  }
  instances = std::move(values[0]);
  return netlist;
}

// [51] not netlist["instances"]: 1 when the instances are empty (false), 0
// when not, -1 on failure.  `instances` is the value keep_sections stored
// there.  An exact dict is true when it is not empty.
int instances_are_empty(PyObject* instances) noexcept {
  if (PyDict_CheckExact(instances)) {
    return PyDict_GET_SIZE(instances) == 0 ? 1 : 0;
  }
  int truth = PyObject_IsTrue(instances);
  if (truth < 0) {
    return fail_status(FreezeLine::instances_check);
  }
  return truth ? 0 : 1;
}

// [54] the list `warnings`, made at its first warning.  When the number of
// warnings is known beforehand (`expected`), the list is made at that size
// and filled in place; `count` says how much of it is filled.  The list is
// never seen outside the call (see add_warning_text), so its unfilled places
// do no harm.  Saves 3.4% of each warning's instructions (per-warning slope,
// callgrind, 3.14).
struct Warnings {
  OwnedRef list;
  Py_ssize_t count = 0;
  Py_ssize_t expected = 0;
};

// [55] the joined f"{k}: {v}" of two texts, [54] appended to warnings.
// -1 on failure.
// Inline: it runs once per warning, inside the loops that call it.
inline int add_warning_text(Warnings& warnings, PyObject* k_text, PyObject* v_text) noexcept {
  OwnedRef text = join_text({k_text, state().str.colon_space, v_text});
  if (!text) {
    return fail_status(FreezeLine::warning_text);
  }
  if (!warnings.list) {
    warnings.list = OwnedRef::steal(PyList_New(warnings.expected));
    if (!warnings.list) {
      return fail_status(FreezeLine::warnings_list);
    }
    // Its unfilled places are null; untracked, the garbage collector never
    // shows it to host code (gc.get_objects) run while it is filled.  A list
    // of strs cannot be part of a reference cycle.
    PyObject_GC_UnTrack(warnings.list.get());
  }
  PyObject* list = warnings.list.get();
  if (warnings.count < PyList_GET_SIZE(list)) {
    PyList_SET_ITEM(list, warnings.count, text.release());
  } else if (PyList_Append(list, text.get()) < 0) {
    return fail_status(FreezeLine::warnings_list);
  }
  ++warnings.count;
  return 0;
}

// [55] f"{k}: {v}", [54] appended to warnings.  -1 on failure.
int add_warning(Warnings& warnings, PyObject* k, PyObject* v) noexcept {
  OwnedRef k_text = text_of(k);
  OwnedRef v_text = k_text ? text_of(v) : OwnedRef();
  if (!v_text) {
    return fail_status(FreezeLine::warning_text);
  }
  return add_warning_text(warnings, k_text.get(), v_text.get());
}

int raise_need_more_values(Py_ssize_t found) noexcept {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
               found == 1 ? "" : "s");
  return -1;
}

int raise_too_many_values() noexcept {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
               static_cast<Py_ssize_t>(2));
  return -1;
}

// k, v = item
int unpack_pair(PyObject* item, OwnedRef& k, OwnedRef& v) noexcept {
  if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
    // A list's size and items are read at one moment, under its critical
    // section: another thread may change it.
    Py_ssize_t size = 0;
    Py_BEGIN_CRITICAL_SECTION(item);
    size = PySequence_Fast_GET_SIZE(item);
    if (size == 2) {
      k = OwnedRef::borrow(PySequence_Fast_GET_ITEM(item, 0));
      v = OwnedRef::borrow(PySequence_Fast_GET_ITEM(item, 1));
    }
    Py_END_CRITICAL_SECTION();
    if (size != 2) {
      return size > 2 ? raise_too_many_values() : raise_need_more_values(size);
    }
    return 0;
  }
  OwnedRef it = OwnedRef::steal(PyObject_GetIter(item));
  if (!it) {
    return -1;
  }
  k = OwnedRef::steal(PyIter_Next(it.get()));
  if (!k) {
    return PyErr_Occurred() ? -1 : raise_need_more_values(0);
  }
  v = OwnedRef::steal(PyIter_Next(it.get()));
  if (!v) {
    return PyErr_Occurred() ? -1 : raise_need_more_values(1);
  }
  OwnedRef extra = OwnedRef::steal(PyIter_Next(it.get()));
  if (extra) {
    return raise_too_many_values();
  }
  return PyErr_Occurred() ? -1 : 0;
}

// One item of the flattened warnings: unpacked at [56], then added.
int add_warning_item(Warnings& warnings, PyObject* item) noexcept {
  OwnedRef k;
  OwnedRef v;
  if (unpack_pair(item, k, v) < 0) {
    return fail_status(FreezeLine::flattened_items);
  }
  return add_warning(warnings, k.get(), v.get());
}

// for k, v in flat.items(), for an exact dict without calling items().
int add_dict_warnings(Warnings& warnings, PyObject* flat) noexcept {
  Py_ssize_t size = PyDict_GET_SIZE(flat);
  Py_ssize_t pos = 0;
  for (;;) {
    // Each pair is taken under the dictionary's critical section and held
    // where something else could release it before its last use: where
    // threads run at once, always; with the GIL, when it is formatted,
    // which runs host code.  Two exact strs are their own texts, joined
    // without host code.
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    OwnedRef held_k;
    OwnedRef held_v;
    bool changed = false;
    bool found = false;
    bool texts = false;
    Py_BEGIN_CRITICAL_SECTION(flat);
    changed = PyDict_GET_SIZE(flat) != size;
    found = !changed && PyDict_Next(flat, &pos, &k, &v);
    texts = found && PyUnicode_CheckExact(k) && PyUnicode_CheckExact(v);
    if (found && (kThreadsRunAtOnce || !texts)) {
      held_k = OwnedRef::borrow(k);
      held_v = OwnedRef::borrow(v);
    }
    Py_END_CRITICAL_SECTION();
    if (changed) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return fail_status(FreezeLine::flattened_items);
    }
    if (!found) {
      return 0;
    }
    if ((texts ? add_warning_text(warnings, k, v) : add_warning(warnings, k, v)) < 0) {
      return -1;
    }
  }
}

// items[i] of an exact list or tuple, held; empty (no error) once i is past
// its end.  A list is read under its critical section.
OwnedRef sequence_item_or_end(PyObject* items, Py_ssize_t i) noexcept {
  OwnedRef item;
  Py_BEGIN_CRITICAL_SECTION(items);
  if (i < PySequence_Fast_GET_SIZE(items)) {
    item = OwnedRef::borrow(PySequence_Fast_GET_ITEM(items, i));
  }
  Py_END_CRITICAL_SECTION();
  return item;
}

// for k, v in items, items being what flat.items() returned.
int add_item_warnings(Warnings& warnings, PyObject* items) noexcept {
  if (PyList_CheckExact(items) || PyTuple_CheckExact(items)) {
    // As the sequence's iterator: the length is read again at each step,
    // since host code, or another thread, may change a list.
    for (Py_ssize_t i = 0;; ++i) {
      OwnedRef item = sequence_item_or_end(items, i);
      if (!item) {
        return 0;
      }
      if (add_warning_item(warnings, item.get()) < 0) {
        return -1;
      }
    }
  }
  OwnedRef it = OwnedRef::steal(PyObject_GetIter(items));
  if (!it) {
    return fail_status(FreezeLine::flattened_items);
  }
  for (;;) {
    OwnedRef item = OwnedRef::steal(PyIter_Next(it.get()));
    if (!item) {
      return PyErr_Occurred() ? fail_status(FreezeLine::flattened_items) : 0;
    }
    if (add_warning_item(warnings, item.get()) < 0) {
      return -1;
    }
  }
}

// sax.flatten_dict(net.get("warnings", {}), sep=" ")
OwnedRef flatten_warnings(PyObject* net) noexcept {
  ModuleState& st = state();
  OwnedRef sax = lookup_global(st.str.sax);
  OwnedRef flatten =
      sax ? OwnedRef::steal(PyObject_GetAttr(sax.get(), st.str.flatten_dict)) : OwnedRef();
  OwnedRef nested = flatten ? netlist_section(net, st.str.warnings) : OwnedRef();
  if (!nested) {
    return {};
  }
  PyObject* args[] = {nested.get(), st.str.space};
  return OwnedRef::steal(PyObject_Vectorcall(flatten.get(), args, 1, st.kwnames_sep));
}

// [54]-[56] warnings = [f"{k}: {v}" for k, v in sax.flatten_dict(...).items()]
// -1 on failure.
int collect_warnings(PyObject* net, Warnings& warnings) noexcept {
  OwnedRef flat = flatten_warnings(net);
  if (!flat) {
    return fail_status(FreezeLine::flattened_items);
  }
  if (flat.get() == Py_None) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
    return fail_status(FreezeLine::flattened_items);
  }
  if (PyDict_CheckExact(flat.get())) {
    warnings.expected = PyDict_GET_SIZE(flat.get());
    return add_dict_warnings(warnings, flat.get());
  }
  OwnedRef items = call_method(state().str.items, flat.get());
  if (!items) {
    return fail_status(FreezeLine::flattened_items);
  }
  if (PyList_CheckExact(items.get()) || PyTuple_CheckExact(items.get())) {
    warnings.expected = PySequence_Fast_GET_SIZE(items.get());
  }
  return add_item_warnings(warnings, items.get());
}

// [58] for warning in warnings: [59] log().warning(warning)
// The list is the call's own: no host code can change it.
int log_warnings(const Warnings& warnings) noexcept {
  const ConstantStrings& s = state().str;
  for (Py_ssize_t i = 0; i < warnings.count; ++i) {
    PyObject* warning = PyList_GET_ITEM(warnings.list.get(), i);
    OwnedRef log = lookup_global(s.log);
    OwnedRef logger = log ? OwnedRef::steal(PyObject_CallNoArgs(log.get())) : OwnedRef();
    OwnedRef result = logger ? call_method(s.warning, logger.get(), warning) : OwnedRef();
    if (!result) {
      return fail_status(FreezeLine::log_warning);
    }
  }
  return 0;
}

OwnedRef freeze(PyObject* cell_name, OwnedRef kwargs) noexcept {
  OwnedRef pdk = get_active_pdk();
  if (!pdk) {
    return {};
  }
  int holds = pdk_holds_cell(pdk.get(), cell_name);
  if (holds <= 0) {
    return holds < 0 ? OwnedRef() : refuse(kCellNotFound, cell_name, pdk.get());
  }
  OwnedRef cell_func = take_cell_function(pdk.get(), cell_name);
  if (!cell_func) {
    return {};
  }
  int yaml = is_yaml_cell(cell_func.get());
  if (yaml != 0) {
    return yaml < 0 ? OwnedRef() : refuse(kYamlCell, cell_name);
  }
  OwnedRef cell = build_cell(cell_func.get(), kwargs.get());
  if (!cell) {
    return {};
  }
  kwargs.reset();
  int option = wants_multi_connect_option();
  if (option < 0) {
    return {};
  }
  OwnedRef net = request_netlist(cell.get(), option != 0);
  if (!net) {
    return {};
  }
  OwnedRef instances;
  OwnedRef netlist = keep_sections(net.get(), instances);
  if (!netlist) {
    return {};
  }
  int empty = instances_are_empty(instances.get());
  if (empty != 0) {
    return empty < 0 ? OwnedRef() : refuse(kEmptyCell, cell_name);
  }
  Warnings warnings;
  if (collect_warnings(net.get(), warnings) < 0 || log_warnings(warnings) < 0) {
    return {};
  }
  return netlist;
}

PyObject* freeze_vectorcall(PyObject*, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept {
  FreezeArguments bound;
  switch (bind_freeze_arguments("freeze", args, nargsf, kwnames, bound)) {
    case BindResult::ok:
      break;
    case BindResult::failed_at_definition:
      report(FreezeLine::definition);
      return nullptr;
    case BindResult::failed_unlocated:
      return nullptr;
  }
  return freeze(bound.cell_name, std::move(bound.kwargs)).release();
}

// --- published functions ------------------------------------------------------

const FunctionTraits freeze_traits = {
    "freeze",
    "freeze(str cell_name: str, **kwargs: Any) -> dict\n"
    "\n"
    "Freeze a python cell as schematic netlist.\n"
    "\n"
    "Args:\n"
    "    cell_name: name of the cell to freeze.\n"
    "    **kwargs: the keyword arguments to create the cell with.",
    freeze_vectorcall,
};

const FunctionTraits version_traits = {
    "_get_maskwright_version",
    "_get_maskwright_version() -> tuple[int, int, int]\n"
    "\n"
    "Get the maskwright version as a tuple (major, minor, patch).",
    get_maskwright_version_vectorcall,
};

int make_code_objects() noexcept {
  ModuleState& st = state();
  const ConstantStrings& s = st.str;
  if (st.freeze_code == nullptr) {
    PyObject* const varnames[] = {s.cell_name, s.kwargs,  s.pdk, s.msg,
                                  s.cell_func, s.cell,    s.net, s.netlist,
                                  s.warnings,  s.warning, s.k,   s.v};
    CodeShape shape = {1,
                       CO_OPTIMIZED | CO_NEWLOCALS | CO_VARKEYWORDS,
                       varnames,
                       s.freeze,
                       s.source_path,
                       number_of(FreezeLine::definition),
                       kFreezeBodyLines,
                       s.not_runnable_freeze};
    st.freeze_code = make_introspection_code(shape).release();
    if (st.freeze_code == nullptr) {
      return -1;
    }
  }
  if (st.version_code == nullptr) {
    PyObject* const varnames[] = {s.maskwright, s.version_str, s.parts, s.major,
                                  s.minor,      s.patch_str,   s.patch};
    CodeShape shape = {0,
                       CO_OPTIMIZED | CO_NEWLOCALS,
                       varnames,
                       s._get_maskwright_version,
                       s.source_path,
                       number_of(VersionLine::definition),
                       kVersionBodyLines,
                       s.not_runnable_version};
    st.version_code = make_introspection_code(shape).release();
    if (st.version_code == nullptr) {
      return -1;
    }
  }
  return 0;
}

// The annotations as the source spells them, strings in source order.
OwnedRef make_annotations(std::initializer_list<std::pair<PyObject*, PyObject*>> entries) noexcept {
  OwnedRef annotations = OwnedRef::steal(PyDict_New());
  if (!annotations) {
    return {};
  }
  for (const auto& [key, value] : entries) {
    if (PyDict_SetItem(annotations.get(), key, value) < 0) {
      return {};
    }
  }
  return annotations;
}

// Creates a published function and binds it in the namespace.
int publish(PyObject*& slot, const FunctionTraits& traits, PyObject* name, PyObject* code,
            OwnedRef annotations) noexcept {
  ModuleState& st = state();
  if (!annotations) {
    return -1;
  }
  OwnedRef function = new_function(st.function_type, traits, name, st.str.module_name, code, st.ns,
                                   annotations.get());
  if (!function || PyDict_SetItem(st.ns, name, function.get()) < 0) {
    return -1;
  }
  Py_XSETREF(slot, function.release());
  return 0;
}

// --- module body --------------------------------------------------------------

// name = value in the module's namespace, its functions' globals.
int bind_global(PyObject* name, PyObject* value) noexcept {
  return PyDict_SetItem(state().ns, name, value);
}

// [3] from typing import TYPE_CHECKING, Any
int import_typing_names() noexcept {
  const ConstantStrings& s = state().str;
  PyObject* const names[] = {s.TYPE_CHECKING, s.Any};
  std::array<OwnedRef, 2> values;
  if (import_names(s.typing, names, values) < 0 ||
      bind_global(s.TYPE_CHECKING, values[0].get()) < 0 ||
      bind_global(s.Any, values[1].get()) < 0) {
    return fail_status(ModuleLine::import_typing);
  }
  return 0;
}

// [5] if TYPE_CHECKING: 1, 0, or -1 on failure.
int type_checking() noexcept {
  OwnedRef type_checking = lookup_global(state().str.TYPE_CHECKING);
  int truth = type_checking ? PyObject_IsTrue(type_checking.get()) : -1;
  return truth < 0 ? fail_status(ModuleLine::type_checking) : truth;
}

// from `module` import `name` [as `bound_name`], bound as a global.
int import_global(PyObject* module, PyObject* name, PyObject* bound_name) noexcept {
  PyObject* const names[] = {name};
  std::array<OwnedRef, 1> values;
  if (import_names(module, names, values) < 0) {
    return -1;
  }
  return bind_global(bound_name, values[0].get());
}

// [6] import sax  [8] from orvelle.core.pdk import get_pdk
// [9] from orvelle.logger import get_logger as log
int bind_globals_eagerly() noexcept {
  const ConstantStrings& s = state().str;
  OwnedRef sax = import_module(s.sax);
  if (!sax || bind_global(s.sax, sax.get()) < 0) {
    return fail_status(ModuleLine::import_sax);
  }
  if (import_global(s.orvelle_core_pdk, s.get_pdk, s.get_pdk) < 0) {
    return fail_status(ModuleLine::import_get_pdk);
  }
  if (import_global(s.orvelle_logger, s.get_logger, s.log) < 0) {
    return fail_status(ModuleLine::import_log);
  }
  return 0;
}

// name = lazy_import(*args), bound as a global.
int bind_lazy_global(PyObject* name, PyObject* args) noexcept {
  OwnedRef lazy_import = lookup_global(state().str.lazy_import);
  if (!lazy_import) {
    return -1;
  }
  OwnedRef proxy = OwnedRef::steal(PyObject_Call(lazy_import.get(), args, nullptr));
  return proxy ? bind_global(name, proxy.get()) : -1;
}

// [11] from orvelle.core.lazy import lazy_import
// [13] sax = lazy_import("sax")
// [14] get_pdk = lazy_import("orvelle.core.pdk", "get_pdk")
// [15] log = lazy_import("orvelle.logger", "get_logger")
int bind_globals_lazily() noexcept {
  ModuleState& st = state();
  const ConstantStrings& s = st.str;
  if (import_global(s.orvelle_core_lazy, s.lazy_import, s.lazy_import) < 0) {
    return fail_status(ModuleLine::import_lazy_import);
  }
  OwnedRef lazy_import = lookup_global(s.lazy_import);
  OwnedRef sax =
      lazy_import ? OwnedRef::steal(PyObject_CallOneArg(lazy_import.get(), s.sax)) : OwnedRef();
  if (!sax || bind_global(s.sax, sax.get()) < 0) {
    return fail_status(ModuleLine::lazy_sax);
  }
  if (bind_lazy_global(s.get_pdk, st.pdk_import_args) < 0) {
    return fail_status(ModuleLine::lazy_get_pdk);
  }
  if (bind_lazy_global(s.log, st.log_import_args) < 0) {
    return fail_status(ModuleLine::lazy_log);
  }
  return 0;
}

// [18] def freeze(...), [64] def _get_maskwright_version()
int define_functions() noexcept {
  ModuleState& st = state();
  const ConstantStrings& s = st.str;
  if (publish(st.freeze_function, freeze_traits, s.freeze, st.freeze_code,
              make_annotations({{s.cell_name, s.str}, {s.kwargs, s.Any}, {s.return_, s.dict}})) <
      0) {
    return fail_status(ModuleLine::define_freeze);
  }
  if (publish(st.version_function, version_traits, s._get_maskwright_version, st.version_code,
              make_annotations({{s.return_, s.version_triple_annotation}})) < 0) {
    return fail_status(ModuleLine::define_version);
  }
  return 0;
}

// [1] __test__ = {}
int bind_test_dict() noexcept {
  OwnedRef test = OwnedRef::steal(PyDict_New());
  if (!test || bind_global(state().str.dunder_test, test.get()) < 0) {
    return fail_status(ModuleLine::module_start);
  }
  return 0;
}

int run_module_body() noexcept {
  if (import_typing_names() < 0) {
    return -1;
  }
  int eager = type_checking();
  if (eager < 0 || (eager ? bind_globals_eagerly() : bind_globals_lazily()) < 0) {
    return -1;
  }
  return define_functions() < 0 ? -1 : bind_test_dict();
}

// --- create and exec ----------------------------------------------------------

// module_spec.<attribute> copied to the module namespace as `key`.  A missing
// attribute is skipped.
int copy_module_spec_attribute(PyObject* module_spec, const char* attribute, PyObject* ns,
                               const char* key, bool skip_none) noexcept {
  PyObject* value = nullptr;
  int found = PyObject_GetOptionalAttrString(module_spec, attribute, &value);
  if (found <= 0) {
    return found;
  }
  OwnedRef held = OwnedRef::steal(value);
  if (skip_none && value == Py_None) {
    return 0;
  }
  return PyDict_SetItemString(ns, key, value);
}

// Runs at the very end of Py_FinalizeEx.  An embedding host may finalise the
// interpreter and start a new one in the same process; the record then names
// objects of an interpreter that is gone.  They are not touched (no API may
// run here): the record is set aside, so that the next interpreter imports
// the module afresh.
void forget_finalised_interpreter() noexcept { retire_state(); }

// The first interpreter to create the module owns the record until it is
// finalised.
int record_interpreter(int64_t interpreter_id) noexcept {
  if (Py_AtExit(forget_finalised_interpreter) < 0) {
    PyErr_SetString(PyExc_ImportError,
                    "orvelle.core.freeze cannot register its finalisation hook (Py_AtExit)");
    return -1;
  }
  state().interpreter_id = interpreter_id;
  return 0;
}

PyObject* freeze_create(PyObject* module_spec, PyModuleDef*) noexcept {
  ModuleState& st = state();
  int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter_id == -1 && PyErr_Occurred()) {
    return nullptr;
  }
  if (st.interpreter_id == -1) {
    if (record_interpreter(interpreter_id) < 0) {
      return nullptr;
    }
  } else if (st.interpreter_id != interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (st.module != nullptr) {
    return Py_NewRef(st.module);
  }
  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(module_spec, "name"));
  OwnedRef module = name ? OwnedRef::steal(PyModule_NewObject(name.get())) : OwnedRef();
  if (!module) {
    return nullptr;
  }
  PyObject* ns = PyModule_GetDict(module.get());
  if (copy_module_spec_attribute(module_spec, "loader", ns, "__loader__", false) < 0 ||
      copy_module_spec_attribute(module_spec, "origin", ns, "__file__", false) < 0 ||
      copy_module_spec_attribute(module_spec, "parent", ns, "__package__", false) < 0 ||
      copy_module_spec_attribute(module_spec, "submodule_search_locations", ns, "__path__", true) <
          0) {
    return nullptr;
  }
  return module.release();
}

// Exec steps 2 to 5; their failures carry no traceback entry.  They run
// before the constant strings exist, so they name what they need as literals.
int prepare_state(PyObject* module) noexcept {
  ModuleState& st = state();
  st.module = Py_NewRef(module);
  PyObject* ns = PyModule_GetDict(module);
  if (ns == nullptr) {
    return -1;
  }
  Py_XSETREF(st.ns, Py_NewRef(ns));
  if (st.builtins == nullptr && (st.builtins = PyImport_AddModuleRef("builtins")) == nullptr) {
    return -1;
  }
  if (PyObject_SetAttrString(module, "__builtins__", st.builtins) < 0) {
    return -1;
  }
  const int runtime_major = static_cast<int>((Py_Version >> 24) & 0xff);
  const int runtime_minor = static_cast<int>((Py_Version >> 16) & 0xff);
  if ((runtime_major != PY_MAJOR_VERSION || runtime_minor != PY_MINOR_VERSION) &&
      PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                       "compile time Python version %d.%d of module '%.100s' %s runtime version "
                       "%d.%d",
                       PY_MAJOR_VERSION, PY_MINOR_VERSION, "orvelle.core.freeze", "does not match",
                       runtime_major, runtime_minor) < 0) {
    return -1;
  }
  return init_constants();
}

// Exec steps 5 (the type) to 7; failures are reported at the module's first
// line.  `registered_here` tells whether this exec entered the module in
// sys.modules.
int prepare_objects(bool& registered_here) noexcept {
  ModuleState& st = state();
  if (st.function_type == nullptr && (st.function_type = create_function_type()) == nullptr) {
    return fail_status(ModuleLine::module_start);
  }
  PyObject* modules = PyImport_GetModuleDict();
  int registered = PyDict_Contains(modules, st.str.module_name);
  if (registered < 0 ||
      (registered == 0 && PyDict_SetItem(modules, st.str.module_name, st.module) < 0)) {
    return fail_status(ModuleLine::module_start);
  }
  registered_here = registered == 0;
  if (init_constant_tuples() < 0 || make_code_objects() < 0) {
    return fail_status(ModuleLine::module_start);
  }
  return 0;
}

// Takes back the registry entry a failed exec made, so that the next import
// starts afresh instead of finding the broken module.
void unregister_failed_module() noexcept {
  ModuleState& st = state();
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* found = nullptr;
  int present = PyDict_GetItemRef(modules, st.str.module_name, &found);
  OwnedRef entry = OwnedRef::steal(found);
  if (present > 0 && entry.get() == st.module) {
    (void)PyDict_DelItem(modules, st.str.module_name);
  }
  PyErr_Clear();  // a failure here must not replace the exec error
  PyErr_SetRaisedException(exc);
}

int exec_steps(PyObject* module) noexcept {
  if (prepare_state(module) < 0) {
    return -1;
  }
  bool registered_here = false;
  if (prepare_objects(registered_here) < 0 || run_module_body() < 0) {
    if (registered_here) {
      unregister_failed_module();
    }
    return -1;
  }
  return 0;
}

// A repeated import hands the recorded module object back from create, and
// the interpreter then replaces its (empty) per-module state block without
// freeing the old one.  Frees the block that was replaced, if any.
int release_replaced_state_block(PyObject* module) noexcept {
  ModuleState& st = state();
  void* block = PyModule_GetState(module);
  if (block == nullptr && PyErr_Occurred()) {
    return -1;
  }
  if (block != st.state_block) {
    PyMem_Free(st.state_block);
    st.state_block = block;
  }
  return 0;
}

int freeze_exec(PyObject* module) noexcept {
  ModuleState& st = state();
  if (st.module != nullptr) {
    if (st.module == module) {
      return release_replaced_state_block(module);
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'freeze' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  if (exec_steps(module) < 0 || release_replaced_state_block(module) < 0) {
    Py_CLEAR(st.module);
    return -1;
  }
  return 0;
}

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// The module keeps one process-wide record, so it works in one interpreter
// only.  It still declares the interpreter's default for several
// interpreters rather than refusing them outright: subinterpreters with
// their own GIL are refused by the interpreter itself, and those sharing the
// main GIL reach create, whose own ImportError names the actual limit (one
// interpreter per process) while the first interpreter keeps working.
PyModuleDef_Slot freeze_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(freeze_create)},
    {Py_mod_exec, reinterpret_cast<void*>(freeze_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#ifdef Py_GIL_DISABLED
    // Every read of a container that host code owns holds what it reads,
    // and the process-wide caches are locked (support/locked.hpp).
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef freeze_module = {
    PyModuleDef_HEAD_INIT,
    "freeze",
    "Freeze a python cell as schematic netlist.",
    0,
    no_methods,
    freeze_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace orvelle::freeze

PyMODINIT_FUNC PyInit_freeze(void) { return PyModuleDef_Init(&orvelle::freeze::freeze_module); }
