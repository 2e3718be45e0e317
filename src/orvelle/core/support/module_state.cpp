#include "module_state.hpp"

#include <cstdlib>
#include <new>

#include "owned_ref.hpp"

namespace orvelle::freeze {

namespace {

// Records of interpreters finalised in this process, newest first.  Their
// objects are never touched again, but they stay referenced from here, like
// those of the living record, rather than being dropped on the floor.
struct RetiredState {
  ModuleState record;
  RetiredState* older;
};
// Nothing reads the list: volatile keeps the optimiser from dropping it.
RetiredState* volatile retired_states = nullptr;

}  // namespace

void retire_state() noexcept {
  // Plain malloc: the interpreter's allocators are finalised by now.
  auto* retired = static_cast<RetiredState*>(std::malloc(sizeof(RetiredState)));
  if (retired != nullptr) {
    new (retired) RetiredState{state(), retired_states};
    retired_states = retired;
  }
  state() = ModuleState{};
}

namespace {

PyObject* make_constant_string(const char* text, bool is_identifier) noexcept {
  OwnedRef value = OwnedRef::steal(is_identifier ? PyUnicode_InternFromString(text)
                                                 : PyUnicode_FromString(text));
  if (value && PyObject_Hash(value.get()) == -1) {
    return nullptr;
  }
  return value.release();
}

}  // namespace

int init_constants() noexcept {
  ModuleState& st = state();
  if (st.constants_ready) {
    return 0;
  }
  // Each object is stored as soon as it exists, so a failure half-way leaves
  // nothing to release and a retry only makes what is still missing.
  if (st.empty_tuple == nullptr && (st.empty_tuple = PyTuple_New(0)) == nullptr) {
    return -1;
  }
  if (st.empty_bytes == nullptr && (st.empty_bytes = PyBytes_FromStringAndSize("", 0)) == nullptr) {
    return -1;
  }
  if (st.empty_str == nullptr && (st.empty_str = PyUnicode_FromStringAndSize("", 0)) == nullptr) {
    return -1;
  }
#define ORVELLE_FREEZE_MAKE(field, text, is_identifier)                        \
  if (st.str.field == nullptr &&                                               \
      (st.str.field = make_constant_string(text, is_identifier)) == nullptr) { \
    return -1;                                                                 \
  }
  ORVELLE_FREEZE_STRINGS(ORVELLE_FREEZE_MAKE)
#undef ORVELLE_FREEZE_MAKE
  if (st.int_0 == nullptr && (st.int_0 = PyLong_FromLong(0)) == nullptr) {
    return -1;
  }
  if (st.int_9 == nullptr && (st.int_9 = PyLong_FromLong(9)) == nullptr) {
    return -1;
  }
  if (st.int_34 == nullptr && (st.int_34 = PyLong_FromLong(34)) == nullptr) {
    return -1;
  }
  st.constants_ready = true;
  return 0;
}

int init_constant_tuples() noexcept {
  ModuleState& st = state();
  if (st.tuples_ready) {
    return 0;
  }
  const ConstantStrings& s = st.str;
  if (st.version_gate == nullptr &&
      (st.version_gate = PyTuple_Pack(3, st.int_9, st.int_34, st.int_0)) == nullptr) {
    return -1;
  }
  if (st.version_fallback == nullptr &&
      (st.version_fallback = PyTuple_Pack(3, st.int_0, st.int_0, st.int_0)) == nullptr) {
    return -1;
  }
  if (st.pdk_import_args == nullptr &&
      (st.pdk_import_args = PyTuple_Pack(2, s.orvelle_core_pdk, s.get_pdk)) == nullptr) {
    return -1;
  }
  if (st.log_import_args == nullptr &&
      (st.log_import_args = PyTuple_Pack(2, s.orvelle_logger, s.get_logger)) == nullptr) {
    return -1;
  }
  if (st.kwnames_on_multi_connect == nullptr &&
      (st.kwnames_on_multi_connect = PyTuple_Pack(1, s.on_multi_connect)) == nullptr) {
    return -1;
  }
  if (st.kwnames_sep == nullptr && (st.kwnames_sep = PyTuple_Pack(1, s.sep)) == nullptr) {
    return -1;
  }
  st.tuples_ready = true;
  return 0;
}

}  // namespace orvelle::freeze
