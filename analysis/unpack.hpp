// Results of the analyses that the pipeline takes apart.
#pragma once

#include "pyref.hpp"

namespace korvane {

// `a, b, ... = obj` with exactly `n` items: ValueError "too many values to
// unpack (expected n)" or "need more than k values to unpack".
void unpack(PyObject* obj, Ref* out, Py_ssize_t n);

// `obj`, which must be exactly a tuple or None ("Expected tuple, got ...").
void expect_tuple(PyObject* obj);

// `obj[index]` of a tuple or None, with the errors of indexing either.
Ref tuple_item(PyObject* obj, Py_ssize_t index);

}  // namespace korvane
