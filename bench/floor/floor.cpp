// orvelle_bench_floor: the outside calls of orvelle.core.freeze and nothing
// else, as a yardstick for the benchmark (bench/README.md says what it
// leaves out).
//
// freeze() and _get_maskwright_version() make the same calls on the host's
// objects, in the same order, as the module does, and give the same
// results, messages, innermost traceback entries and log texts.  What the
// module may skip because no host code can see it is skipped here too (the
// netlist-options dictionary, re-parsing an unchanged exact-str version).
// There is no other generality: no guard against re-initialisation, no
// failure-location cache beyond one code object per line, no introspection,
// argument errors only in the module's wording for the cases the benchmark
// uses, and every fast path written out in place.
//
// mark() does nothing; callgrind dumps its counters when it is entered.
#include <Python.h>
#include <frameobject.h>

#include <cstring>

// The module's source path, labels and step lines, for the same traceback
// entries.
#include "../../src/orvelle/core/step_lines.hpp"
#include "../../src/orvelle/core/support/locations.hpp"

namespace {

using orvelle::freeze::FreezeLine;
using orvelle::freeze::kLastStepLine;
using orvelle::freeze::kSourcePath;
using orvelle::freeze::label_of;
using orvelle::freeze::number_of;
using orvelle::freeze::VersionLine;
// One code object per line that a step reports, indexed by the line.
constexpr int kCodeSlots = kLastStepLine + 1;

struct Floor {
  PyObject* ns;
  PyObject* builtins;
  PyObject* version_function;
  PyObject* empty_str;
  PyObject *s_get_pdk, *s_cells, *s_name, *s_dunder_module, *s_endswith, *s_picyml;
  PyObject *s_get_maskwright_version, *s_get_netlist, *s_ignore, *s_get, *s_sax;
  PyObject *s_flatten_dict, *s_space, *s_items, *s_log, *s_warning, *s_warnings;
  PyObject *s_colon_space, *s_cell_prefix, *s_not_found, *s_already_yaml, *s_no_instances;
  PyObject *s_maskwright, *s_dunder_version, *s_dot, *s_plus, *s_minus, *s_cell_name, *s_split;
  PyObject* sections[6];
  PyObject* kwnames_on_multi_connect;
  PyObject* kwnames_sep;
  PyObject* version_gate;
  PyObject* version_fallback;
  PyObject* version_source;  // the exact str parsed last
  PyObject* version_triple;  // and its triple
  int version_below;         // whether that triple is below the gate
  bool version_shared;       // whether its numbers are the shared ints
  PyObject* freeze_codes[kCodeSlots];
  PyObject* version_codes[kCodeSlots];
};

Floor F;

// --- failure locations ---------------------------------------------------------

void add_entry(PyObject** codes, const char* label, int line) {
  if (codes[line] == nullptr) {
    PyObject* exc = PyErr_GetRaisedException();
    codes[line] = reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourcePath, label, line));
    if (codes[line] == nullptr) {
      Py_XDECREF(exc);
      return;
    }
    PyErr_SetRaisedException(exc);
  }
  // The frame is made with no exception pending, as the module makes it:
  // PyFrame_New is not documented to run with one.
  PyObject* exc = PyErr_GetRaisedException();
  PyFrameObject* frame =
      PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(codes[line]), F.ns, nullptr);
  if (frame == nullptr) {
    Py_XDECREF(exc);
    return;
  }
  PyErr_SetRaisedException(exc);
  (void)PyTraceBack_Here(frame);
  Py_DECREF(frame);
}

PyObject* fail(FreezeLine line) {
  add_entry(F.freeze_codes, label_of(line), number_of(line));
  return nullptr;
}

PyObject* fail(VersionLine line) {
  add_entry(F.version_codes, label_of(line), number_of(line));
  return nullptr;
}

// --- helpers ---------------------------------------------------------------------

PyObject* lookup(PyObject* name) {
  PyObject* value = nullptr;
  int found = PyDict_GetItemRef(F.ns, name, &value);
  if (found != 0) {
    return value;
  }
  if (PyObject_GetOptionalAttr(F.builtins, name, &value) == 0) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return value;
}

