// freeze(cell_name, **kwargs): the netlist of a cell of the active PDK.
#pragma once

#include <Python.h>

#include "steps.hpp"
#include "support/module_state.hpp"
#include "support/owned_ref.hpp"

namespace orvelle::freeze {

// net.get(key, {})
// An exact dict's get cannot see its default, so the new empty dict is only
// made when the key is missing.  Inline: it runs for each of the six
// sections of the netlist and for its warnings (warning_steps.cpp).
inline OwnedRef netlist_section(PyObject* net, PyObject* key) noexcept {
  if (PyDict_CheckExact(net)) {
    PyObject* found = nullptr;
    int present = PyDict_GetItemRef(net, key, &found);
    if (present != 0) {
      return OwnedRef::steal(found);
    }
    return OwnedRef::steal(PyDict_New());
  }
  OwnedRef fallback = OwnedRef::steal(PyDict_New());
  if (!fallback) {
    return {};
  }
  return call_method(state().str.get, net, key, fallback.get());
}

// The published function freeze(cell_name, **kwargs).
PyObject* freeze_vectorcall(PyObject*, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept;

}  // namespace orvelle::freeze
