#include "code_objects.hpp"

#include <opcode.h>

#include <cstddef>

#include "module_state.hpp"

namespace orvelle::freeze {

namespace {

// Operands of the 3.14 instruction set that no public header names.
constexpr int kCommonConstantNotImplementedError = 1;
constexpr int kCallCacheEntries = 3;

// Location-table entry kinds (see CPython's Objects/locations.md).
constexpr int kLocationNoColumns = 13;
constexpr int kMaxEntryUnits = 8;

// A fixed buffer: the published functions are small and known, so running
// out of room is a programming error reported as SystemError.
class ByteBuffer {
 public:
  void push_back(char byte) noexcept {
    if (size_ < sizeof(data_)) {
      data_[size_] = byte;
    }
    ++size_;
  }
  [[nodiscard]] bool overflowed() const noexcept { return size_ > sizeof(data_); }
  [[nodiscard]] const char* data() const noexcept { return data_; }
  [[nodiscard]] Py_ssize_t size() const noexcept { return static_cast<Py_ssize_t>(size_); }

 private:
  char data_[256] = {};
  size_t size_ = 0;
};

void emit(ByteBuffer& code, int opcode, int oparg) noexcept {
  code.push_back(static_cast<char>(opcode));
  code.push_back(static_cast<char>(oparg));
}

// Signed variable-length integer of the location table.
void emit_svarint(ByteBuffer& table, int value) noexcept {
  unsigned int bits = value < 0 ? (static_cast<unsigned int>(-value) << 1) | 1u
                                : static_cast<unsigned int>(value) << 1;
  while (bits >= 64) {
    table.push_back(static_cast<char>(0x40 | (bits & 0x3f)));
    bits >>= 6;
  }
  table.push_back(static_cast<char>(bits));
}

// Entries giving `units` code units the line `line`, without columns.
void emit_location(ByteBuffer& table, int& current_line, int line, int units) noexcept {
  while (units > 0) {
    int length = units < kMaxEntryUnits ? units : kMaxEntryUnits;
    table.push_back(static_cast<char>(0x80 | (kLocationNoColumns << 3) | (length - 1)));
    emit_svarint(table, line - current_line);
    current_line = line;
    units -= length;
  }
}

}  // namespace

OwnedRef make_introspection_code(const CodeShape& shape) noexcept {
  // The prologue raises on the def line; one NOP per body statement follows
  // so that co_lines() lists the function's lines like a compiled function.
  ByteBuffer code;
  ByteBuffer table;
  int current_line = shape.first_line;
  emit(code, RESUME, 0);
  emit(code, LOAD_COMMON_CONSTANT, kCommonConstantNotImplementedError);
  emit(code, PUSH_NULL, 0);
  emit(code, LOAD_CONST, 0);
  emit(code, CALL, 1);
  for (int i = 0; i < kCallCacheEntries; ++i) {
    emit(code, CACHE, 0);
  }
  emit(code, RAISE_VARARGS, 1);
  emit_location(table, current_line, shape.first_line, static_cast<int>(code.size() / 2));
  for (int line : shape.body_lines) {
    emit(code, NOP, 0);
    emit_location(table, current_line, line, 1);
  }
  if (code.overflowed() || table.overflowed()) {
    PyErr_SetString(PyExc_SystemError, "code object of a published function is too large");
    return {};
  }

  ModuleState& st = state();
  OwnedRef bytecode = OwnedRef::steal(PyBytes_FromStringAndSize(code.data(), code.size()));
  OwnedRef linetable = OwnedRef::steal(PyBytes_FromStringAndSize(table.data(), table.size()));
  OwnedRef consts = OwnedRef::steal(PyTuple_Pack(1, shape.not_runnable_message));
  OwnedRef varnames = OwnedRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.varnames.size())));
  if (!bytecode || !linetable || !consts || !varnames) {
    return {};
  }
  for (size_t i = 0; i < shape.varnames.size(); ++i) {
    PyTuple_SET_ITEM(varnames.get(), static_cast<Py_ssize_t>(i), Py_NewRef(shape.varnames[i]));
  }
  constexpr int kStackSize = 3;  // callable, NULL, message
  PyCodeObject* made = PyUnstable_Code_NewWithPosOnlyArgs(
      shape.argcount, 0, 0, static_cast<int>(shape.varnames.size()), kStackSize, shape.flags,
      bytecode.get(), consts.get(), st.empty_tuple, varnames.get(), st.empty_tuple, st.empty_tuple,
      shape.filename, shape.name, shape.name, shape.first_line, linetable.get(), st.empty_bytes);
  return OwnedRef::steal(reinterpret_cast<PyObject*>(made));
}

}  // namespace orvelle::freeze
