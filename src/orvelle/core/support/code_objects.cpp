#include "code_objects.hpp"

#include <opcode.h>

#include <cstddef>
#include <iterator>

#include "module_state.hpp"

namespace orvelle::freeze {

namespace {

// The instruction area is assembled here, for the interpreter the module is
// compiled against, rather than taken from the running interpreter's
// compiler: compiling `raise NotImplementedError(message)` loads the name
// through LOAD_GLOBAL on 3.13, which would put a name into co_names, and the
// published code objects have none.  Loading the exception type as a
// constant needs only opcodes that every supported version has (their
// numbers come from the headers of the version being built), so the one
// fact that changes between versions is how many inline cache entries
// follow each instruction.  A wrong count makes the interpreter read the
// next instruction as a cache entry and run with a short stack, so the
// counts are listed per version, and a version not listed (one this module
// was never tested on) does not compile.
struct InstructionSetFacts {
  int minor;  // CPython 3.minor
  // Inline cache entries after each instruction emitted below.
  int resume;
  int load_const;
  int push_null;
  int call;
  int raise_varargs;
  int nop;
};

constexpr InstructionSetFacts kInstructionSets[] = {
    {13, 0, 0, 0, 3, 0, 0},
    {14, 0, 0, 0, 3, 0, 0},
    {15, 1, 0, 0, 3, 0, 0},  // RESUME gained a cache entry in 3.15
};

// The row for CPython 3.minor, or -1.
constexpr int instruction_set_row(int minor) {
  for (size_t row = 0; row < std::size(kInstructionSets); ++row) {
    if (kInstructionSets[row].minor == minor) {
      return static_cast<int>(row);
    }
  }
  return -1;
}

constexpr int kInstructionSetRow =
    PY_MAJOR_VERSION == 3 ? instruction_set_row(PY_MINOR_VERSION) : -1;
static_assert(kInstructionSetRow >= 0,
              "orvelle.core.freeze supports CPython 3.13, 3.14 and 3.15 only");
// Before the release candidates the instruction set may still change.
static_assert(PY_RELEASE_LEVEL >= PY_RELEASE_LEVEL_GAMMA,
              "orvelle.core.freeze needs a release (candidate) of CPython, not an alpha or beta");

constexpr InstructionSetFacts kFacts =
    kInstructionSets[kInstructionSetRow < 0 ? 0 : kInstructionSetRow];

// Indices into co_consts: the message first, as the only constant that says
// something to a reader of the code object.
constexpr int kConstMessage = 0;
constexpr int kConstErrorType = 1;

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

// One instruction and its inline cache entries, zeroed as the interpreter
// expects them before the code first runs.
void emit(ByteBuffer& code, int opcode, int oparg, int caches) noexcept {
  code.push_back(static_cast<char>(opcode));
  code.push_back(static_cast<char>(oparg));
  for (int i = 0; i < caches; ++i) {
    code.push_back(static_cast<char>(CACHE));
    code.push_back(0);
  }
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
  emit(code, RESUME, 0, kFacts.resume);
  emit(code, LOAD_CONST, kConstErrorType, kFacts.load_const);
  emit(code, PUSH_NULL, 0, kFacts.push_null);
  emit(code, LOAD_CONST, kConstMessage, kFacts.load_const);
  emit(code, CALL, 1, kFacts.call);
  emit(code, RAISE_VARARGS, 1, kFacts.raise_varargs);
  emit_location(table, current_line, shape.first_line, static_cast<int>(code.size() / 2));
  for (int line : shape.body_lines) {
    emit(code, NOP, 0, kFacts.nop);
    emit_location(table, current_line, line, 1 + kFacts.nop);
  }
  if (code.overflowed() || table.overflowed()) {
    PyErr_SetString(PyExc_SystemError, "code object of a published function is too large");
    return {};
  }

  ModuleState& st = state();
  OwnedRef bytecode = OwnedRef::steal(PyBytes_FromStringAndSize(code.data(), code.size()));
  OwnedRef linetable = OwnedRef::steal(PyBytes_FromStringAndSize(table.data(), table.size()));
  OwnedRef consts =
      OwnedRef::steal(PyTuple_Pack(2, shape.not_runnable_message, PyExc_NotImplementedError));
  OwnedRef varnames = OwnedRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.varnames.size())));
  if (!bytecode || !linetable || !consts || !varnames) {
    return {};
  }
  for (size_t i = 0; i < shape.varnames.size(); ++i) {
    PyTuple_SET_ITEM(varnames.get(), static_cast<Py_ssize_t>(i), Py_NewRef(shape.varnames[i]));
  }
  constexpr int kStackSize = 3;  // exception type, NULL, message
  PyCodeObject* made = PyUnstable_Code_NewWithPosOnlyArgs(
      shape.argcount, 0, 0, static_cast<int>(shape.varnames.size()), kStackSize, shape.flags,
      bytecode.get(), consts.get(), st.empty_tuple, varnames.get(), st.empty_tuple, st.empty_tuple,
      shape.filename, shape.name, shape.name, shape.first_line, linetable.get(), st.empty_bytes);
  return OwnedRef::steal(reinterpret_cast<PyObject*>(made));
}

}  // namespace orvelle::freeze
