#include "arguments.hpp"

#include "module_state.hpp"

namespace orvelle::freeze {

namespace {

BindResult raise_count_error(const char* func_name, Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               func_name, "exactly", static_cast<Py_ssize_t>(1), "", given);
  return BindResult::failed_at_definition;
}

// 1 when the str `key` names cell_name, 0 when not, -1 when its own __eq__
// fails.  As the interpreter matches a keyword with a parameter name:
// identity first (keyword names are usually interned), then ==.  An exact
// str compares by its text; a subclass of str may have an __eq__ of its own,
// which decides, as it does for the interpreter.
int names_cell_name(PyObject* key) noexcept {
  PyObject* cell_name = state().str.cell_name;
  if (key == cell_name) {
    return 1;
  }
  if (!PyUnicode_CheckExact(key)) {
    return PyObject_RichCompareBool(key, cell_name, Py_EQ);
  }
#if PY_VERSION_HEX >= 0x030E0000
  return PyUnicode_Equal(key, cell_name);
#else
  // PyUnicode_Equal is new in 3.14.  Both are exact strs here, so a compare
  // cannot fail in practice; -1 is an error only with an exception set.
  int order = PyUnicode_Compare(key, cell_name);
  if (order == -1 && PyErr_Occurred()) {
    return -1;
  }
  return order == 0 ? 1 : 0;
#endif
}

// The annotation is enforced exactly; a str subclass gets a note saying so.
BindResult refuse_cell_name_type(PyObject* value) noexcept {
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "cell_name",
               PyUnicode_Type.tp_name, Py_TYPE(value)->tp_name);
  if (PyUnicode_Check(value)) {
    ModuleState& st = state();
    PyObject* exc = PyErr_GetRaisedException();
    OwnedRef result =
        OwnedRef::steal(PyObject_CallMethodOneArg(exc, st.str.add_note, st.str.strict_str_note));
    if (!result) {
      PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
  }
  return BindResult::failed_unlocated;
}

}  // namespace

BindResult bind_freeze_arguments(const char* func_name, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames, FreezeArguments& out) noexcept {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  if (nkw == 0) {
    // No keywords: the dict would stay empty and nobody could see it, so
    // none is made; out.kwargs stays empty.
    if (nargs != 1) {
      return raise_count_error(func_name, nargs);
    }
    out.cell_name = args[0];
  } else {
    out.kwargs = OwnedRef::steal(PyDict_New());
    if (!out.kwargs) {
      return BindResult::failed_unlocated;
    }
    // The interpreter matches the keywords before it counts the positional
    // arguments: with too many of them, a key's own __eq__ or __hash__ still
    // runs, in order, and its error is the call's.  A refusal of the binding
    // itself is then the count error, as compiled functions word it.
    bool too_many = nargs > 1;
    PyObject* cell_name = nargs >= 1 ? args[0] : nullptr;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, i);
      PyObject* value = args[nargs + i];
      if (!PyUnicode_Check(key)) {
        if (too_many) {
          return raise_count_error(func_name, nargs);
        }
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", func_name);
        return BindResult::failed_at_definition;
      }
      // The errors of host code (a key's __eq__, its __hash__) pass on
      // without an entry, as they do from the interpreter's binding.
      int is_cell_name = names_cell_name(key);
      if (is_cell_name < 0) {
        return BindResult::failed_unlocated;
      }
      if (is_cell_name == 0) {
        if (PyDict_SetItem(out.kwargs.get(), key, value) < 0) {
          return BindResult::failed_unlocated;
        }
      } else if (too_many) {
        return raise_count_error(func_name, nargs);
      } else if (cell_name != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     func_name, key);
        return BindResult::failed_at_definition;
      } else {
        cell_name = value;
      }
    }
    if (too_many) {
      return raise_count_error(func_name, nargs);
    }
    if (cell_name == nullptr) {
      return raise_count_error(func_name, 0);
    }
    out.cell_name = cell_name;
  }
  if (!PyUnicode_CheckExact(out.cell_name)) {
    return refuse_cell_name_type(out.cell_name);
  }
  return BindResult::ok;
}

int check_no_arguments(const char* func_name, size_t nargsf, PyObject* kwnames) noexcept {
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() %s", func_name, "takes no keyword arguments");
    return -1;
  }
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs != 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", func_name, "takes no arguments",
                 nargs);
    return -1;
  }
  return 0;
}

}  // namespace orvelle::freeze
