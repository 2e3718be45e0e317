#include "function_object.hpp"

#include <cstddef>

#include "interpreter_internals.hpp"
#include "module_state.hpp"

namespace orvelle::freeze {

namespace {

CompiledFunction* as_function(PyObject* self) noexcept {
  return reinterpret_cast<CompiledFunction*>(self);
}

// The fields are read and replaced under the function's critical section:
// without the GIL, threads may do both at once.  `make` fills an empty
// field on first reading (null with an error set when it fails).
using Field = PyObject* CompiledFunction::*;

PyObject* load(PyObject* self, Field field,
               PyObject* (*make)(CompiledFunction*) = nullptr) noexcept {
  CompiledFunction* f = as_function(self);
  PyObject* value = nullptr;
  Py_BEGIN_CRITICAL_SECTION(self);
  if (f->*field == nullptr && make != nullptr) {
    f->*field = make(f);
  }
  value = Py_XNewRef(f->*field);
  Py_END_CRITICAL_SECTION();
  return value;
}

// Stores `value` (a new reference, or null) in place of the old one.
void store(PyObject* self, Field field, PyObject* value) noexcept {
  Py_BEGIN_CRITICAL_SECTION(self);
  Py_XSETREF(as_function(self)->*field, value);
  Py_END_CRITICAL_SECTION();
}

PyObject* none_if_null(PyObject* value) noexcept { return value ? value : Py_NewRef(Py_None); }

// --- attribute table -------------------------------------------------------

PyObject* get_name(PyObject* self, void*) noexcept {
  return load(self, &CompiledFunction::name,
              [](CompiledFunction* f) { return PyUnicode_InternFromString(f->traits->name); });
}

int set_name(PyObject* self, PyObject* value, void*) noexcept {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
    return -1;
  }
  store(self, &CompiledFunction::name, Py_NewRef(value));
  return 0;
}

PyObject* get_qualname(PyObject* self, void*) noexcept {
  return load(self, &CompiledFunction::qualname);
}

int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
    return -1;
  }
  store(self, &CompiledFunction::qualname, Py_NewRef(value));
  return 0;
}

PyObject* get_doc(PyObject* self, void*) noexcept {
  return load(self, &CompiledFunction::doc,
              [](CompiledFunction* f) { return PyUnicode_FromString(f->traits->doc); });
}

int set_doc(PyObject* self, PyObject* value, void*) noexcept {
  store(self, &CompiledFunction::doc, Py_NewRef(value ? value : Py_None));
  return 0;
}

PyObject* get_module(PyObject* self, void*) noexcept {
  return none_if_null(load(self, &CompiledFunction::module));
}

int set_module(PyObject* self, PyObject* value, void*) noexcept {
  store(self, &CompiledFunction::module, Py_XNewRef(value));
  return 0;
}

PyObject* get_annotations(PyObject* self, void*) noexcept {
  return load(self, &CompiledFunction::annotations, [](CompiledFunction*) { return PyDict_New(); });
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
  if (value == Py_None) {
    value = nullptr;
  }
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  store(self, &CompiledFunction::annotations, Py_XNewRef(value));
  return 0;
}

// Defaults are kept for introspection only: the native implementation binds
// its own arguments.  __defaults__ and __kwdefaults__ (and their func_
// aliases) share their accessors; the closure of their table entries says
// which slot, what it holds and the texts of its refusal and its warning.
struct UnusedDefaults {
  Field slot;
  PyTypeObject* type;  // of the values besides None, subclasses included
  const char* type_error;
  const char* warning;
};

const UnusedDefaults unused_defaults = {
    &CompiledFunction::defaults,
    &PyTuple_Type,
    "__defaults__ must be set to a tuple object",
    "changes to __defaults__ of a compiled function do not affect the values used in calls",
};

const UnusedDefaults unused_kwdefaults = {
    &CompiledFunction::kwdefaults,
    &PyDict_Type,
    "__kwdefaults__ must be set to a dict object",
    "changes to __kwdefaults__ of a compiled function do not affect the values used in calls",
};

constexpr void* closure_of(const UnusedDefaults& defaults) noexcept {
  return const_cast<UnusedDefaults*>(&defaults);
}

Field slot_of(void* closure) noexcept { return static_cast<const UnusedDefaults*>(closure)->slot; }

PyObject* get_unused_defaults(PyObject* self, void* closure) noexcept {
  return none_if_null(load(self, slot_of(closure)));
}

// Deleting stores None.  The warning says that the value is not used; raised
// as an error, it stops the assignment.
int set_unused_defaults(PyObject* self, PyObject* value, void* closure) noexcept {
  const auto* defaults = static_cast<const UnusedDefaults*>(closure);
  if (value == nullptr) {
    value = Py_None;
  }
  if (value != Py_None && !PyObject_TypeCheck(value, defaults->type)) {
    PyErr_SetString(PyExc_TypeError, defaults->type_error);
    return -1;
  }
  if (PyErr_WarnEx(PyExc_RuntimeWarning, defaults->warning, 1) < 0) {
    return -1;
  }
  store(self, slot_of(closure), Py_NewRef(value));
  return 0;
}

