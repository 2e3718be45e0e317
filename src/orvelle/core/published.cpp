// The published functions: what each is (name, docstring, entry point),
// the code objects that describe them and their creation in the module's
// namespace.
#include "published.hpp"

#include <Python.h>

#include <initializer_list>
#include <utility>

#include "freeze_steps.hpp"
#include "step_lines.hpp"
#include "support/code_objects.hpp"
#include "support/function_object.hpp"
#include "support/module_state.hpp"
#include "support/owned_ref.hpp"
#include "version_probe.hpp"

namespace orvelle::freeze {
namespace {

// Describes two Python-callable functions and turns each description into an object bound in the
// module's namespace. make_code_objects has to succeed first, because publish_freeze and
// publish_version hand the code objects it leaves in the module state to publish. Each of these
// two builds its annotations dict and passes it on with its traits, and publish creates the
// function, binds it and keeps a second reference in the state. Failures travel up as -1 or an
// empty reference.
const FunctionTraits freeze_traits = {
    "freeze",
    "freeze(str cell_name: str, **kwargs: Any) -> dict\n"
    "\n"
    "Freeze a python cell as schematic netlist.\n"
    "\n"
    "Args:\n"
    "    cell_name: name of the cell to freeze.\n"
    "    **kwargs: the keyword arguments to create the cell with.",
    freeze_vectorcall,
};

const FunctionTraits version_traits = {
    "_get_maskwright_version",
    "_get_maskwright_version() -> tuple[int, int, int]\n"
    "\n"
    "Get the maskwright version as a tuple (major, minor, patch).",
    get_maskwright_version_vectorcall,
};

// The annotations as the source spells them, strings in source order.
OwnedRef make_annotations(std::initializer_list<std::pair<PyObject*, PyObject*>> entries) noexcept {
  OwnedRef annotations = OwnedRef::steal(PyDict_New());
  if (!annotations) {
    return {};
  }
  // The pairs hold borrowed pointers; PyDict_SetItem takes its own references. A failure midway
  // drops the partly filled dict.
  for (const auto& [key, value] : entries) {
    if (PyDict_SetItem(annotations.get(), key, value) < 0) {
      return {};
    }
  }
  return annotations;
}

// Creates a published function and binds it in the namespace.
int publish(PyObject*& slot, const FunctionTraits& traits, PyObject* name, PyObject* code,
            OwnedRef annotations) noexcept {
  ModuleState& st = state();
  // The dict is built in the caller's argument list, so a failure there arrives here as an empty
  // reference.
  if (!annotations) {
    return -1;
  }
  OwnedRef function = new_function(st.function_type, traits, name, st.str.module_name, code, st.ns,
                                   annotations.get());
  if (!function || PyDict_SetItem(st.ns, name, function.get()) < 0) {
    return -1;
  }
  // The slot changes only after the binding succeeded, so a failure leaves its former value. It
  // owns a reference apart from the namespace's, which lets wants_multi_connect_option detect a
  // rebound global by comparing pointers. The macro stores the new pointer before it releases the
  // old one.
  Py_XSETREF(slot, function.release());
  return 0;
}

}  // namespace

int make_code_objects() noexcept {
  ModuleState& st = state();
  const ConstantStrings& s = st.str;
  // A filled slot is kept, so a call after a failure on the second object builds only that one.
  if (st.freeze_code == nullptr) {
    // Parameters come first, as Python orders co_varnames: cell_name is the one positional
    // argument, kwargs the CO_VARKEYWORDS one, and the other ten are locals.
    PyObject* const varnames[] = {s.cell_name, s.kwargs,  s.pdk, s.msg,
                                  s.cell_func, s.cell,    s.net, s.netlist,
                                  s.warnings,  s.warning, s.k,   s.v};
    CodeShape shape = {1,
                       CO_OPTIMIZED | CO_NEWLOCALS | CO_VARKEYWORDS,
                       varnames,
                       s.freeze,
                       s.source_path,
                       number_of(FreezeLine::definition),
                       kFreezeBodyLines,
                       s.not_runnable_freeze};
    st.freeze_code = make_introspection_code(shape).release();
    if (st.freeze_code == nullptr) {
      return -1;
    }
  }
  if (st.version_code == nullptr) {
    PyObject* const varnames[] = {s.maskwright, s.version_str, s.parts, s.major,
                                  s.minor,      s.patch_str,   s.patch};
    // With no parameters, all seven names are locals. The def line, 64, is passed apart from the
    // body lines, which start at 66.
    CodeShape shape = {0,
                       CO_OPTIMIZED | CO_NEWLOCALS,
                       varnames,
                       s._get_maskwright_version,
                       s.source_path,
                       number_of(VersionLine::definition),
                       kVersionBodyLines,
                       s.not_runnable_version};
    st.version_code = make_introspection_code(shape).release();
    if (st.version_code == nullptr) {
      return -1;
    }
  }
  return 0;
}

int publish_freeze() noexcept {
  ModuleState& st = state();
  const ConstantStrings& s = st.str;
  return publish(st.freeze_function, freeze_traits, s.freeze, st.freeze_code,
                 make_annotations({{s.cell_name, s.str}, {s.kwargs, s.Any}, {s.return_, s.dict}}));
}

int publish_version() noexcept {
  ModuleState& st = state();
  const ConstantStrings& s = st.str;
  return publish(st.version_function, version_traits, s._get_maskwright_version, st.version_code,
                 make_annotations({{s.return_, s.version_triple_annotation}}));
}

}  // namespace orvelle::freeze
