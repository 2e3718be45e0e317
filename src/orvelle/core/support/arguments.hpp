// Argument binding of the published functions, with the interpreter's own
// argument-error messages.
#pragma once

#include <Python.h>

#include "owned_ref.hpp"

namespace orvelle::freeze {

struct FreezeArguments {
  PyObject* cell_name = nullptr;  // borrowed from the caller's arguments
  OwnedRef kwargs;                // every other keyword, in call order; empty
                                  // (no dict) when the call has no keywords
};

enum class BindResult {
  ok,
  // A count or keyword error: reported at the function's definition line.
  failed_at_definition,
  // The type refusal of cell_name, or no memory for kwargs: no location.
  failed_unlocated,
};

// freeze(cell_name, **kwargs) with cell_name exactly a str.
BindResult bind_freeze_arguments(const char* func_name, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames, FreezeArguments& out) noexcept;

// A function that takes no arguments: keywords are refused first, then
// positional arguments.  Returns -1 with TypeError set.
int check_no_arguments(const char* func_name, size_t nargsf, PyObject* kwnames) noexcept;

}  // namespace orvelle::freeze
