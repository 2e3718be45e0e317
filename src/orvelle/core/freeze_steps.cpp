// The steps of freeze, each named after the statement of the rendering
// that it performs, and the body that runs them in order.  The warnings
// are collected and logged in warning_steps.cpp.
#include "freeze_steps.hpp"

#include <Python.h>

#include <array>
#include <utility>

#include "steps.hpp"
#include "support/arguments.hpp"
#include "support/lookup.hpp"
#include "support/module_state.hpp"
#include "support/owned_ref.hpp"
#include "support/text.hpp"
#include "version_probe.hpp"
#include "warning_steps.hpp"

namespace orvelle::freeze {
namespace {

// pdk = get_pdk()
OwnedRef get_active_pdk() noexcept {
  OwnedRef get_pdk = lookup_global(state().str.get_pdk);
  if (!get_pdk) {
    return fail(FreezeLine::get_pdk);
  }
  OwnedRef pdk = OwnedRef::steal(PyObject_CallNoArgs(get_pdk.get()));
  return pdk ? std::move(pdk) : fail(FreezeLine::get_pdk);
}

// cell_name in pdk.cells: 1, 0, or -1 on failure.
int pdk_holds_cell(PyObject* pdk, PyObject* cell_name) noexcept {
  OwnedRef cells = OwnedRef::steal(PyObject_GetAttr(pdk, state().str.cells));
  int holds = -1;
  if (cells) {
    // An exact dict's membership test is its own, reached directly.
    holds = PyDict_CheckExact(cells.get()) ? PyDict_Contains(cells.get(), cell_name)
                                           : PySequence_Contains(cells.get(), cell_name);
  }
  if (holds < 0) {
    report(FreezeLine::cell_membership);
  }
  return holds;
}

// The text of pdk.name, for the message of an unknown cell.
OwnedRef pdk_name_text(PyObject* pdk) noexcept {
  OwnedRef name = OwnedRef::steal(PyObject_GetAttr(pdk, state().str.name));
  return name ? text_of(name.get()) : OwnedRef();
}

// One of the three refusals: the class it raises, the text that follows the
// cell name in its message, and the lines of its message and of its raise.
struct Refusal {
  PyObject* const* type;
  PyObject* ConstantStrings::* text;
  FreezeLine message_line;
  FreezeLine raise_line;
};

// msg = f"Cell {cell_name} not found in PDK {pdk.name}"
// raise FileNotFoundError(msg)
constexpr Refusal kCellNotFound = {&PyExc_FileNotFoundError, &ConstantStrings::not_found_in_pdk,
                                   FreezeLine::missing_cell_message,
                                   FreezeLine::raise_missing_cell};
// msg = f"Cell {cell_name} is alreay a YAML cell."
// raise RuntimeError(msg)
constexpr Refusal kYamlCell = {&PyExc_RuntimeError, &ConstantStrings::already_yaml,
                               FreezeLine::yaml_message, FreezeLine::raise_yaml_cell};
// msg = f"Cell {cell_name} has no instances."
// raise RuntimeError(msg)
constexpr Refusal kEmptyCell = {&PyExc_RuntimeError, &ConstantStrings::no_instances,
                                FreezeLine::empty_message, FreezeLine::raise_empty_cell};

// msg = "Cell " + cell_name + the refusal's text, followed by the text of
// pdk.name when `pdk` is given; then raise type(msg).  Inline: each refusal
// then costs what a step written out in freeze would.
inline OwnedRef refuse(const Refusal& refusal, PyObject* cell_name,
                       PyObject* pdk = nullptr) noexcept {
  const ConstantStrings& s = state().str;
  PyObject* text = s.*refusal.text;
  OwnedRef pdk_name = pdk != nullptr ? pdk_name_text(pdk) : OwnedRef();
  OwnedRef msg = pdk == nullptr ? join_text(s.cell_prefix, cell_name, text)
                 : pdk_name     ? join_text(s.cell_prefix, cell_name, text, pdk_name.get())
                                : OwnedRef();
  if (!msg) {
    return fail(refusal.message_line);
  }
  OwnedRef exc = OwnedRef::steal(PyObject_CallOneArg(*refusal.type, msg.get()));
  if (exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  }
  return fail(refusal.raise_line);
}

// cell_func = pdk.cells[cell_name]
OwnedRef take_cell_function(PyObject* pdk, PyObject* cell_name) noexcept {
  OwnedRef cells = OwnedRef::steal(PyObject_GetAttr(pdk, state().str.cells));
  if (!cells) {
    return fail(FreezeLine::cell_function);
  }
  OwnedRef cell_func;
  if (PyDict_CheckExact(cells.get())) {
    PyObject* found = nullptr;
    int present = PyDict_GetItemRef(cells.get(), cell_name, &found);
    cell_func = OwnedRef::steal(found);
    if (present == 0) {
      PyErr_SetObject(PyExc_KeyError, cell_name);
    }
  } else {
    cell_func = OwnedRef::steal(PyObject_GetItem(cells.get(), cell_name));
  }
  return cell_func ? std::move(cell_func) : fail(FreezeLine::cell_function);
}

// cell_func.__module__.endswith("_picyml"): 1, 0, or -1 on failure.
int is_yaml_cell(PyObject* cell_func) noexcept {
  const ConstantStrings& s = state().str;
  OwnedRef module = OwnedRef::steal(PyObject_GetAttr(cell_func, s.dunder_module));
  int yaml = -1;
  if (module && PyUnicode_CheckExact(module.get())) {
    yaml =
        static_cast<int>(PyUnicode_Tailmatch(module.get(), s.picyml_suffix, 0, PY_SSIZE_T_MAX, 1));
  } else if (module) {
    OwnedRef ends = call_method(s.endswith, module.get(), s.picyml_suffix);
    yaml = ends ? PyObject_IsTrue(ends.get()) : -1;
  }
  if (yaml < 0) {
    report(FreezeLine::yaml_check);
  }
  return yaml;
}

// cell = cell_func(**kwargs)
OwnedRef build_cell(PyObject* cell_func, PyObject* kwargs) noexcept {
  // The callee receives its own copy of the keywords, as with **kwargs.
  // A call without keywords has no dict (see bind_freeze_arguments).
  OwnedRef cell = OwnedRef::steal(PyObject_VectorcallDict(
      cell_func, nullptr, 0, kwargs != nullptr && PyDict_GET_SIZE(kwargs) ? kwargs : nullptr));
  return cell ? std::move(cell) : fail(FreezeLine::build_cell);
}

// kwargs = {} if _get_maskwright_version() < (9, 34, 0)
//                else {"on_multi_connect": "ignore"}
// Returns 1 when the option is to be passed, 0 when not, -1 on failure.
int wants_multi_connect_option() noexcept {
  ModuleState& st = state();
  OwnedRef probe = lookup_global(st.str._get_maskwright_version);
  OwnedRef version;
  int is_below = -1;
  if (probe && probe.get() == st.version_function) {
    // The same call, minus, for a remembered triple of exact ints, the
    // triple and the comparison.
    VersionOutcome outcome = get_maskwright_version(true);
    version = std::move(outcome.triple);
    is_below = outcome.below;
  } else if (probe) {
    version = OwnedRef::steal(PyObject_CallNoArgs(probe.get()));
  }
  if (version && is_below < 0) {
    OwnedRef below = OwnedRef::steal(PyObject_RichCompare(version.get(), st.version_gate, Py_LT));
    is_below = below ? PyObject_IsTrue(below.get()) : -1;
  }
  if (is_below < 0) {
    return fail_status(FreezeLine::netlist_options);
  }
  return is_below ? 0 : 1;
}

// net = cell.get_netlist(**kwargs)
OwnedRef request_netlist(PyObject* cell, bool multi_connect_option) noexcept {
  ModuleState& st = state();
  OwnedRef net;
  if (multi_connect_option) {
    PyObject* args[] = {cell, st.str.ignore};
    net = OwnedRef::steal(PyObject_VectorcallMethod(
        st.str.get_netlist, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.kwnames_on_multi_connect));
  } else {
    net = call_method(st.str.get_netlist, cell);
  }
  return net ? std::move(net) : fail(FreezeLine::get_netlist);
}

// netlist = {"instances": net.get("instances", {}), ...}
// As the dict display: the six get calls run first and the dict is made
// once every value is in hand, so that host code running inside a get
// never meets a half-made result.  Inserting under the six exact-str keys
// runs no host code.  `instances` receives the value stored under
// "instances".
OwnedRef keep_sections(PyObject* net, OwnedRef& instances) noexcept {
  const ConstantStrings& s = state().str;
  struct Section {
    PyObject* key;
    FreezeLine line;
  };
  const std::array<Section, 6> sections = {{
      {s.instances, FreezeLine::netlist_instances},
      {s.connections, FreezeLine::netlist_connections},
      {s.ports, FreezeLine::netlist_ports},
      {s.placements, FreezeLine::netlist_placements},
      {s.routes, FreezeLine::netlist_routes},
      {s.nets, FreezeLine::netlist_nets},
  }};
  std::array<OwnedRef, 6> values;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    values[i] = netlist_section(net, sections[i].key);
    if (!values[i]) {
      return fail(sections[i].line);
    }
  }
  OwnedRef netlist = OwnedRef::steal(PyDict_New());
  if (!netlist) {
    return fail(FreezeLine::netlist_instances);
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (PyDict_SetItem(netlist.get(), sections[i].key, values[i].get()) < 0) {
      return fail(FreezeLine::netlist_instances);
    }
  }
  instances = std::move(values[0]);
  return netlist;
}

// not netlist["instances"]: 1 when the instances are empty (false), 0
// when not, -1 on failure.  `instances` is the value keep_sections stored
// there.  An exact dict is true when it is not empty.
int instances_are_empty(PyObject* instances) noexcept {
  if (PyDict_CheckExact(instances)) {
    return PyDict_GET_SIZE(instances) == 0 ? 1 : 0;
  }
  int truth = PyObject_IsTrue(instances);
  if (truth < 0) {
    return fail_status(FreezeLine::instances_check);
  }
  return truth ? 0 : 1;
}

OwnedRef freeze(PyObject* cell_name, OwnedRef kwargs) noexcept {
  OwnedRef pdk = get_active_pdk();
  if (!pdk) {
    return {};
  }
  int holds = pdk_holds_cell(pdk.get(), cell_name);
  if (holds <= 0) {
    return holds < 0 ? OwnedRef() : refuse(kCellNotFound, cell_name, pdk.get());
  }
  OwnedRef cell_func = take_cell_function(pdk.get(), cell_name);
  if (!cell_func) {
    return {};
  }
  int yaml = is_yaml_cell(cell_func.get());
  if (yaml != 0) {
    return yaml < 0 ? OwnedRef() : refuse(kYamlCell, cell_name);
  }
  OwnedRef cell = build_cell(cell_func.get(), kwargs.get());
  if (!cell) {
    return {};
  }
  kwargs.reset();
  int option = wants_multi_connect_option();
  if (option < 0) {
    return {};
  }
  OwnedRef net = request_netlist(cell.get(), option != 0);
  if (!net) {
    return {};
  }
  OwnedRef instances;
  OwnedRef netlist = keep_sections(net.get(), instances);
  if (!netlist) {
    return {};
  }
  int empty = instances_are_empty(instances.get());
  if (empty != 0) {
    return empty < 0 ? OwnedRef() : refuse(kEmptyCell, cell_name);
  }
  Warnings warnings;
  if (collect_warnings(net.get(), warnings) < 0 || log_warnings(warnings) < 0) {
    return {};
  }
  return netlist;
}

}  // namespace

PyObject* freeze_vectorcall(PyObject*, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept {
  FreezeArguments bound;
  switch (bind_freeze_arguments("freeze", args, nargsf, kwnames, bound)) {
    case BindResult::ok:
      break;
    case BindResult::failed_at_definition:
      report(FreezeLine::definition);
      return nullptr;
    case BindResult::failed_unlocated:
      return nullptr;
  }
  return freeze(bound.cell_name, std::move(bound.kwargs)).release();
}

}  // namespace orvelle::freeze
