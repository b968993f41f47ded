// The native paths compute what a NumPy or SciPy call would, without making
// the call. Those calls look their functions up by name as they run (the
// module's `np`, `DTYPE` and `signal`, numpy's functions, SciPy's helpers),
// so a native path may stand in for them only while every name they would
// look up is bound to what it was at import. Otherwise the calls are made,
// and whatever is bound then is what runs. A BindingGuard is that check for
// one native path: its names are recorded by the exec step and compared on
// each call.
#pragma once

#include <initializer_list>
#include <vector>

#include "pyref.hpp"

namespace korvane {

// What a recorded name must be bound to at import for a native path to
// stand in for it. A function that the native path does not call but
// reproduces must be the library's own: what was bound before the import
// (a callable object, a function of other code) is what the calls would run.
enum class Bound {
  Anything,       // a module, a type, or what the native path calls itself
  NumpyFunction,  // NumPy's own: a ufunc, an array-function dispatcher, a builtin
  ScipyFunction,  // a Python function of SciPy's code
};

class BindingGuard {
 public:
  // Records what `name` is bound to in the namespace `dict` and returns it
  // (borrowed; kept alive by the guard). Returns nullptr, and leaves the
  // guard closed for good, when `dict` is NULL, does not bind the name, or
  // binds it to something other than `bound` asks for. Throws PyError when
  // the lookup itself fails.
  PyObject* record(PyObject* dict, const char* name, Bound bound = Bound::Anything);

  // Whether something was recorded, nothing was missing, and every name is
  // still bound to the object recorded for it. A name that is no longer
  // bound is an answer (false); a failing lookup throws PyError.
  bool holds() const;

 private:
  struct Binding {
    PyObject* dict;
    PyObject* name;
    PyObject* value;
  };
  std::vector<Binding> bindings_;
  bool missing_ = false;
};

// The namespace of a module (borrowed), or NULL for anything else.
PyObject* namespace_of(PyObject* module) noexcept;

// The guard of a native path that stands in for calls of numpy's
// `functions` through the module's `np`, and reads the module's `DTYPE`
// when `reads_dtype`.
BindingGuard numpy_guard(std::initializer_list<const char*> functions, bool reads_dtype);

}  // namespace korvane
