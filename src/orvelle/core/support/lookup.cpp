/*
 * Reads the builtins attribute, turning plain absence into NameError.
 */
#include "lookup.hpp"

namespace orvelle::freeze {

OwnedRef lookup_builtin(PyObject* name) noexcept {
  PyObject* value = nullptr;
  int found = PyObject_GetOptionalAttr(state().builtins, name, &value);
  // At -1 the attribute read's own exception stands.
  if (found == 0) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return OwnedRef::steal(value);
}

}  // namespace orvelle::freeze
