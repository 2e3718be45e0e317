#include "lookup.hpp"

#include "module_state.hpp"

namespace orvelle::freeze {

OwnedRef lookup_global(PyObject* name) noexcept {
  ModuleState& st = state();
  PyObject* value = nullptr;
  // The name is a constant string whose hash is already stored in it.
  int found = PyDict_GetItemRef(st.ns, name, &value);
  if (found != 0) {
    return OwnedRef::steal(value);  // null with the error set when found < 0
  }
  found = PyObject_GetOptionalAttr(st.builtins, name, &value);
  if (found == 0) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return OwnedRef::steal(value);
}

}  // namespace orvelle::freeze
