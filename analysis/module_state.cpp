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
