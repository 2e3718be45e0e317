#include "imports.hpp"

#include "module_state.hpp"

namespace orvelle::freeze {

namespace {

OwnedRef call_import_machinery(PyObject* name, PyObject* fromlist) noexcept {
  OwnedRef locals = OwnedRef::steal(PyDict_New());
  if (!locals) {
    return {};
  }
  return OwnedRef::steal(
      PyImport_ImportModuleLevelObject(name, state().ns, locals.get(), fromlist, 0));
}

// 1 when the registered module has every name, 0 when not, -1 on error.
int has_all_names(PyObject* module, std::span<PyObject* const> names) noexcept {
  for (PyObject* name : names) {
    int has = PyObject_HasAttrWithError(module, name);
    if (has <= 0) {
      return has;
    }
  }
  return 1;
}

OwnedRef registered_submodule(PyObject* module_name, PyObject* name) noexcept {
  OwnedRef full = OwnedRef::steal(PyUnicode_FromFormat("%U.%U", module_name, name));
  if (!full) {
    return {};
  }
  return OwnedRef::steal(PyImport_GetModule(full.get()));
}

OwnedRef import_one_name(PyObject* module, PyObject* module_name, PyObject* name) noexcept {
  PyObject* value = nullptr;
  if (PyObject_GetOptionalAttr(module, name, &value) > 0) {
    return OwnedRef::steal(value);
  }
  if (!PyErr_Occurred()) {
    OwnedRef submodule = registered_submodule(module_name, name);
    if (submodule) {
      return submodule;
    }
  }
  // Whatever went wrong reading the name, the import reports it as missing.
  PyErr_Clear();
  PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
  return {};
}

}  // namespace

OwnedRef import_module(PyObject* name) noexcept {
  OwnedRef registered = OwnedRef::steal(PyImport_GetModule(name));
  if (registered ? registered.get() != Py_None : PyErr_Occurred() != nullptr) {
    return registered;
  }
  // Not loaded yet, or None, which marks a module as unavailable: the import
  // machinery refuses that with the same ModuleNotFoundError as a statement.
  return call_import_machinery(name, nullptr);
}

int import_names(PyObject* module_name, std::span<PyObject* const> names,
                 std::span<OwnedRef> values) noexcept {
  OwnedRef module = OwnedRef::steal(PyImport_GetModule(module_name));
  if (!module && PyErr_Occurred()) {
    return -1;
  }
  int complete = module ? has_all_names(module.get(), names) : 0;
  if (complete < 0) {
    return -1;
  }
  if (complete == 0) {
    OwnedRef fromlist = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) {
      return -1;
    }
    for (size_t i = 0; i < names.size(); ++i) {
      PyList_SET_ITEM(fromlist.get(), static_cast<Py_ssize_t>(i), Py_NewRef(names[i]));
    }
    module = call_import_machinery(module_name, fromlist.get());
    if (!module) {
      return -1;
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    values[i] = import_one_name(module.get(), module_name, names[i]);
    if (!values[i]) {
      return -1;
    }
  }
  return 0;
}

}  // namespace orvelle::freeze
