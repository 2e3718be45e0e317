// What the steps of every unit share: the report of a failing step, as a
// traceback entry at its line of the rendering, and method calls.
#pragma once

#include <Python.h>

#include "step_lines.hpp"
#include "support/owned_ref.hpp"
#include "support/traceback.hpp"

namespace orvelle::freeze {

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

inline OwnedRef call_method(PyObject* name, PyObject* self) noexcept {
  return OwnedRef::steal(
      PyObject_VectorcallMethod(name, &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline OwnedRef call_method(PyObject* name, PyObject* self, PyObject* arg) noexcept {
  PyObject* args[] = {self, arg};
  return OwnedRef::steal(
      PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline OwnedRef call_method(PyObject* name, PyObject* self, PyObject* arg1,
                            PyObject* arg2) noexcept {
  PyObject* args[] = {self, arg1, arg2};
  return OwnedRef::steal(
      PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace orvelle::freeze
