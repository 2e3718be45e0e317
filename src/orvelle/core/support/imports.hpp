// Imports as the module's own statements perform them: `import x` and
// `from x import a, b`, absolute, with the module namespace as globals.
#pragma once

#include <Python.h>

#include <span>

#include "owned_ref.hpp"

namespace orvelle::freeze {

// `import name`: the registry entry in sys.modules unchanged if there is
// one, else the import machinery.  An entry of None is refused as the
// import statement refuses it (ModuleNotFoundError).
OwnedRef import_module(PyObject* name) noexcept;

// `from module_name import names...`: fills `values` (same length as
// `names`).  The registry entry is used without the import machinery when
// it already has every name.  A missing name falls back to a submodule
// registered as "module_name.name"; failing that it raises ImportError
// "cannot import name ...".  Returns -1 with an exception set on failure.
int import_names(PyObject* module_name, std::span<PyObject* const> names,
                 std::span<OwnedRef> values) noexcept;

}  // namespace orvelle::freeze