PyObject* get_code(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->code); }

PyObject* get_globals(PyObject* self, void*) noexcept {
  return Py_NewRef(as_function(self)->globals);
}

PyObject* get_closure(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* get_is_coroutine(PyObject*, void*) noexcept { Py_RETURN_FALSE; }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_unused_defaults, set_unused_defaults, nullptr,
     closure_of(unused_defaults)},
    {"func_defaults", get_unused_defaults, set_unused_defaults, nullptr,
     closure_of(unused_defaults)},
    {"__kwdefaults__", get_unused_defaults, set_unused_defaults, nullptr,
     closure_of(unused_kwdefaults)},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"func_dict", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(CompiledFunction, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(CompiledFunction, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CompiledFunction, weakreflist), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// --- methods and slots -----------------------------------------------------

// Pickling stores the function by reference: its module and qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
  return load(self, &CompiledFunction::qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Binds as a method when fetched through an instance, like a Python function.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
  if (obj == nullptr || obj == Py_None) {
    return Py_NewRef(self);
  }
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) noexcept {
  OwnedRef qualname = OwnedRef::steal(load(self, &CompiledFunction::qualname));
  return PyUnicode_FromFormat("<compiled function %S at %p>", qualname.get(), self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  CompiledFunction* f = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->doc);
  Py_VISIT(f->module);
  Py_VISIT(f->annotations);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->code);
  Py_VISIT(f->globals);
  Py_VISIT(f->dict);
  return 0;
}

// Breaks reference cycles.  Like the interpreter's own functions, a cleared
// function keeps its code object and has empty strings as its names, so that
// code reading them during garbage collection never meets a null.
int function_clear(PyObject* self) noexcept {
  CompiledFunction* f = as_function(self);
  PyObject* empty = state().empty_str;
  Py_XSETREF(f->name, Py_NewRef(empty));
  Py_XSETREF(f->qualname, Py_NewRef(empty));
  Py_CLEAR(f->doc);
  Py_CLEAR(f->module);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->dict);
  return 0;
}

void function_dealloc(PyObject* self) noexcept {
  // The instance's reference to its heap type, released after the instance
  // is freed.
  OwnedRef type_ref = OwnedRef::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  PyObject_GC_UnTrack(self);
  CompiledFunction* f = as_function(self);
  if (f->weakreflist != nullptr) {
    PyObject_ClearWeakRefs(self);
  }
  (void)function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->code);
  reinterpret_cast<PyTypeObject*>(type_ref.get())->tp_free(self);
}

PyType_Slot function_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_type_spec = {
    "orvelle.core.freeze.compiled_function",
    sizeof(CompiledFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

}  // namespace

PyTypeObject* create_function_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_type_spec));
}

OwnedRef new_function(PyTypeObject* type, const FunctionTraits& traits, PyObject* qualname,
                      PyObject* module_name, PyObject* code, PyObject* globals,
                      PyObject* annotations) noexcept {
  CompiledFunction* f = PyObject_GC_New(CompiledFunction, type);
  if (f == nullptr) {
    return {};
  }
  f->vectorcall = traits.call;
  f->traits = &traits;
  f->name = nullptr;
  f->qualname = Py_NewRef(qualname);
  f->doc = nullptr;
  f->module = Py_NewRef(module_name);
  f->annotations = Py_XNewRef(annotations);
  f->defaults = nullptr;
  f->kwdefaults = nullptr;
  f->code = Py_NewRef(code);
  f->globals = Py_NewRef(globals);
  f->dict = nullptr;
  f->weakreflist = nullptr;
  PyObject* self = reinterpret_cast<PyObject*>(f);
  // The reference counting the interpreter gives its own top-level
  // functions, so that calls from many threads treat these alike: where
  // threads run at once, a reference count that every call changes would
  // make the threads take turns.  Set before tracking, as the interpreter
  // does.  Without the GIL, 3.13 makes such objects immortal once a second
  // thread starts; 3.14 defers their counting (PyUnstable_... does nothing
  // with the GIL, and failing leaves ordinary counting, which is correct).
#if defined(ORVELLE_FREEZE_INTERPRETER_INTERNALS)
  if (interpreter_internals_usable()) {
    defer_refcount_like_a_function(self);
  }
#elif PY_VERSION_HEX >= 0x030E0000
  (void)PyUnstable_Object_EnableDeferredRefcount(self);
#endif
  PyObject_GC_Track(f);
  return OwnedRef::steal(self);
}

}  // namespace orvelle::freeze
