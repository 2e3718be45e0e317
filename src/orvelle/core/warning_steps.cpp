// The steps of freeze from warnings = [...] to log().warning(warning): the
// walk over the flattened warnings, whichever container holds them, the
// texts made of them and their logging.
#include "warning_steps.hpp"

#include <Python.h>

#include "freeze_steps.hpp"
#include "steps.hpp"
#include "support/locked.hpp"
#include "support/lookup.hpp"
#include "support/module_state.hpp"
#include "support/owned_ref.hpp"
#include "support/text.hpp"

namespace orvelle::freeze {
namespace {

// The joined f"{k}: {v}" of two texts, appended to warnings.
// -1 on failure.
// Inline: it runs once per warning, inside the loops that call it.
inline int add_warning_text(Warnings& warnings, PyObject* k_text, PyObject* v_text) noexcept {
  OwnedRef text = join_text(k_text, state().str.colon_space, v_text);
  if (!text) {
    return fail_status(FreezeLine::warning_text);
  }
  if (!warnings.list) {
    warnings.list = OwnedRef::steal(PyList_New(warnings.expected));
    if (!warnings.list) {
      return fail_status(FreezeLine::warnings_list);
    }
    // Its unfilled places are null; untracked, the garbage collector never
    // shows it to host code (gc.get_objects) run while it is filled.  A list
    // of strs cannot be part of a reference cycle.
    PyObject_GC_UnTrack(warnings.list.get());
  }
  PyObject* list = warnings.list.get();
  if (warnings.count < PyList_GET_SIZE(list)) {
    PyList_SET_ITEM(list, warnings.count, text.release());
  } else if (PyList_Append(list, text.get()) < 0) {
    return fail_status(FreezeLine::warnings_list);
  }
  ++warnings.count;
  return 0;
}

// f"{k}: {v}", appended to warnings.  -1 on failure.
int add_warning(Warnings& warnings, PyObject* k, PyObject* v) noexcept {
  OwnedRef k_text = text_of(k);
  OwnedRef v_text = k_text ? text_of(v) : OwnedRef();
  if (!v_text) {
    return fail_status(FreezeLine::warning_text);
  }
  return add_warning_text(warnings, k_text.get(), v_text.get());
}

int raise_need_more_values(Py_ssize_t found) noexcept {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
               found == 1 ? "" : "s");
  return -1;
}

int raise_too_many_values() noexcept {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
               static_cast<Py_ssize_t>(2));
  return -1;
}

// k, v = item
int unpack_pair(PyObject* item, OwnedRef& k, OwnedRef& v) noexcept {
  if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
    // A list's size and items are read at one moment, under its critical
    // section: another thread may change it.
    Py_ssize_t size = 0;
    Py_BEGIN_CRITICAL_SECTION(item);
    size = PySequence_Fast_GET_SIZE(item);
    if (size == 2) {
      k = OwnedRef::borrow(PySequence_Fast_GET_ITEM(item, 0));
      v = OwnedRef::borrow(PySequence_Fast_GET_ITEM(item, 1));
    }
    Py_END_CRITICAL_SECTION();
    if (size != 2) {
      return size > 2 ? raise_too_many_values() : raise_need_more_values(size);
    }
    return 0;
  }
  OwnedRef it = OwnedRef::steal(PyObject_GetIter(item));
  if (!it) {
    return -1;
  }
  k = OwnedRef::steal(PyIter_Next(it.get()));
  if (!k) {
    return PyErr_Occurred() ? -1 : raise_need_more_values(0);
  }
  v = OwnedRef::steal(PyIter_Next(it.get()));
  if (!v) {
    return PyErr_Occurred() ? -1 : raise_need_more_values(1);
  }
  OwnedRef extra = OwnedRef::steal(PyIter_Next(it.get()));
  if (extra) {
    return raise_too_many_values();
  }
  return PyErr_Occurred() ? -1 : 0;
}

// One item of the flattened warnings: unpacked as k, v, then added.
int add_warning_item(Warnings& warnings, PyObject* item) noexcept {
  OwnedRef k;
  OwnedRef v;
  if (unpack_pair(item, k, v) < 0) {
    return fail_status(FreezeLine::flattened_items);
  }
  return add_warning(warnings, k.get(), v.get());
}

