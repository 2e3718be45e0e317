// A strong reference to a Python object, released when it goes out of scope.
//
// Move-only, so ownership is visible in the type: a function that returns an
// OwnedRef hands over a new reference, a plain PyObject* parameter is
// borrowed.  An empty OwnedRef returned from a fallible step always means a
// Python exception is set.
#pragma once

#include <Python.h>

#include <utility>

namespace orvelle::freeze {

class OwnedRef {
 public:
  OwnedRef() noexcept = default;
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    reset(std::exchange(other.ptr_, nullptr));
    return *this;
  }
  ~OwnedRef() { Py_XDECREF(ptr_); }

  // Takes over a reference the caller owns (the result of a C API call).
  [[nodiscard]] static OwnedRef steal(PyObject* ptr) noexcept { return OwnedRef(ptr); }
  // Takes a new reference to an object the caller only borrows.
  [[nodiscard]] static OwnedRef borrow(PyObject* ptr) noexcept {
    Py_XINCREF(ptr);
    return OwnedRef(ptr);
  }

  [[nodiscard]] PyObject* get() const noexcept { return ptr_; }
  // Hands the reference to the caller, e.g. as a function's result.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // The old object is released after the new one is stored, so a finaliser
  // it triggers never sees a dangling pointer.
  void reset(PyObject* ptr = nullptr) noexcept { Py_XSETREF(ptr_, ptr); }

 private:
  explicit OwnedRef(PyObject* ptr) noexcept : ptr_(ptr) {}
  PyObject* ptr_ = nullptr;
};

}  // namespace orvelle::freeze
