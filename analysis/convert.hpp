// Conversions of Python objects to the C values of the parameter kinds.
// Arguments and the items unpacked from analysis results go through the same
// functions, so their errors read alike.
#pragma once

#include <cstdint>

#include "pyref.hpp"

namespace korvane {

// Python's float conversion; an exact float is read directly.
double as_double(PyObject* obj);

// `int` or anything with `__int__` (floats truncate toward zero).
// TypeError "an integer is required" without `__int__`; OverflowError
// "value too large to convert to int" outside the 32-bit range.
int32_t as_int32(PyObject* obj);

// As `as_int32`, for 64-bit counts.
int64_t as_int64(PyObject* obj);

// True, False and None directly; anything else by its truth value.
bool as_flag(PyObject* obj);

}  // namespace korvane
