#include "text.hpp"

#include <cstring>

namespace orvelle::freeze {

// Saves 15% of a non-ASCII warning's instructions against PyUnicode_Join
// (callgrind, 3.14).
OwnedRef join_any_text(std::initializer_list<PyObject*> parts) noexcept {
  Py_ssize_t length = 0;
  Py_UCS4 max_char = 127;
  for (PyObject* part : parts) {
    Py_ssize_t part_length = PyUnicode_GET_LENGTH(part);
    if (part_length > PY_SSIZE_T_MAX - length) {
      PyErr_NoMemory();
      return {};
    }
    length += part_length;
    Py_UCS4 part_max = PyUnicode_MAX_CHAR_VALUE(part);
    if (part_max > max_char) {
      max_char = part_max;
    }
  }
  OwnedRef joined = OwnedRef::steal(PyUnicode_New(length, max_char));
  if (!joined) {
    return {};
  }
  // Parts of the result's own width are copied as they are; only wider
  // results need the converting copy.
  const int kind = PyUnicode_KIND(joined.get());
  auto* data = static_cast<char*>(PyUnicode_DATA(joined.get()));
  Py_ssize_t at = 0;
  for (PyObject* part : parts) {
    Py_ssize_t part_length = PyUnicode_GET_LENGTH(part);
    if (PyUnicode_KIND(part) == kind) {
      std::memcpy(data + at * kind, PyUnicode_DATA(part), static_cast<size_t>(part_length * kind));
    } else if (PyUnicode_CopyCharacters(joined.get(), at, part, 0, part_length) < 0) {
      return {};
    }
    at += part_length;
  }
  return joined;
}

}  // namespace orvelle::freeze
