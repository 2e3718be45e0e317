// What the free-threaded 3.13 keeps only in its own structures: its modules
// dict and importlib without touching their reference counts, its verbose
// setting, and the deferred reference counting it gives its own top-level
// functions.  No public function reads these on that version (3.14 added
// PyUnstable_Object_EnableDeferredRefcount and PyConfig_GetInt).
//
// The layout of those structures may change between bug-fix releases, so
// they are read only when the running interpreter is the release the module
// was built against (interpreter_internals_usable); elsewhere the callers
// take the interpreter's public calls.
#pragma once

#include <Python.h>

#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#define ORVELLE_FREEZE_INTERPRETER_INTERNALS 1
#endif

namespace orvelle::freeze {

#ifdef ORVELLE_FREEZE_INTERPRETER_INTERNALS

// Whether the running interpreter is the release the module was built for.
bool interpreter_internals_usable() noexcept;

// The interpreter's modules dict (borrowed), or null once finalisation has
// cleared it.
PyObject* interpreter_modules() noexcept;

// The interpreter's own importlib._bootstrap (borrowed), which its import
// functions call.
PyObject* interpreter_importlib() noexcept;

// Whether the interpreter runs with -v (its import functions then keep
// importlib's frames in tracebacks).
bool interpreter_verbose() noexcept;

// Gives a new, untracked GC object of the calling thread the reference
// counting that the interpreter gives its top-level Python functions:
// deferred, which it turns into immortality once a second thread starts,
// or immortal at once when that has happened.
void defer_refcount_like_a_function(PyObject* op) noexcept;

#endif

}  // namespace orvelle::freeze
