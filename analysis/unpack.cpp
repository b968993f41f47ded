/*
 * Takes apart Python results with the error messages Python code would give. unpack accepts any
 * iterable, while tuple_item relies on its argument having the kind that expect_tuple lets
 * through.
 */
#include "unpack.hpp"

namespace korvane {

namespace {

[[noreturn]] void raise_too_many(Py_ssize_t expected) {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
  throw PyError{};
}

[[noreturn]] void raise_need_more(Py_ssize_t got) {
  // The precision .1 prints at most one character: 1 gives "1 value", 0 gives "0 values".
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
  throw PyError{};
}

}  // namespace

void unpack(PyObject* obj, Ref* out, Py_ssize_t n) {
  // Subclasses may define their own iteration, so they take the iterator path below. Here the size
  // is known, and a mismatch throws before out is written.
  if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
    const Py_ssize_t size = Py_SIZE(obj);
    if (size > n) raise_too_many(n);
    if (size < n) raise_need_more(size);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(PySequence_Fast_GET_ITEM(obj, i));
    return;
  }
  Ref iter = ok(PyObject_GetIter(obj));
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[i] = Ref::steal(PyIter_Next(iter.get()));
    if (!out[i]) {
      if (PyErr_Occurred()) throw PyError{};
      raise_need_more(i);
    }
  }
  // One item beyond n must be asked for to prove the end. Null means exhausted or failed, which
  // only PyErr_Occurred tells apart.
  Ref extra = Ref::steal(PyIter_Next(iter.get()));
  if (extra) raise_too_many(n);
  if (PyErr_Occurred()) throw PyError{};
}

void expect_tuple(PyObject* obj) {
  if (obj == Py_None || PyTuple_CheckExact(obj)) return;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(obj)->tp_name);
  throw PyError{};
}

Ref tuple_item(PyObject* obj, Py_ssize_t index) {
  if (obj == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    throw PyError{};
  }
  // PyTuple_GET_ITEM checks no bounds; index must not be negative.
  if (index >= PyTuple_GET_SIZE(obj)) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    throw PyError{};
  }
  return Ref::borrow(PyTuple_GET_ITEM(obj, index));
}

}  // namespace korvane
