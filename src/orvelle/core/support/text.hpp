// Turning values into text as f-strings do, and joining texts.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "owned_ref.hpp"

namespace orvelle::freeze {

// format(value, ""): an exact str comes back unchanged.
OwnedRef text_of(PyObject* value) noexcept;

// The concatenation of `parts`, each a str (or subclass).
OwnedRef join_text(std::initializer_list<PyObject*> parts) noexcept;

}  // namespace orvelle::freeze
