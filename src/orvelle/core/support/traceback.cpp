#include "traceback.hpp"

#include <frameobject.h>

#include <cstring>

#include "locked.hpp"
#include "module_state.hpp"
#include "owned_ref.hpp"

namespace orvelle::freeze {

namespace {

constexpr Py_ssize_t kCacheGrowth = 64;

int compare_key(const CodeObjectRecord& record, int line, const char* label) noexcept {
  if (record.line != line) {
    return record.line < line ? -1 : 1;
  }
  // The labels are the constants of traceback.hpp: the same label is
  // usually the same pointer.
  return record.label == label ? 0 : std::strcmp(record.label, label);
}

// Index of the record for (line, label), or of the place it would go.
Py_ssize_t search(const CodeObjectCache& cache, int line, const char* label, bool& found) noexcept {
  Py_ssize_t low = 0;
  Py_ssize_t high = cache.count;
  while (low < high) {
    Py_ssize_t mid = low + (high - low) / 2;
    int order = compare_key(cache.records[mid], line, label);
    if (order == 0) {
      found = true;
      return mid;
    }
    if (order < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  found = false;
  return low;
}

// Borrowed from the cache, which keeps its code objects for the process.
PyObject* find_code(const CodeObjectCache& cache, int line, const char* label) noexcept {
  bool found = false;
  Py_ssize_t at = search(cache, line, label, found);
  return found ? cache.records[at].code : nullptr;
}

// The code object the cache holds for (line, label) once `code` is offered:
// one found there (host code run while `code` was made may have failed in
// this module and inserted first), else `code`, inserted.  A failure to grow
// is silent; `code` is then simply not cached.  Borrowed from the cache, or
// from the caller when not cached.
PyObject* insert_code(CodeObjectCache& cache, int line, const char* label,
                      PyObject* code) noexcept {
  bool found = false;
  Py_ssize_t at = search(cache, line, label, found);
  if (found) {
    return cache.records[at].code;
  }
  if (cache.count == cache.capacity) {
    Py_ssize_t capacity = cache.capacity + kCacheGrowth;
    auto* grown = static_cast<CodeObjectRecord*>(
        PyMem_Realloc(cache.records, static_cast<size_t>(capacity) * sizeof(CodeObjectRecord)));
    if (grown == nullptr) {
      return code;
    }
    cache.records = grown;
    cache.capacity = capacity;
  }
  std::memmove(cache.records + at + 1, cache.records + at,
               static_cast<size_t>(cache.count - at) * sizeof(CodeObjectRecord));
  cache.records[at] = CodeObjectRecord{line, label, Py_NewRef(code)};
  ++cache.count;
  return code;
}

// Makes the code object while the pending exception is held aside, since
// code creation may run arbitrary host code.  On failure the creation error
// stays pending in place of the held exception.
OwnedRef make_code(int line, const char* label) noexcept {
  OwnedRef exc = OwnedRef::steal(PyErr_GetRaisedException());
  OwnedRef tb = OwnedRef::steal(exc ? PyException_GetTraceback(exc.get()) : nullptr);
  OwnedRef code =
      OwnedRef::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourcePath, label, line)));
  if (!code) {
    return {};
  }
  if (exc) {
    OwnedRef now = OwnedRef::steal(PyException_GetTraceback(exc.get()));
    if (now.get() != tb.get()) {
      // Cannot fail: the value is a traceback or None.
      (void)PyException_SetTraceback(exc.get(), tb ? tb.get() : Py_None);
    }
  }
  PyErr_SetRaisedException(exc.release());
  return code;
}

// The code object for (line, label), cached for the process.  The cache is
// searched and filled under its lock; the code object is made outside it,
// since making it may run host code.
OwnedRef code_for(int line, const char* label) noexcept {
  CodeObjectCache& cache = state().code_cache;
  {
    Locked lock(cache.lock);
    if (PyObject* code = find_code(cache, line, label)) {
      return OwnedRef::borrow(code);
    }
  }
  OwnedRef made = make_code(line, label);
  if (!made) {
    return {};
  }
  OwnedRef code;
  {
    Locked lock(cache.lock);
    code = OwnedRef::borrow(insert_code(cache, line, label, made.get()));
  }
  if (code.get() != made.get()) {
    // Host code run while `made` was made cached a code object of its own
    // first.  Releasing `made` notifies the code watchers, which may run
    // host code: the pending exception is held aside meanwhile.
    OwnedRef exc = OwnedRef::steal(PyErr_GetRaisedException());
    made.reset();
    PyErr_SetRaisedException(exc.release());
  }
  return code;
}

}  // namespace

void add_traceback_entry(const char* label, int line) noexcept {
  ModuleState& st = state();
  OwnedRef code = code_for(line, label);
  if (!code) {
    return;
  }
  // The frame's line is the code object's first line, which is `line`.
  OwnedRef exc = OwnedRef::steal(PyErr_GetRaisedException());
  OwnedRef frame = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_New(
      PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), st.ns, nullptr)));
  if (!frame) {
    return;  // the frame error replaces the held exception
  }
  PyErr_SetRaisedException(exc.release());
  (void)PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace orvelle::freeze
