// The type of the module's published functions.  Its instances carry the
// attributes of a Python function (name, qualified name, docstring, module,
// annotations, defaults, code, globals, a __dict__, weak references) so that
// introspection, pickling and method binding treat them like one, while
// calls go straight to the native implementation.
#pragma once

#include <Python.h>

#include "owned_ref.hpp"

namespace orvelle::freeze {

// What never changes about a published function.
struct FunctionTraits {
  const char* name;  // the registered name, used by its argument errors
  const char* doc;
  vectorcallfunc call;
};

struct CompiledFunction {
  PyObject_HEAD vectorcallfunc vectorcall;
  const FunctionTraits* traits;
  PyObject* name;  // made and interned on first reading
  PyObject* qualname;
  PyObject* doc;          // made on first reading; None once deleted
  PyObject* module;       // null once deleted (reads None)
  PyObject* annotations;  // null once cleared (reading makes a new dict)
  PyObject* defaults;     // stored but never used by calls
  PyObject* kwdefaults;   // likewise
  PyObject* code;
  PyObject* globals;
  PyObject* dict;
  PyObject* weakreflist;
};

// Creates the type; returns null with an exception set on failure.
PyTypeObject* create_function_type() noexcept;

// A new function object of `type`.  The annotations dictionary is taken
// as it is (not copied).
OwnedRef new_function(PyTypeObject* type, const FunctionTraits& traits, PyObject* qualname,
                      PyObject* module_name, PyObject* code, PyObject* globals,
                      PyObject* annotations) noexcept;

}  // namespace orvelle::freeze
