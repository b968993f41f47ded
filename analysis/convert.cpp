#include "convert.hpp"

#include <climits>

namespace korvane {

namespace {

// The integer behind `obj`: itself when it is an int, else what its
// `__int__` returns, which must be an int as well.
Ref integer_of(PyObject* obj) {
  if (PyLong_Check(obj)) return Ref::borrow(obj);
  PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  if (!nb || !nb->nb_int) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    throw PyError{};
  }
  Ref result = ok(nb->nb_int(obj));
  if (PyLong_CheckExact(result.get())) return result;
  if (PyLong_Check(result.get())) {
    // Same leniency as the interpreter's own int(): a subclass is accepted
    // with a deprecation warning.
    ok_status(PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                               "__int__ returned non-int (type %.200s).  The ability to return an "
                               "instance of a strict subclass of int is deprecated, and may be "
                               "removed in a future version of Python.",
                               Py_TYPE(result.get())->tp_name));
    return result;
  }
  PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
               Py_TYPE(result.get())->tp_name);
  throw PyError{};
}

long as_long(PyObject* obj) {
  Ref value = integer_of(obj);
  long v = PyLong_AsLong(value.get());
  if (v == -1 && PyErr_Occurred()) throw PyError{};
  return v;
}

}  // namespace

double as_double(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) throw PyError{};
  return v;
}

int32_t as_int32(PyObject* obj) {
  long v = as_long(obj);
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    throw PyError{};
  }
  return static_cast<int32_t>(v);
}

int64_t as_int64(PyObject* obj) {
  static_assert(sizeof(long) == sizeof(int64_t), "LP64 platform expected");
  return as_long(obj);
}

bool as_flag(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False || obj == Py_None) return false;
  return ok_status(PyObject_IsTrue(obj)) != 0;
}

}  // namespace korvane
