// Thin throwing wrappers over the call and attribute protocols, so that the
// analysis bodies read as the sequence of operations they perform.
#pragma once

#include <initializer_list>

#include "pyref.hpp"

namespace korvane {

inline Ref getattr(PyObject* obj, PyObject* name) { return ok(PyObject_GetAttr(obj, name)); }

// Calls `callable` with positional arguments followed by the values of the
// keywords named in `kwnames` (a tuple of str, or NULL).
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr) {
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  const size_t npos = args.size() - static_cast<size_t>(nkw);
  return ok(PyObject_Vectorcall(callable, args.begin(), npos, kwnames));
}

// `obj.name(*args)`.
inline Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {}) {
  Ref method = getattr(obj, name);
  return call(method.get(), args);
}

inline Ref new_float(double v) { return ok(PyFloat_FromDouble(v)); }
inline Ref new_int(long long v) { return ok(PyLong_FromLongLong(v)); }
inline Ref new_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

inline bool truth(PyObject* obj) { return ok_status(PyObject_IsTrue(obj)) != 0; }

}  // namespace korvane