PyObject* text_of(PyObject* value) {
  if (PyUnicode_CheckExact(value)) {
    return Py_NewRef(value);
  }
  return PyObject_Format(value, F.empty_str);
}

PyObject* join(PyObject* const* parts, int count) {
  // Compact ASCII throughout: one length pass, one copy pass.
  bool ascii = true;
  Py_ssize_t ascii_length = 0;
  for (int i = 0; i < count && ascii; ++i) {
    ascii = PyUnicode_IS_COMPACT_ASCII(parts[i]);
    ascii_length += PyUnicode_GET_LENGTH(parts[i]);
  }
  if (ascii) {
    PyObject* joined = PyUnicode_New(ascii_length, 127);
    if (joined == nullptr) {
      return nullptr;
    }
    char* data = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(joined));
    for (int i = 0; i < count; ++i) {
      Py_ssize_t part_length = PyUnicode_GET_LENGTH(parts[i]);
      std::memcpy(data, PyUnicode_1BYTE_DATA(parts[i]), static_cast<size_t>(part_length));
      data += part_length;
    }
    return joined;
  }
  Py_ssize_t length = 0;
  Py_UCS4 max_char = 127;
  for (int i = 0; i < count; ++i) {
    length += PyUnicode_GET_LENGTH(parts[i]);
    Py_UCS4 part_max = PyUnicode_MAX_CHAR_VALUE(parts[i]);
    max_char = part_max > max_char ? part_max : max_char;
  }
  PyObject* joined = PyUnicode_New(length, max_char);
  if (joined == nullptr) {
    return nullptr;
  }
  const int kind = PyUnicode_KIND(joined);
  auto* data = static_cast<char*>(PyUnicode_DATA(joined));
  Py_ssize_t at = 0;
  for (int i = 0; i < count; ++i) {
    Py_ssize_t part_length = PyUnicode_GET_LENGTH(parts[i]);
    if (PyUnicode_KIND(parts[i]) == kind) {
      std::memcpy(data + at * kind, PyUnicode_DATA(parts[i]),
                  static_cast<size_t>(part_length * kind));
    } else if (PyUnicode_CopyCharacters(joined, at, parts[i], 0, part_length) < 0) {
      Py_DECREF(joined);
      return nullptr;
    }
    at += part_length;
  }
  return joined;
}

PyObject* raise_text(PyObject* type, PyObject* const* parts, int count, FreezeLine msg_line,
                     FreezeLine raise_line) {
  PyObject* msg = join(parts, count);
  if (msg == nullptr) {
    return fail(msg_line);
  }
  PyObject* exc = PyObject_CallOneArg(type, msg);
  Py_DECREF(msg);
  if (exc != nullptr) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
  }
  return fail(raise_line);
}

// net.get(key, {})
PyObject* section(PyObject* net, PyObject* key) {
  if (PyDict_CheckExact(net)) {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(net, key, &found) != 0) {
      return found;
    }
    return PyDict_New();
  }
  PyObject* fallback = PyDict_New();
  if (fallback == nullptr) {
    return nullptr;
  }
  PyObject* args[] = {net, key, fallback};
  PyObject* value =
      PyObject_VectorcallMethod(F.s_get, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  Py_DECREF(fallback);
  return value;
}

// --- the version probe -----------------------------------------------------------

// The handled-exception slot of the innermost frame owner, written back on
// exit as the module does.
struct HandledSlot {
  _PyErr_StackItem* item;
  PyObject* saved;
  HandledSlot() : item(PyThreadState_Get()->exc_info), saved(Py_XNewRef(item->exc_value)) {}
  ~HandledSlot() {
    PyObject* old = item->exc_value;
    item->exc_value = saved;
    Py_XDECREF(old);
  }
};

PyObject* to_int(PyObject* value) {
  return PyLong_CheckExact(value) ? Py_NewRef(value) : PyNumber_Long(value);
}

