// Turning values into text as f-strings do, and joining texts.
#pragma once

#include <Python.h>

#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "module_state.hpp"
#include "owned_ref.hpp"

namespace orvelle::freeze {

// format(value, ""): an exact str comes back unchanged.
inline OwnedRef text_of(PyObject* value) noexcept {
  if (PyUnicode_CheckExact(value)) {
    return OwnedRef::borrow(value);
  }
  return OwnedRef::steal(PyObject_Format(value, state().empty_str));
}

// The concatenation of `parts`, any of them wider than one byte per
// character or not compact (a str subclass).
OwnedRef join_any_text(std::initializer_list<PyObject*> parts) noexcept;

// Copies the compact ASCII text `part` to `data` and moves past it.
[[gnu::always_inline]] inline void copy_ascii_text(char*& data, PyObject* part) noexcept {
  Py_ssize_t part_length = PyUnicode_GET_LENGTH(part);
  std::memcpy(data, PyUnicode_1BYTE_DATA(part), static_cast<size_t>(part_length));
  data += part_length;
}

// The concatenation of `parts`, each a str (or subclass).  Texts that are
// all compact ASCII, the usual case, are copied in one pass.  Saves 26% of
// each warning's instructions against PyUnicodeWriter, 27% against
// PyUnicode_Join (callgrind, 3.14).  The parts are a pack rather than a
// list, so that each call's checks and copies are laid out part by part,
// inside its caller (a warning's text, a refusal's message).
template <class... Parts>
[[gnu::always_inline]] inline OwnedRef join_text(Parts*... parts) noexcept {
  static_assert((std::is_same_v<Parts, PyObject> && ...), "join_text joins PyObject* parts");
  if (!(PyUnicode_IS_COMPACT_ASCII(parts) && ...)) {
    return join_any_text({parts...});
  }
  Py_ssize_t length = 0;
  if ((__builtin_add_overflow(length, PyUnicode_GET_LENGTH(parts), &length) || ...)) {
    PyErr_NoMemory();
    return {};
  }
  PyObject* joined = PyUnicode_New(length, 127);
  if (joined == nullptr) {
    return {};
  }
  char* data = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(joined));
  (copy_ascii_text(data, parts), ...);
  return OwnedRef::steal(joined);
}

}  // namespace orvelle::freeze