// for k, v in flat.items(), for an exact dict without calling items().
// As the interpreter's dict iterator, it refuses a change between steps in
// two ways: a size other than the size at the start, and an item found when
// as many items as the dict held at the start have been walked already (keys
// deleted and inserted again, which PyDict_Next's position meets anew).
int add_dict_warnings(Warnings& warnings, PyObject* flat) noexcept {
  Py_ssize_t size = PyDict_GET_SIZE(flat);
  Py_ssize_t remaining = size;
  Py_ssize_t pos = 0;
  for (;;) {
    // Each pair is taken under the dictionary's critical section and held
    // where something else could release it before its last use: where
    // threads run at once, always; with the GIL, when it is formatted,
    // which runs host code.  Two exact strs are their own texts, joined
    // without host code.
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    OwnedRef held_k;
    OwnedRef held_v;
    bool changed = false;
    bool found = false;
    bool texts = false;
    Py_BEGIN_CRITICAL_SECTION(flat);
    changed = PyDict_GET_SIZE(flat) != size;
    found = !changed && PyDict_Next(flat, &pos, &k, &v);
    texts = found && PyUnicode_CheckExact(k) && PyUnicode_CheckExact(v);
    if (found && (kThreadsRunAtOnce || !texts)) {
      held_k = OwnedRef::borrow(k);
      held_v = OwnedRef::borrow(v);
    }
    Py_END_CRITICAL_SECTION();
    if (changed) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return fail_status(FreezeLine::flattened_items);
    }
    if (!found) {
      return 0;
    }
    if (remaining == 0) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
      return fail_status(FreezeLine::flattened_items);
    }
    --remaining;
    if ((texts ? add_warning_text(warnings, k, v) : add_warning(warnings, k, v)) < 0) {
      return -1;
    }
  }
}

// items[i] of an exact list or tuple, held; empty (no error) once i is past
// its end.  A list is read under its critical section.
OwnedRef sequence_item_or_end(PyObject* items, Py_ssize_t i) noexcept {
  OwnedRef item;
  Py_BEGIN_CRITICAL_SECTION(items);
  if (i < PySequence_Fast_GET_SIZE(items)) {
    item = OwnedRef::borrow(PySequence_Fast_GET_ITEM(items, i));
  }
  Py_END_CRITICAL_SECTION();
  return item;
}

// for k, v in items, items being what flat.items() returned.
int add_item_warnings(Warnings& warnings, PyObject* items) noexcept {
  if (PyList_CheckExact(items) || PyTuple_CheckExact(items)) {
    // As the sequence's iterator: the length is read again at each step,
    // since host code, or another thread, may change a list.
    for (Py_ssize_t i = 0;; ++i) {
      OwnedRef item = sequence_item_or_end(items, i);
      if (!item) {
        return 0;
      }
      if (add_warning_item(warnings, item.get()) < 0) {
        return -1;
      }
    }
  }
  OwnedRef it = OwnedRef::steal(PyObject_GetIter(items));
  if (!it) {
    return fail_status(FreezeLine::flattened_items);
  }
  for (;;) {
    OwnedRef item = OwnedRef::steal(PyIter_Next(it.get()));
    if (!item) {
      return PyErr_Occurred() ? fail_status(FreezeLine::flattened_items) : 0;
    }
    if (add_warning_item(warnings, item.get()) < 0) {
      return -1;
    }
  }
}

// sax.flatten_dict(net.get("warnings", {}), sep=" ")
OwnedRef flatten_warnings(PyObject* net) noexcept {
  ModuleState& st = state();
  OwnedRef sax = lookup_global(st.str.sax);
  OwnedRef flatten =
      sax ? OwnedRef::steal(PyObject_GetAttr(sax.get(), st.str.flatten_dict)) : OwnedRef();
  OwnedRef nested = flatten ? netlist_section(net, st.str.warnings) : OwnedRef();
  if (!nested) {
    return {};
  }
  PyObject* args[] = {nested.get(), st.str.space};
  return OwnedRef::steal(PyObject_Vectorcall(flatten.get(), args, 1, st.kwnames_sep));
}

}  // namespace

// warnings = [f"{k}: {v}" for k, v in sax.flatten_dict(...).items()]
// -1 on failure.
int collect_warnings(PyObject* net, Warnings& warnings) noexcept {
  OwnedRef flat = flatten_warnings(net);
  if (!flat) {
    return fail_status(FreezeLine::flattened_items);
  }
  if (flat.get() == Py_None) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
    return fail_status(FreezeLine::flattened_items);
  }
  if (PyDict_CheckExact(flat.get())) {
    warnings.expected = PyDict_GET_SIZE(flat.get());
    return add_dict_warnings(warnings, flat.get());
  }
  OwnedRef items = call_method(state().str.items, flat.get());
  if (!items) {
    return fail_status(FreezeLine::flattened_items);
  }
  if (PyList_CheckExact(items.get()) || PyTuple_CheckExact(items.get())) {
    warnings.expected = PySequence_Fast_GET_SIZE(items.get());
  }
  return add_item_warnings(warnings, items.get());
}

// for warning in warnings:
//     log().warning(warning)
// The list is the call's own: no host code can change it.
int log_warnings(const Warnings& warnings) noexcept {
  const ConstantStrings& s = state().str;
  for (Py_ssize_t i = 0; i < warnings.count; ++i) {
    PyObject* warning = PyList_GET_ITEM(warnings.list.get(), i);
    OwnedRef log = lookup_global(s.log);
    OwnedRef logger = log ? OwnedRef::steal(PyObject_CallNoArgs(log.get())) : OwnedRef();
    OwnedRef result = logger ? call_method(s.warning, logger.get(), warning) : OwnedRef();
    if (!result) {
      return fail_status(FreezeLine::log_warning);
    }
  }
  return 0;
}

}  // namespace orvelle::freeze