PyObject* item_at(PyObject* sequence, Py_ssize_t index) {
  if (PyList_CheckExact(sequence) && index < PyList_GET_SIZE(sequence)) {
    return Py_NewRef(PyList_GET_ITEM(sequence, index));
  }
  PyObject* key = PyLong_FromSsize_t(index);
  if (key == nullptr) {
    return nullptr;
  }
  PyObject* item = PyObject_GetItem(sequence, key);
  Py_DECREF(key);
  return item;
}

PyObject* split(PyObject* value, PyObject* sep) {
  if (PyUnicode_CheckExact(value)) {
    return PyUnicode_Split(value, sep, -1);
  }
  PyObject* args[] = {value, sep};
  return PyObject_VectorcallMethod(F.s_split, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* number(PyObject* parts, Py_ssize_t index) {
  Py_ssize_t length = PyObject_Size(parts);
  if (length < 0) {
    return nullptr;
  }
  if (length <= index) {
    return PyLong_FromLong(0);
  }
  PyObject* item = item_at(parts, index);
  if (item == nullptr) {
    return nullptr;
  }
  PyObject* n = to_int(item);
  Py_DECREF(item);
  return n;
}

PyObject* first_piece(PyObject* value, PyObject* sep) {
  PyObject* pieces = split(value, sep);
  if (pieces == nullptr) {
    return nullptr;
  }
  PyObject* first = item_at(pieces, 0);
  Py_DECREF(pieces);
  return first;
}

// parts = version_str.split(".") to return (major, minor, patch), for a
// version string read afresh; the failing step in `line`.
PyObject* parse(PyObject* version_str, VersionLine& line) {
  line = VersionLine::parts;
  PyObject* parts = split(version_str, F.s_dot);
  if (parts == nullptr) {
    return nullptr;
  }
  PyObject* triple = nullptr;
  PyObject *major = nullptr, *minor = nullptr, *patch_str = nullptr, *patch = nullptr;
  line = VersionLine::major;
  if ((major = number(parts, 0)) == nullptr) {
    goto done;
  }
  line = VersionLine::minor;
  if ((minor = number(parts, 1)) == nullptr) {
    goto done;
  }
  line = VersionLine::patch_str;
  {
    Py_ssize_t length = PyObject_Size(parts);
    if (length < 0) {
      goto done;
    }
    if (length <= 2) {
      patch_str = PyUnicode_FromString("0");
    } else {
      PyObject* item = item_at(parts, 2);
      PyObject* before_plus = item ? first_piece(item, F.s_plus) : nullptr;
      Py_XDECREF(item);
      patch_str = before_plus ? first_piece(before_plus, F.s_minus) : nullptr;
      Py_XDECREF(before_plus);
    }
  }
  if (patch_str == nullptr) {
    goto done;
  }
  line = VersionLine::patch;
  if ((patch = to_int(patch_str)) == nullptr) {
    goto done;
  }
  line = VersionLine::triple;
  triple = PyTuple_Pack(3, major, minor, patch);
done:
  Py_DECREF(parts);
  Py_XDECREF(major);
  Py_XDECREF(minor);
  Py_XDECREF(patch_str);
  Py_XDECREF(patch);
  return triple;
}

// Whether `number` is the interpreter's one object for its value.
bool is_shared_int(PyObject* number) {
  int overflow = 0;
  long value = PyLong_AsLongAndOverflow(number, &overflow);
  PyObject* again = overflow == 0 && !PyErr_Occurred() ? PyLong_FromLong(value) : nullptr;
  bool shared = again == number;
  Py_XDECREF(again);
  PyErr_Clear();
  return shared;
}

// The probe's triple, remembered for an unchanged exact-str version.  With
// `shared` the remembered tuple itself comes back (for the comparison in
// freeze), else a new tuple.  `below` receives the gate comparison of a
// remembered triple, or -1 when it must be computed.
PyObject* probe(bool shared, int& below) {
  HandledSlot slot;
  below = -1;
  // As the import statement: a registered module, once no other thread is
  // still initialising it; None or no entry goes to the import machinery.
  PyObject* maskwright = PyImport_GetModule(F.s_maskwright);
  if (maskwright == Py_None || (maskwright == nullptr && !PyErr_Occurred())) {
    Py_XDECREF(maskwright);
    PyObject* locals = PyDict_New();
    maskwright = locals ? PyImport_ImportModuleLevelObject(F.s_maskwright, F.ns, locals, nullptr, 0)
                        : nullptr;
    Py_XDECREF(locals);
  }
  if (maskwright == nullptr) {
    return fail(VersionLine::import_maskwright);
  }
  PyObject* version_str = PyObject_GetAttr(maskwright, F.s_dunder_version);
  Py_DECREF(maskwright);
  // A new triple of remembered numbers only when they are the shared ints
  // that parsing afresh would give again.
  if (version_str != nullptr && version_str == F.version_source && (shared || F.version_shared)) {
    Py_DECREF(version_str);
    below = F.version_below;
    PyObject* t = F.version_triple;
    if (shared || t == F.version_fallback) {
      return Py_NewRef(t);
    }
    PyObject* copy =
        PyTuple_Pack(3, PyTuple_GET_ITEM(t, 0), PyTuple_GET_ITEM(t, 1), PyTuple_GET_ITEM(t, 2));
    return copy ? copy : fail(VersionLine::triple);
  }
  VersionLine line = VersionLine::version_str;
  PyObject* triple = version_str ? parse(version_str, line) : nullptr;
  if (triple == nullptr) {
    if (line == VersionLine::triple ||
        !(PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_IndexError) ||
          PyErr_ExceptionMatches(PyExc_AttributeError))) {
      Py_XDECREF(version_str);
      return fail(line);
    }
    PyErr_Clear();
    triple = Py_NewRef(F.version_fallback);
  }
  // As the module: only a string too short for any digit limit to matter.
  if (version_str != nullptr && PyUnicode_CheckExact(version_str) &&
      PyUnicode_GET_LENGTH(version_str) <= 640) {
    int is_below = -1;
    if (PyLong_CheckExact(PyTuple_GET_ITEM(triple, 0)) &&
        PyLong_CheckExact(PyTuple_GET_ITEM(triple, 1)) &&
        PyLong_CheckExact(PyTuple_GET_ITEM(triple, 2))) {
      is_below = PyObject_RichCompareBool(triple, F.version_gate, Py_LT);
    }
    if (is_below >= 0) {
      Py_XSETREF(F.version_source, Py_NewRef(version_str));
      Py_XSETREF(F.version_triple, Py_NewRef(triple));
      F.version_below = is_below;
      F.version_shared = is_shared_int(PyTuple_GET_ITEM(triple, 0)) &&
                         is_shared_int(PyTuple_GET_ITEM(triple, 1)) &&
                         is_shared_int(PyTuple_GET_ITEM(triple, 2));
    } else {
      PyErr_Clear();
    }
  }
  Py_XDECREF(version_str);
  return triple;
}

extern "C" PyObject* floor_version(PyObject*, PyObject*) {
  int below;
  return probe(false, below);
}

// --- freeze ----------------------------------------------------------------------

// _get_maskwright_version() < (9, 34, 0): whether the option is passed: 1,
// 0, or -1 on failure.
int wants_option() {
  PyObject* func = lookup(F.s_get_maskwright_version);
  if (func == nullptr) {
    fail(FreezeLine::netlist_options);
    return -1;
  }
  int below = -1;
  PyObject* version = func == F.version_function ? probe(true, below) : PyObject_CallNoArgs(func);
  Py_DECREF(func);
  if (version == nullptr) {
    fail(FreezeLine::netlist_options);
    return -1;
  }
  if (below < 0) {
    below = PyObject_RichCompareBool(version, F.version_gate, Py_LT);
  }
  Py_DECREF(version);
  if (below < 0) {
    fail(FreezeLine::netlist_options);
    return -1;
  }
  return below ? 0 : 1;
}

// warnings = [...] to log().warning(warning): the warnings; 0, or -1 on
// failure.
int log_warnings(PyObject* net) {
  PyObject* sax = lookup(F.s_sax);
  PyObject* flatten = sax ? PyObject_GetAttr(sax, F.s_flatten_dict) : nullptr;
  Py_XDECREF(sax);
  PyObject* nested = flatten ? section(net, F.s_warnings) : nullptr;
  if (nested == nullptr) {
    Py_XDECREF(flatten);
    fail(FreezeLine::flattened_items);
    return -1;
  }
  PyObject* args[] = {nested, F.s_space};
  PyObject* flat = PyObject_Vectorcall(flatten, args, 1, F.kwnames_sep);
  Py_DECREF(nested);
  Py_DECREF(flatten);
  if (flat == nullptr) {
    fail(FreezeLine::flattened_items);
    return -1;
  }
  if (!PyDict_CheckExact(flat)) {
    // The benchmark's doubles always flatten to an exact dict.
    Py_DECREF(flat);
    PyErr_SetString(PyExc_NotImplementedError, "the floor walks exact dicts only");
    fail(FreezeLine::flattened_items);
    return -1;
  }
  Py_ssize_t size = PyDict_GET_SIZE(flat);
  if (size == 0) {
    Py_DECREF(flat);
    return 0;
  }
  PyObject* warnings = PyList_New(size);
  if (warnings == nullptr) {
    Py_DECREF(flat);
    fail(FreezeLine::warnings_list);
    return -1;
  }
  Py_ssize_t pos = 0, count = 0;
  PyObject *k, *v;
  int status = 0;
  while (status == 0) {
    if (PyDict_GET_SIZE(flat) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      fail(FreezeLine::flattened_items);
      status = -1;
      break;
    }
    if (!PyDict_Next(flat, &pos, &k, &v)) {
      break;
    }
    PyObject* text = nullptr;
    if (PyUnicode_CheckExact(k) && PyUnicode_CheckExact(v)) {
      // No host code runs: the dict's references hold k and v.
      PyObject* parts[] = {k, F.s_colon_space, v};
      text = join(parts, 3);
    } else {
      Py_INCREF(k);
      Py_INCREF(v);
      PyObject* k_text = text_of(k);
      PyObject* v_text = k_text ? text_of(v) : nullptr;
      if (v_text != nullptr) {
        PyObject* parts[] = {k_text, F.s_colon_space, v_text};
        text = join(parts, 3);
      }
      Py_XDECREF(k_text);
      Py_XDECREF(v_text);
      Py_DECREF(k);
      Py_DECREF(v);
    }
    if (text == nullptr) {
      fail(FreezeLine::warning_text);
      status = -1;
      break;
    }
    PyList_SET_ITEM(warnings, count++, text);
  }
  Py_DECREF(flat);
  for (Py_ssize_t i = 0; status == 0 && i < count; ++i) {
    PyObject* log = lookup(F.s_log);
    PyObject* logger = log ? PyObject_CallNoArgs(log) : nullptr;
    Py_XDECREF(log);
    PyObject* result = nullptr;
    if (logger != nullptr) {
      PyObject* margs[] = {logger, PyList_GET_ITEM(warnings, i)};
      result = PyObject_VectorcallMethod(F.s_warning, margs, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr);
      Py_DECREF(logger);
    }
    if (result == nullptr) {
      fail(FreezeLine::log_warning);
      status = -1;
    }
    Py_XDECREF(result);
  }
  Py_DECREF(warnings);
  return status;
}

// The line of each entry of the netlist's dict display, in the order of
// F.sections.
constexpr FreezeLine kSectionLines[6] = {
    FreezeLine::netlist_instances,  FreezeLine::netlist_connections, FreezeLine::netlist_ports,
    FreezeLine::netlist_placements, FreezeLine::netlist_routes,      FreezeLine::netlist_nets,
};

PyObject* freeze_body(PyObject* cell_name, PyObject* kwargs) {
  // pdk = get_pdk()
  PyObject* get_pdk = lookup(F.s_get_pdk);
  PyObject* pdk = get_pdk ? PyObject_CallNoArgs(get_pdk) : nullptr;
  Py_XDECREF(get_pdk);
  if (pdk == nullptr) {
    return fail(FreezeLine::get_pdk);
  }
  // if cell_name not in pdk.cells:
  PyObject* cells = PyObject_GetAttr(pdk, F.s_cells);
  int holds = -1;
  if (cells != nullptr) {
    holds = PyDict_CheckExact(cells) ? PyDict_Contains(cells, cell_name)
                                     : PySequence_Contains(cells, cell_name);
    Py_DECREF(cells);
  }
  if (holds <= 0) {
    if (holds < 0) {
      Py_DECREF(pdk);
      return fail(FreezeLine::cell_membership);
    }
    // msg = f"Cell {cell_name} not found in PDK {pdk.name}"
    // raise FileNotFoundError(msg)
    PyObject* name = PyObject_GetAttr(pdk, F.s_name);
    Py_DECREF(pdk);
    PyObject* name_text = name ? text_of(name) : nullptr;
    Py_XDECREF(name);
    if (name_text == nullptr) {
      return fail(FreezeLine::missing_cell_message);
    }
    PyObject* parts[] = {F.s_cell_prefix, cell_name, F.s_not_found, name_text};
    PyObject* result = raise_text(PyExc_FileNotFoundError, parts, 4,
                                  FreezeLine::missing_cell_message, FreezeLine::raise_missing_cell);
    Py_DECREF(name_text);
    return result;
  }
  // cell_func = pdk.cells[cell_name]
  cells = PyObject_GetAttr(pdk, F.s_cells);
  Py_DECREF(pdk);
  if (cells == nullptr) {
    return fail(FreezeLine::cell_function);
  }
  PyObject* cell_func = nullptr;
  if (PyDict_CheckExact(cells)) {
    if (PyDict_GetItemRef(cells, cell_name, &cell_func) == 0) {
      PyErr_SetObject(PyExc_KeyError, cell_name);
    }
  } else {
    cell_func = PyObject_GetItem(cells, cell_name);
  }
  Py_DECREF(cells);
  if (cell_func == nullptr) {
    return fail(FreezeLine::cell_function);
  }
  // if cell_func.__module__.endswith("_picyml"):
  PyObject* module = PyObject_GetAttr(cell_func, F.s_dunder_module);
  int yaml = -1;
  if (module != nullptr && PyUnicode_CheckExact(module)) {
    yaml = static_cast<int>(PyUnicode_Tailmatch(module, F.s_picyml, 0, PY_SSIZE_T_MAX, 1));
  } else if (module != nullptr) {
    PyObject* args[] = {module, F.s_picyml};
    PyObject* ends =
        PyObject_VectorcallMethod(F.s_endswith, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    yaml = ends ? PyObject_IsTrue(ends) : -1;
    Py_XDECREF(ends);
  }
  Py_XDECREF(module);
  if (yaml != 0) {
    Py_DECREF(cell_func);
    if (yaml < 0) {
      return fail(FreezeLine::yaml_check);
    }
    // msg = f"Cell {cell_name} is alreay a YAML cell."
    // raise RuntimeError(msg)
    PyObject* parts[] = {F.s_cell_prefix, cell_name, F.s_already_yaml};
    return raise_text(PyExc_RuntimeError, parts, 3, FreezeLine::yaml_message,
                      FreezeLine::raise_yaml_cell);
  }
  // cell = cell_func(**kwargs)
  PyObject* cell = PyObject_VectorcallDict(cell_func, nullptr, 0, kwargs);
  Py_DECREF(cell_func);
  if (cell == nullptr) {
    return fail(FreezeLine::build_cell);
  }
  // kwargs = ({} if _get_maskwright_version() < (9, 34, 0) else ...)
  int option = wants_option();
  if (option < 0) {
    Py_DECREF(cell);
    return nullptr;
  }
  // net = cell.get_netlist(**kwargs)
  PyObject* args[] = {cell, F.s_ignore};
  PyObject* net =
      PyObject_VectorcallMethod(F.s_get_netlist, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                option ? F.kwnames_on_multi_connect : nullptr);
  Py_DECREF(cell);
  if (net == nullptr) {
    return fail(FreezeLine::get_netlist);
  }
  // netlist = {"instances": net.get("instances", {}), ...}: the six get
  // calls first, as the dict display, so that nobody meets a half-made
  // result; then the dict.
  PyObject* values[6] = {};
  for (int i = 0; i < 6; ++i) {
    values[i] = section(net, F.sections[i]);
    if (values[i] == nullptr) {
      for (int k = 0; k < i; ++k) {
        Py_DECREF(values[k]);
      }
      Py_DECREF(net);
      return fail(kSectionLines[i]);
    }
  }
  PyObject* netlist = PyDict_New();
  for (int i = 0; i < 6 && netlist != nullptr; ++i) {
    if (PyDict_SetItem(netlist, F.sections[i], values[i]) < 0) {
      Py_CLEAR(netlist);
    }
  }
  PyObject* instances = values[0];  // held by netlist once it is made
  for (int i = 0; i < 6; ++i) {
    Py_DECREF(values[i]);
  }
  if (netlist == nullptr) {
    Py_DECREF(net);
    return fail(FreezeLine::netlist_instances);
  }
  // if not netlist["instances"]:
  int truth =
      PyDict_CheckExact(instances) ? PyDict_GET_SIZE(instances) != 0 : PyObject_IsTrue(instances);
  if (truth <= 0) {
    Py_DECREF(net);
    Py_DECREF(netlist);
    if (truth < 0) {
      return fail(FreezeLine::instances_check);
    }
    // msg = f"Cell {cell_name} has no instances."
    // raise RuntimeError(msg)
    PyObject* parts[] = {F.s_cell_prefix, cell_name, F.s_no_instances};
    return raise_text(PyExc_RuntimeError, parts, 3, FreezeLine::empty_message,
                      FreezeLine::raise_empty_cell);
  }
  int logged = log_warnings(net);
  Py_DECREF(net);
  if (logged < 0) {
    Py_DECREF(netlist);
    return nullptr;
  }
  return netlist;
}

// Equality of two strs (keyword names are strs).
int same_text(PyObject* a, PyObject* b) {
#if PY_VERSION_HEX >= 0x030E0000
  return PyUnicode_Equal(a, b);
#else
  int order = PyUnicode_Compare(a, b);
  return order == -1 && PyErr_Occurred() ? -1 : order == 0;
#endif
}

PyObject* count_error(Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               "freeze", "exactly", static_cast<Py_ssize_t>(1), "", given);
  return fail(FreezeLine::definition);
}

extern "C" PyObject* floor_freeze(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
    if (nargs != 1) {
      return count_error(nargs);
    }
    if (!PyUnicode_CheckExact(args[0])) {
      PyErr_SetString(PyExc_TypeError, "the floor takes an exact str only");
      return nullptr;
    }
    return freeze_body(args[0], nullptr);
  }
  // Keywords: the caller's dictionary is what the cell function receives.
  if (nargs != 1) {
    return count_error(nargs);
  }
  PyObject* kwargs = PyDict_New();
  if (kwargs == nullptr) {
    return nullptr;
  }
  Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    int is_cell_name = key == F.s_cell_name ? 1 : same_text(key, F.s_cell_name);
    if (is_cell_name != 0) {
      Py_DECREF(kwargs);
      PyErr_SetString(PyExc_TypeError, "the floor takes cell_name by position only");
      return fail(FreezeLine::definition);
    }
    if (PyDict_SetItem(kwargs, key, args[1 + i]) < 0) {
      Py_DECREF(kwargs);
      return fail(FreezeLine::definition);
    }
  }
  if (!PyUnicode_CheckExact(args[0])) {
    Py_DECREF(kwargs);
    PyErr_SetString(PyExc_TypeError, "the floor takes an exact str only");
    return nullptr;
  }
  PyObject* result = freeze_body(args[0], kwargs);
  Py_DECREF(kwargs);
  return result;
}

