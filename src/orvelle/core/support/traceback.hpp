// Failure locations: the traceback entry each failure of the module carries,
// naming the failing unit, the module's source path and the source line.
#pragma once

#include <Python.h>

#include "locations.hpp"

namespace orvelle::freeze {

struct CodeObjectRecord {
  int line;
  const char* label;
  PyObject* code;  // owned
};

// The code objects made for traceback entries, one per (line, label),
// sorted by line and then label.  Lives as long as the process; threads
// share it.
struct CodeObjectCache {
  PyMutex lock{};  // held while the records are read or changed
  CodeObjectRecord* records = nullptr;
  Py_ssize_t count = 0;
  Py_ssize_t capacity = 0;
};

// Adds one entry (label, line) to the traceback of the pending exception.
// Never raises an error of its own: at worst the entry is missing, or the
// pending exception is replaced by the memory error of making the entry.
void add_traceback_entry(const char* label, int line) noexcept;

}  // namespace orvelle::freeze
