// orvelle.core.freeze: freeze a cell of the active PDK into its netlist.
//
// The module publishes freeze(cell_name, **kwargs) and
// _get_maskwright_version().  Each step of a function, and of the module
// body, reports the line of src/orvelle/core/freeze.py that holds the same
// statement (step_lines.hpp): a failing step adds a traceback entry at that
// line, so failures read like those of the Python rendering of this module.
//
// This file holds the module's definition, its entry point PyInit_freeze
// and the create and exec steps; the module body is in module_body.cpp, the
// published functions in published.cpp, the steps of freeze in
// freeze_steps.cpp and warning_steps.cpp, and _get_maskwright_version in
// version_probe.cpp.
#include <Python.h>

#include <cstdint>

#include "module_body.hpp"
#include "published.hpp"
#include "steps.hpp"
#include "support/function_object.hpp"
#include "support/module_state.hpp"
#include "support/owned_ref.hpp"

namespace orvelle::freeze {
namespace {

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
