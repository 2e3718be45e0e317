// The version probe, _get_maskwright_version: maskwright.__version__ parsed
// into (major, minor, patch), or (0, 0, 0) when it cannot be read, and the
// memo of the last exact str it parsed.
#include "version_probe.hpp"

#include <Python.h>

#include <utility>

#include "steps.hpp"
#include "support/arguments.hpp"
#include "support/imports.hpp"
#include "support/locked.hpp"
#include "support/module_state.hpp"
#include "support/owned_ref.hpp"

namespace orvelle::freeze {
namespace {

// --- reading and parsing the version string ----------------------------------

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

// The failure of a step of the try block, from import_maskwright to patch.
// Its except clause discards the errors it catches, which therefore get no
// entry; any other error passes on with the entry of its step.
int fail_in_try(VersionLine line) noexcept {
  return is_unreadable_version_error() ? -1 : fail_status(line);
}

// import maskwright
// version_str = maskwright.__version__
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

// parts = version_str.split(".") to patch = int(patch_str): version_str
// parsed into the three numbers.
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

// except (ValueError, IndexError, AttributeError):
//     return (0, 0, 0)
// Any other error passes on; its step has reported it.
OwnedRef except_unreadable_version() noexcept {
  if (!is_unreadable_version_error()) {
    return {};
  }
  PyErr_Clear();
  return OwnedRef::borrow(state().version_fallback);
}

// return (major, minor, patch), after the try block.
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

// --- the memo of the last version string -------------------------------------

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

}  // namespace

// --- the probe ---------------------------------------------------------------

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

}  // namespace orvelle::freeze
