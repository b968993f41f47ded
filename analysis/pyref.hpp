// Owning handle for Python references and the error convention of the
// analysis module: a Python API call that fails leaves its exception set and
// we unwind with `PyError` to the function boundary, which returns NULL.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <utility>

namespace korvane {

// Thrown when a Python exception is pending; carries nothing itself.
struct PyError {};

class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const noexcept { return obj_; }
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  void reset() noexcept { Ref().swap(*this); }
  void swap(Ref& other) noexcept { std::swap(obj_, other.obj_); }

 private:
  explicit Ref(PyObject* o) noexcept : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Takes ownership of a new reference; throws when the call failed.
inline Ref ok(PyObject* o) {
  if (!o) throw PyError{};
  return Ref::steal(o);
}

// For C API calls that report failure with a negative status.
inline int ok_status(int rc) {
  if (rc < 0) throw PyError{};
  return rc;
}

// For a lookup or call whose failure only means "not this way": clears the
// pending exception when it is an instance of one of `expected`, and
// otherwise throws PyError with it still pending. A MemoryError always
// propagates, and so do an interrupt and an exit unless `expected` names
// BaseException: nothing that must not be lost is dropped.
inline void clear_expected(std::initializer_list<PyObject*> expected) {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError)) {
    for (PyObject* type : expected) {
      if (PyErr_ExceptionMatches(type)) {
        PyErr_Clear();
        return;
      }
    }
  }
  throw PyError{};
}

}  // namespace korvane