extern "C" PyObject* orvelle_floor_mark(PyObject*, PyObject*) { Py_RETURN_NONE; }

// use_namespace(d): the functions' globals become the dict d, so that the
// benchmark can give the floor a copy of the module's namespace, whose
// look-ups then probe alike.
PyObject* use_namespace(PyObject*, PyObject* ns) {
  if (!PyDict_CheckExact(ns)) {
    PyErr_SetString(PyExc_TypeError, "use_namespace() takes a dict");
    return nullptr;
  }
  Py_SETREF(F.ns, Py_NewRef(ns));
  Py_RETURN_NONE;
}

// --- module --------------------------------------------------------------------

PyMethodDef methods[] = {
    {"freeze", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(floor_freeze)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_get_maskwright_version", floor_version, METH_NOARGS, nullptr},
    {"mark", orvelle_floor_mark, METH_NOARGS, nullptr},
    {"use_namespace", use_namespace, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s != nullptr && PyObject_Hash(s) == -1) {
    Py_CLEAR(s);
  }
  return s;
}

int floor_exec(PyObject* module) {
  if (F.ns != nullptr) {
    PyErr_SetString(PyExc_ImportError, "orvelle_bench_floor loads once per process");
    return -1;
  }
  F.ns = Py_NewRef(PyModule_GetDict(module));
  F.builtins = PyImport_AddModuleRef("builtins");
  F.empty_str = PyUnicode_FromString("");
  struct {
    PyObject** slot;
    const char* text;
  } strings[] = {
      {&F.s_get_pdk, "get_pdk"},
      {&F.s_cells, "cells"},
      {&F.s_name, "name"},
      {&F.s_dunder_module, "__module__"},
      {&F.s_endswith, "endswith"},
      {&F.s_picyml, "_picyml"},
      {&F.s_get_maskwright_version, "_get_maskwright_version"},
      {&F.s_get_netlist, "get_netlist"},
      {&F.s_ignore, "ignore"},
      {&F.s_get, "get"},
      {&F.s_sax, "sax"},
      {&F.s_flatten_dict, "flatten_dict"},
      {&F.s_space, " "},
      {&F.s_items, "items"},
      {&F.s_log, "log"},
      {&F.s_warning, "warning"},
      {&F.s_warnings, "warnings"},
      {&F.s_colon_space, ": "},
      {&F.s_cell_prefix, "Cell "},
      {&F.s_not_found, " not found in PDK "},
      {&F.s_already_yaml, " is alreay a YAML cell."},
      {&F.s_no_instances, " has no instances."},
      {&F.s_maskwright, "maskwright"},
      {&F.s_dunder_version, "__version__"},
      {&F.s_dot, "."},
      {&F.s_plus, "+"},
      {&F.s_minus, "-"},
      {&F.s_cell_name, "cell_name"},
      {&F.s_split, "split"},
      {&F.sections[0], "instances"},
      {&F.sections[1], "connections"},
      {&F.sections[2], "ports"},
      {&F.sections[3], "placements"},
      {&F.sections[4], "routes"},
      {&F.sections[5], "nets"},
  };
  for (auto& entry : strings) {
    if ((*entry.slot = intern(entry.text)) == nullptr) {
      return -1;
    }
  }
  if (F.builtins == nullptr || F.empty_str == nullptr) {
    return -1;
  }
  PyObject* on_multi_connect = intern("on_multi_connect");
  PyObject* sep = intern("sep");
  PyObject* zero = PyLong_FromLong(0);
  PyObject* nine = PyLong_FromLong(9);
  PyObject* thirty_four = PyLong_FromLong(34);
  if (on_multi_connect == nullptr || sep == nullptr || zero == nullptr || nine == nullptr ||
      thirty_four == nullptr) {
    return -1;
  }
  F.kwnames_on_multi_connect = PyTuple_Pack(1, on_multi_connect);
  F.kwnames_sep = PyTuple_Pack(1, sep);
  F.version_gate = PyTuple_Pack(3, nine, thirty_four, zero);
  F.version_fallback = PyTuple_Pack(3, zero, zero, zero);
  if (F.kwnames_on_multi_connect == nullptr || F.kwnames_sep == nullptr ||
      F.version_gate == nullptr || F.version_fallback == nullptr) {
    return -1;
  }
  F.version_function = PyObject_GetAttrString(module, "_get_maskwright_version");
  return F.version_function == nullptr ? -1 : 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(floor_exec)},
    {0, nullptr},
};

PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    "orvelle_bench_floor",
    nullptr,
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_orvelle_bench_floor(void) { return PyModuleDef_Init(&floor_module); }
