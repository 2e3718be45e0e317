// _get_maskwright_version: the version of maskwright as a triple, read on
// every call, with a memo of the last version string it parsed.
#pragma once

#include <Python.h>

#include "support/owned_ref.hpp"

namespace orvelle::freeze {

// What the probe gives: its triple; or, for a caller that only compares it
// with the gate, the outcome of that comparison when the remembered string
// tells it, and then no triple.  Empty with below -1 on failure, with the
// error set.
struct VersionOutcome {
  OwnedRef triple;
  int below = -1;  // 1 or 0 when known without the triple
};

// The body of _get_maskwright_version; with `for_gate`, for a caller that
// only compares the triple with the gate (9, 34, 0) and never hands it out.
VersionOutcome get_maskwright_version(bool for_gate) noexcept;

// The published function _get_maskwright_version().
PyObject* get_maskwright_version_vectorcall(PyObject*, PyObject* const*, size_t nargsf,
                                            PyObject* kwnames) noexcept;

}  // namespace orvelle::freeze
