// Only this file reads the interpreter's internal structures; it defines
// Py_BUILD_CORE for their headers, which no other file sees.
#include "interpreter_internals.hpp"

#ifdef ORVELLE_FREEZE_INTERPRETER_INTERNALS

#define Py_BUILD_CORE 1
#include "internal/pycore_gc.h"
#include "internal/pycore_interp.h"

namespace orvelle::freeze {

bool interpreter_internals_usable() noexcept {
  // The release level and serial do not change the structures' layout.
  return (Py_Version >> 8) == (PY_VERSION_HEX >> 8);
}

PyObject* interpreter_modules() noexcept { return PyInterpreterState_Get()->imports.modules; }

PyObject* interpreter_importlib() noexcept { return PyInterpreterState_Get()->imports.importlib; }

bool interpreter_verbose() noexcept { return PyInterpreterState_Get()->config.verbose != 0; }

void defer_refcount_like_a_function(PyObject* op) noexcept {
  // The steps of the interpreter's own _PyObject_SetDeferredRefcount, which
  // it does not export: the deferred bit, then either immortality (once the
  // interpreter has made its deferred objects immortal) or one reference
  // held by the deferral and the shared count marked as queued.
  op->ob_gc_bits |= _PyGC_BITS_DEFERRED;
  if (_Py_atomic_load_int_relaxed(&PyInterpreterState_Get()->gc.immortalize) == 1) {
    op->ob_tid = _Py_UNOWNED_TID;
    op->ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
    op->ob_ref_shared = 0;
    return;
  }
  op->ob_ref_local += 1;
  op->ob_ref_shared = _Py_REF_QUEUED;
}

}  // namespace orvelle::freeze

#endif
