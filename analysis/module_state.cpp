#include "module_state.hpp"

namespace korvane {

Names names;
Constants constants;

namespace state {
// Set by the exec step; see module.cpp.
PyObject* module = nullptr;
PyObject* builtins = nullptr;
PyObject* print = nullptr;
PyTypeObject* ndarray = nullptr;
}  // namespace state

PyTypeObject* ndarray_type() noexcept { return state::ndarray; }

namespace {
PyObject* original_numpy = nullptr;
PyObject* original_float64 = nullptr;
PyObject* original_functions = nullptr;  // dict: name -> function at import
}  // namespace

void record_numpy_originals(PyObject* np, PyObject* float64) {
  Ref functions = ok(PyDict_New());
  for (PyObject* name : {names.abs, names.sum, names.asarray, names.split, names.array,
                         names.mean, names.std, names.concatenate, names.median, names.arange}) {
    Ref function = ok(PyObject_GetAttr(np, name));
    ok_status(PyDict_SetItem(functions.get(), name, function.get()));
  }
  Py_XSETREF(original_functions, functions.release());
  Py_XSETREF(original_numpy, Py_NewRef(np));
  Py_XSETREF(original_float64, Py_NewRef(float64));
}

bool numpy_pristine(PyObject* np, PyObject* dtype, std::initializer_list<PyObject*> functions) {
  if (np != original_numpy || (dtype && dtype != original_float64)) return false;
  for (PyObject* name : functions) {
    PyObject* original = PyDict_GetItemWithError(original_functions, name);
    if (!original) {
      if (PyErr_Occurred()) throw PyError{};
      return false;
    }
    PyObject* current = PyObject_GetAttr(np, name);
    if (!current) throw PyError{};
    Py_DECREF(current);
    if (current != original) return false;
  }
  return true;
}
PyObject* builtin_print() noexcept { return state::print; }
PyObject* module_dict() noexcept { return state::module ? PyModule_GetDict(state::module) : nullptr; }

Ref global(PyObject* name) {
  if (PyObject* dict = module_dict()) {
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value) return Ref::borrow(value);
    if (PyErr_Occurred()) throw PyError{};
  }
  if (state::builtins) {
    PyObject* value = PyObject_GetAttr(state::builtins, name);
    if (value) return Ref::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw PyError{};
}

}  // namespace korvane
