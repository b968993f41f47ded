// A validated, read-only view of a float64 NumPy array through the buffer
// protocol: any strides, no copy. Used for array arguments and for the typed
// array locals of the analyses, and released on every way out of a call.
#pragma once

#include "kernels/strided.hpp"
#include "pyref.hpp"

namespace korvane {

class ArrayView {
 public:
  ArrayView() noexcept = default;
  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;
  ~ArrayView() { release(); }

  // Takes a view of `obj`, already known to be an ndarray, and checks that it
  // holds native doubles in `ndim` dimensions.
  void acquire(PyObject* obj, int ndim);

  // Assignment to a typed array local: None drops the view, anything else
  // must be an ndarray and pass the checks of `acquire`. When the new value
  // fails, the view of the previous value is taken again.
  void assign(PyObject* obj, int ndim);

  void release() noexcept;

  bool held() const noexcept { return held_; }
  PyObject* object() const noexcept { return held_ ? buf_.obj : Py_None; }
  Py_ssize_t shape(int axis) const noexcept { return buf_.shape[axis]; }
  Py_ssize_t stride(int axis) const noexcept { return buf_.strides[axis]; }
  const char* data() const noexcept { return static_cast<const char*>(buf_.buf); }

  // The view as the kernels read it; valid while the view is held.
  StridedVector vector() const noexcept { return {data(), shape(0), stride(0)}; }
  StridedMatrix matrix() const noexcept {
    return {data(), shape(0), shape(1), stride(0), stride(1)};
  }

 private:
  Py_buffer buf_{};
  bool held_ = false;
};

// TypeError "Argument '...' has incorrect type (expected ..., got ...)".
[[noreturn]] void raise_argument_type(const char* param, PyTypeObject* expected, PyObject* given);

}  // namespace korvane
