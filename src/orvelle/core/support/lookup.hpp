// Look-up of an outside name at the moment of use, as a Python function
// reads a global: the module namespace first, then builtins.
#pragma once

#include <Python.h>

#include "module_state.hpp"
#include "owned_ref.hpp"

namespace orvelle::freeze {

// The second half of lookup_global: the builtins module, else NameError.
OwnedRef lookup_builtin(PyObject* name) noexcept;

// The value bound to `name` (an interned constant string), or NameError.
// Inline: every call of freeze looks up four names.
inline OwnedRef lookup_global(PyObject* name) noexcept {
  PyObject* value = nullptr;
  // The name is a constant string whose hash is already stored in it.
  int found = PyDict_GetItemRef(state().ns, name, &value);
  if (found != 0) {
    return OwnedRef::steal(value);  // null with the error set when found < 0
  }
  return lookup_builtin(name);
}

}  // namespace orvelle::freeze
