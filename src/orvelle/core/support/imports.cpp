#include "imports.hpp"

#include "interpreter_internals.hpp"
#include "module_state.hpp"

namespace orvelle::freeze {

namespace {

#ifdef ORVELLE_FREEZE_INTERPRETER_INTERNALS

// The entry `name` of the interpreter's modules dict, read as the
// interpreter reads it but without counting a reference to the dict, which
// every thread shares: the interpreter holds the dict until finalisation
// clears it, and nothing run here can clear it.  Null without an error when
// there is no entry.
OwnedRef registry_entry(PyObject* modules, PyObject* name) noexcept {
  PyObject* entry = nullptr;
  (void)PyMapping_GetOptionalItem(modules, name, &entry);
  return OwnedRef::steal(entry);
}

// Whether module.__spec__._initializing is true: 1, 0, or -1 on error.
int is_initializing(PyObject* module) noexcept {
  PyObject* spec = nullptr;
  int found = PyObject_GetOptionalAttr(module, state().str.dunder_spec, &spec);
  if (found <= 0) {
    return found;
  }
  OwnedRef held = OwnedRef::steal(spec);
  PyObject* value = nullptr;
  found = PyObject_GetOptionalAttr(spec, state().str._initializing, &value);
  if (found <= 0) {
    return found;
  }
  OwnedRef initializing = OwnedRef::steal(value);
  return PyObject_IsTrue(value);
}

bool is_importlib_code(PyCodeObject* code) noexcept {
  return PyUnicode_EqualToUTF8(code->co_filename, "<frozen importlib._bootstrap>") ||
         PyUnicode_EqualToUTF8(code->co_filename, "<frozen importlib._bootstrap_external>");
}

// The interpreter's trimming of importlib's frames from the traceback of a
// failed look-up: every run of importlib frames for an ImportError, else
// the runs that end in _call_with_frames_removed; nothing with -v.
void remove_importlib_frames() noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr || interpreter_verbose()) {
    PyErr_SetRaisedException(exc);
    return;
  }
  bool always_trim = PyErr_GivenExceptionMatches(exc, PyExc_ImportError) != 0;
  PyObject* base_tb = PyException_GetTraceback(exc);
  PyObject** prev_link = &base_tb;
  PyObject** outer_link = nullptr;
  bool in_importlib = false;
  for (PyObject* tb = base_tb; tb != nullptr;) {
    auto* traceback = reinterpret_cast<PyTracebackObject*>(tb);
    PyObject* next = reinterpret_cast<PyObject*>(traceback->tb_next);
    PyCodeObject* code = PyFrame_GetCode(traceback->tb_frame);
    bool now_in_importlib = is_importlib_code(code);
    if (now_in_importlib && !in_importlib) {
      outer_link = prev_link;  // where this run of importlib frames begins
    }
    in_importlib = now_in_importlib;
    if (in_importlib &&
        (always_trim || PyUnicode_EqualToUTF8(code->co_name, "_call_with_frames_removed"))) {
      Py_XSETREF(*outer_link, Py_XNewRef(next));
      prev_link = outer_link;
    } else {
      prev_link = reinterpret_cast<PyObject**>(&traceback->tb_next);
    }
    Py_DECREF(code);
    tb = next;
  }
  (void)PyException_SetTraceback(exc, base_tb != nullptr ? base_tb : Py_None);
  Py_XDECREF(base_tb);
  PyErr_SetRaisedException(exc);
}

// PyImport_GetModule, step by step as this release performs it, with the
// modules dict borrowed: the entry; for a module other than None, a wait
// while another thread still initialises it; then the entry read again,
// and nothing when another thread removed or replaced it meanwhile.
OwnedRef registered_module_of(PyObject* modules, PyObject* name) noexcept {
  OwnedRef module = registry_entry(modules, name);
  if (!module || module.get() == Py_None) {
    return module;
  }
  int busy = is_initializing(module.get());
  if (busy > 0) {
    OwnedRef waited = OwnedRef::steal(
        PyObject_CallMethodOneArg(interpreter_importlib(), state().str._lock_unlock_module, name));
    busy = waited ? 0 : -1;
  }
  if (busy == 0) {
    OwnedRef again = registry_entry(modules, name);
    if (again.get() == module.get()) {
      return module;
    }
    if (!PyErr_Occurred()) {
      return {};  // removed or replaced: not found
    }
  }
  module.reset();
  remove_importlib_frames();
  return {};
}

#endif

// The sys.modules entry of `name`, as PyImport_GetModule gives it: a new
// reference, or null, with an error set only when the look-up failed.
OwnedRef registered_module(PyObject* name) noexcept {
#ifdef ORVELLE_FREEZE_INTERPRETER_INTERNALS
  if (interpreter_internals_usable()) {
    PyObject* modules = interpreter_modules();
    if (modules == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "unable to get sys.modules");
      return {};
    }
    return registered_module_of(modules, name);
  }
#endif
  return OwnedRef::steal(PyImport_GetModule(name));
}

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
  return registered_module(full.get());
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
  OwnedRef registered = registered_module(name);
  if (registered ? registered.get() != Py_None : PyErr_Occurred() != nullptr) {
    return registered;
  }
  // Not loaded yet, or None, which marks a module as unavailable: the import
  // machinery refuses that with the same ModuleNotFoundError as a statement.
  return call_import_machinery(name, nullptr);
}

int import_names(PyObject* module_name, std::span<PyObject* const> names,
                 std::span<OwnedRef> values) noexcept {
  OwnedRef module = registered_module(module_name);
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
