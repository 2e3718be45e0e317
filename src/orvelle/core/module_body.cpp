// The module body, one function per statement of the rendering's top
// level, in its order.
#include "module_body.hpp"

#include <Python.h>

#include <array>

#include "published.hpp"
#include "steps.hpp"
#include "support/imports.hpp"
#include "support/lookup.hpp"
#include "support/module_state.hpp"
#include "support/owned_ref.hpp"

namespace orvelle::freeze {
namespace {

// name = value in the module's namespace, its functions' globals.
int bind_global(PyObject* name, PyObject* value) noexcept {
  return PyDict_SetItem(state().ns, name, value);
}

// from typing import TYPE_CHECKING, Any
int import_typing_names() noexcept {
  const ConstantStrings& s = state().str;
  PyObject* const names[] = {s.TYPE_CHECKING, s.Any};
  std::array<OwnedRef, 2> values;
  if (import_names(s.typing, names, values) < 0 ||
      bind_global(s.TYPE_CHECKING, values[0].get()) < 0 ||
      bind_global(s.Any, values[1].get()) < 0) {
    return fail_status(ModuleLine::import_typing);
  }
  return 0;
}

// if TYPE_CHECKING: 1, 0, or -1 on failure.
int type_checking() noexcept {
  OwnedRef type_checking = lookup_global(state().str.TYPE_CHECKING);
  int truth = type_checking ? PyObject_IsTrue(type_checking.get()) : -1;
  return truth < 0 ? fail_status(ModuleLine::type_checking) : truth;
}

// from `module` import `name` [as `bound_name`], bound as a global.
int import_global(PyObject* module, PyObject* name, PyObject* bound_name) noexcept {
  PyObject* const names[] = {name};
  std::array<OwnedRef, 1> values;
  if (import_names(module, names, values) < 0) {
    return -1;
  }
  return bind_global(bound_name, values[0].get());
}

// import sax
// from orvelle.core.pdk import get_pdk
// from orvelle.logger import get_logger as log
int bind_globals_eagerly() noexcept {
  const ConstantStrings& s = state().str;
  OwnedRef sax = import_module(s.sax);
  if (!sax || bind_global(s.sax, sax.get()) < 0) {
    return fail_status(ModuleLine::import_sax);
  }
  if (import_global(s.orvelle_core_pdk, s.get_pdk, s.get_pdk) < 0) {
    return fail_status(ModuleLine::import_get_pdk);
  }
  if (import_global(s.orvelle_logger, s.get_logger, s.log) < 0) {
    return fail_status(ModuleLine::import_log);
  }
  return 0;
}

// name = lazy_import(*args), bound as a global.
int bind_lazy_global(PyObject* name, PyObject* args) noexcept {
  OwnedRef lazy_import = lookup_global(state().str.lazy_import);
  if (!lazy_import) {
    return -1;
  }
  OwnedRef proxy = OwnedRef::steal(PyObject_Call(lazy_import.get(), args, nullptr));
  return proxy ? bind_global(name, proxy.get()) : -1;
}

// from orvelle.core.lazy import lazy_import
// sax = lazy_import("sax")
// get_pdk = lazy_import("orvelle.core.pdk", "get_pdk")
// log = lazy_import("orvelle.logger", "get_logger")
int bind_globals_lazily() noexcept {
  ModuleState& st = state();
  const ConstantStrings& s = st.str;
  if (import_global(s.orvelle_core_lazy, s.lazy_import, s.lazy_import) < 0) {
    return fail_status(ModuleLine::import_lazy_import);
  }
  OwnedRef lazy_import = lookup_global(s.lazy_import);
  OwnedRef sax =
      lazy_import ? OwnedRef::steal(PyObject_CallOneArg(lazy_import.get(), s.sax)) : OwnedRef();
  if (!sax || bind_global(s.sax, sax.get()) < 0) {
    return fail_status(ModuleLine::lazy_sax);
  }
  if (bind_lazy_global(s.get_pdk, st.pdk_import_args) < 0) {
    return fail_status(ModuleLine::lazy_get_pdk);
  }
  if (bind_lazy_global(s.log, st.log_import_args) < 0) {
    return fail_status(ModuleLine::lazy_log);
  }
  return 0;
}

// def freeze(...):
// def _get_maskwright_version():
int define_functions() noexcept {
  if (publish_freeze() < 0) {
    return fail_status(ModuleLine::define_freeze);
  }
  if (publish_version() < 0) {
    return fail_status(ModuleLine::define_version);
  }
  return 0;
}

// __test__ = {}
int bind_test_dict() noexcept {
  OwnedRef test = OwnedRef::steal(PyDict_New());
  if (!test || bind_global(state().str.dunder_test, test.get()) < 0) {
    return fail_status(ModuleLine::module_start);
  }
  return 0;
}

}  // namespace

int run_module_body() noexcept {
  if (import_typing_names() < 0) {
    return -1;
  }
  int eager = type_checking();
  if (eager < 0 || (eager ? bind_globals_eagerly() : bind_globals_lazily()) < 0) {
    return -1;
  }
  return define_functions() < 0 ? -1 : bind_test_dict();
}

}  // namespace orvelle::freeze
