// The code objects of the published functions.  They describe the
// functions for introspection (arguments, local names, flags, source file
// and lines); the native implementation never runs them.
#pragma once

#include <Python.h>

#include <span>

#include "owned_ref.hpp"

namespace orvelle::freeze {

struct CodeShape {
  int argcount;                         // positional-or-keyword parameters
  int flags;                            // CO_* flags
  std::span<PyObject* const> varnames;  // parameters first, then locals
  PyObject* name;                       // also the qualified name
  PyObject* filename;
  int first_line;
  std::span<const int> body_lines;  // the body's statement lines, ascending
  PyObject* not_runnable_message;
};

// Executing the code object (through types.FunctionType or exec) raises
// NotImplementedError with the given message instead of running anything.
// Its constants are the message and NotImplementedError, in that order.
OwnedRef make_introspection_code(const CodeShape& shape) noexcept;

}  // namespace orvelle::freeze
