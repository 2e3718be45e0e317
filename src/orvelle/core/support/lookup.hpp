// Look-up of an outside name at the moment of use, as a Python function
// reads a global: the module namespace first, then builtins.
#pragma once

#include <Python.h>

#include "owned_ref.hpp"

namespace orvelle::freeze {

// The value bound to `name` (an interned constant string), or NameError.
OwnedRef lookup_global(PyObject* name) noexcept;

}  // namespace orvelle::freeze
