/*
 * Compares the size that the running interpreter and NumPy report for each type with the size of
 * the matching struct in the headers compiled in here. check_type_layouts passes the names one by
 * one to fetch_type, which throws at the first unfit type, so later ones are not looked at. Only
 * the ndarray reference outlives the check.
 */
#include "type_layout.hpp"

#include <numpy/ndarrayobject.h>
#include <numpy/ufuncobject.h>

#include "pycall.hpp"

namespace korvane {

namespace {

// Applies only to a type larger than its struct; a smaller one throws under either value, since
// compiled code could then reach past the object's end.
enum class Larger { Ignore, Warn };

// Fetches `module.name`, which must be a type of at least `expected` bytes.
Ref fetch_type(PyObject* module, const char* module_name, const char* name, size_t expected,
               Larger larger) {
  Ref obj = ok(PyObject_GetAttrString(module, name));
  if (!PyType_Check(obj.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, name);
    throw PyError{};
  }
  const Py_ssize_t size = reinterpret_cast<PyTypeObject*>(obj.get())->tp_basicsize;
  // Signed like tp_basicsize, so the comparisons mix no signs and both sizes suit %zd.
  const Py_ssize_t want = static_cast<Py_ssize_t>(expected);
  if (size < want) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd "
                 "from C header, got %zd from PyObject",
                 module_name, name, want, size);
    throw PyError{};
  }
  if (size > want && larger == Larger::Warn) {
    // With warnings turned into errors PyErr_WarnFormat returns -1 with an exception set, hence
    // the status check.
    ok_status(PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                               "%.200s.%.200s size changed, may indicate binary incompatibility. "
                               "Expected %zd from C header, got %zd from PyObject",
                               module_name, name, want, size));
  }
  return obj;
}

}  // namespace

Ref check_type_layouts() {
  Ref builtins = ok(PyImport_ImportModule("builtins"));
  fetch_type(builtins.get(), "builtins", "type", sizeof(PyHeapTypeObject), Larger::Warn);

  Ref numpy = ok(PyImport_ImportModule("numpy"));
  PyObject* np = numpy.get();
  fetch_type(np, "numpy", "dtype", sizeof(PyArray_Descr), Larger::Ignore);
  fetch_type(np, "numpy", "flatiter", sizeof(PyArrayIterObject), Larger::Ignore);
  fetch_type(np, "numpy", "broadcast", sizeof(PyArrayMultiIterObject), Larger::Ignore);
  // PyArrayObject can be declared as a bare object header, depending on NumPy's API macros, so the
  // size is taken from the _fields struct.
  Ref ndarray = fetch_type(np, "numpy", "ndarray", sizeof(PyArrayObject_fields), Larger::Ignore);
  static const char* const scalar_types[] = {
      "generic", "number",   "integer",         "signedinteger", "unsignedinteger",
      "inexact", "floating", "complexfloating", "flexible",      "character",
  };
  for (const char* name : scalar_types) {
    fetch_type(np, "numpy", name, sizeof(PyObject), Larger::Warn);
  }
  fetch_type(np, "numpy", "ufunc", sizeof(PyUFuncObject), Larger::Ignore);
  return ndarray;
}

}  // namespace korvane
