#include "binding_guard.hpp"

#include "module_state.hpp"

namespace korvane {

namespace {

// What a guard records is referenced for the life of the process, as the
// module object is: never released, because static destructors may run
// after the interpreter is gone.
PyObject* keep_for_process(Ref ref) noexcept { return ref.release(); }

// Whether `value` is of exactly the type `<module_name>.<type_name>`. A
// NumPy without that module or type has no such functions: false.
bool of_numpy_type(PyObject* value, const char* module_name, const char* type_name) {
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  if (!module) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PyError{};
    PyErr_Clear();
    return false;
  }
  Ref type = Ref::steal(PyObject_GetAttrString(module.get(), type_name));
  if (!type) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    return false;
  }
  return PyType_Check(type.get()) && Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(type.get());
}

// numpy.ufunc is public; the dispatcher type is only in the core module
// (which does not name ufunc).
bool is_numpy_function(PyObject* value) {
  return PyCFunction_Check(value) || of_numpy_type(value, "numpy", "ufunc") ||
         of_numpy_type(value, "numpy._core._multiarray_umath", "_ArrayFunctionDispatcher");
}

// A plain Python function whose code lives in a module of the scipy package.
bool is_scipy_function(PyObject* value) {
  if (!PyFunction_Check(value)) return false;
  PyObject* module = PyDict_GetItemString(PyFunction_GetGlobals(value), "__name__");  // borrowed
  if (!module || !PyUnicode_Check(module)) return false;
  Ref prefix = ok(PyUnicode_FromString("scipy."));
  const Py_ssize_t starts = PyUnicode_Tailmatch(module, prefix.get(), 0, PY_SSIZE_T_MAX, -1);
  if (starts < 0) throw PyError{};
  return starts == 1;
}

bool is_bound_as(PyObject* value, Bound bound) {
  switch (bound) {
    case Bound::NumpyFunction:
      return is_numpy_function(value);
    case Bound::ScipyFunction:
      return is_scipy_function(value);
    case Bound::Anything:
      break;
  }
  return true;
}

}  // namespace

PyObject* BindingGuard::record(PyObject* dict, const char* name, Bound bound) {
  if (!dict) {
    missing_ = true;
    return nullptr;
  }
  Ref key = ok(PyUnicode_InternFromString(name));
  PyObject* value = PyDict_GetItemWithError(dict, key.get());  // borrowed
  if (!value) {
    if (PyErr_Occurred()) throw PyError{};
    missing_ = true;
    return nullptr;
  }
  if (!is_bound_as(value, bound)) {
    missing_ = true;
    return nullptr;
  }
  bindings_.push_back({keep_for_process(Ref::borrow(dict)), keep_for_process(std::move(key)),
                       keep_for_process(Ref::borrow(value))});
  return value;
}

bool BindingGuard::holds() const {
  if (missing_ || bindings_.empty()) return false;
  for (const Binding& b : bindings_) {
    PyObject* current = PyDict_GetItemWithError(b.dict, b.name);  // borrowed
    if (current != b.value) {
      if (!current && PyErr_Occurred()) throw PyError{};
      return false;
    }
  }
  return true;
}

PyObject* namespace_of(PyObject* module) noexcept {
  return module && PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
}

BindingGuard numpy_guard(std::initializer_list<const char*> functions, bool reads_dtype) {
  BindingGuard guard;
  PyObject* np = guard.record(module_dict(), "np");
  if (reads_dtype) guard.record(module_dict(), "DTYPE");
  PyObject* numpy = namespace_of(np);
  for (const char* function : functions) guard.record(numpy, function, Bound::NumpyFunction);
  return guard;
}

}  // namespace korvane
