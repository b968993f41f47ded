/*
 * Keeps the Python objects that the native code shares as plain globals and resolves module-level
 * names on demand. Names are interned before the constants, because the keyword tuples are built
 * from them. Both give up their references to raw pointers, so they outlive a failed exec step,
 * while lookups depend on the module and builtins that step has set.
 */
#include "module_state.hpp"

#include <initializer_list>

#include "defaults.hpp"
#include "pycall.hpp"

namespace korvane {

Names names;
Constants constants;

ModuleObjects module_objects;

PyTypeObject* ndarray_type() noexcept { return module_objects.ndarray; }

PyObject* builtin_print() noexcept { return module_objects.print; }
PyObject* module_dict() noexcept { return module_objects.module ? PyModule_GetDict(module_objects.module) : nullptr; }

namespace {

void create_names() {
#define KORVANE_INTERN_NAME(ident, text) \
  if (!names.ident) names.ident = ok(PyUnicode_InternFromString(text)).release();
  KORVANE_NAMES(KORVANE_INTERN_NAME)
#undef KORVANE_INTERN_NAME
}

PyObject* make_tuple(std::initializer_list<PyObject*> items) {
  Ref tuple = ok(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals a reference, so each item gets a new one and the caller keeps its own.
  for (PyObject* item : items) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(item));
  return tuple.release();
}

void create_constants() {
  Constants& c = constants;
  // zero_pair is assigned last, so a non-null value means that the whole set was made.
  if (c.zero_pair) return;
  Ref zero = new_float(0.0);
  Ref tukey = ok(PyUnicode_InternFromString(defaults::window_name));
  Ref quarter = new_float(defaults::window_parameter);
  c.float_1 = new_float(1.0).release();
  c.float_10 = new_float(10.0).release();
  c.int_1 = new_int(1).release();
  c.int_16 = new_int(16).release();
  c.default_window = make_tuple({tukey.get(), quarter.get()});
  c.kw_dtype = make_tuple({names.dtype});
  c.kw_axis = make_tuple({names.axis});
  c.kw_spectrogram = make_tuple({names.window, names.nperseg, names.noverlap, names.nfft});
  c.kw_n = make_tuple({names.n});
  c.kw_all = make_tuple({names.all_});
  c.int_2 = new_int(2).release();
  Ref one = new_int(1), minus_one = new_int(-1);
  // With nfft 8 the bins are 0 to 4 and this slice picks 1 to 3; with nfft 7 they are 0 to 3, and
  // the open-ended one picks 1 to 3.
  Ref even = ok(PySlice_New(one.get(), minus_one.get(), nullptr));
  Ref odd = ok(PySlice_New(one.get(), nullptr, nullptr));
  c.inner_bins = make_tuple({Py_Ellipsis, even.get()});
  c.inner_bins_odd = make_tuple({Py_Ellipsis, odd.get()});
  c.zero_pair = make_tuple({zero.get(), zero.get()});
}

}  // namespace

void create_names_and_constants() {
  create_names();
  create_constants();
}

Ref global(PyObject* name) {
  if (PyObject* dict = module_dict()) {
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value) return Ref::borrow(value);
    // A missing key returns null without an exception; only a failed lookup sets one.
    if (PyErr_Occurred()) throw PyError{};
  }
  if (module_objects.builtins) {
    PyObject* value = PyObject_GetAttr(module_objects.builtins, name);
    if (value) return Ref::steal(value);
    clear_expected({PyExc_AttributeError});
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw PyError{};
}

}  // namespace korvane
