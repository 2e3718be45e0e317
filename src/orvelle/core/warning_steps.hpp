// The warnings of freeze: the flattened warnings of the netlist, made into
// texts, and each text logged.
#pragma once

#include <Python.h>

#include "support/owned_ref.hpp"

namespace orvelle::freeze {

// The list `warnings`, made at its first warning.  When the number of
// warnings is known beforehand (`expected`), the list is made at that size
// and filled in place; `count` says how much of it is filled.  The list is
// never seen outside the call (see add_warning_text), so its unfilled places
// do no harm.  Saves 3.4% of each warning's instructions (per-warning slope,
// callgrind, 3.14).
struct Warnings {
  OwnedRef list;
  Py_ssize_t count = 0;
  Py_ssize_t expected = 0;
};

// warnings = [f"{k}: {v}" for k, v in sax.flatten_dict(...).items()]
// -1 on failure.
int collect_warnings(PyObject* net, Warnings& warnings) noexcept;

// for warning in warnings:
//     log().warning(warning)
// -1 on failure.
int log_warnings(const Warnings& warnings) noexcept;

}  // namespace orvelle::freeze
