// Import of the extension module: multi-phase initialisation with a create
// step that hands out the one module object of the process and an exec step
// that binds numpy, scipy.signal, DTYPE and the functions.
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL korvane_ARRAY_API
#include <numpy/arrayobject.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "defaults.hpp"
#include "functions.hpp"
#include "module_state.hpp"
#include "power_matrix.hpp"
#include "pycall.hpp"
#include "traceback.hpp"
#include "type_layout.hpp"

namespace korvane {

namespace state {
extern PyObject* module;
extern PyObject* builtins;
extern PyObject* print;
extern PyTypeObject* ndarray;
}  // namespace state

namespace {

constexpr int kCompiledMajor = PY_MAJOR_VERSION;
constexpr int kCompiledMinor = PY_MINOR_VERSION;

// The interpreter the module was first created in. An interpreter started
// after that one was finalized may reuse its ID, so finalization is tracked
// separately and refuses the module there as well.
bool interpreter_recorded = false;
int64_t interpreter_id = -1;
bool interpreter_finalized = false;

void on_interpreter_exit() {
  interpreter_finalized = true;
  // The objects died with their interpreter; forget them without touching them.
  state::module = nullptr;
  state::builtins = nullptr;
  state::print = nullptr;
  state::ndarray = nullptr;
}

bool check_interpreter() {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return false;
  if (!interpreter_recorded) {
    interpreter_recorded = true;
    interpreter_id = id;
    Py_AtExit(on_interpreter_exit);
    return true;
  }
  if (interpreter_finalized || id != interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return false;
  }
  return true;
}

// Copies one attribute of the import spec into the new module's namespace;
// a spec without it leaves the name out.
bool copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to,
                    bool allow_none) {
  PyObject* value = PyObject_GetAttrString(spec, from);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  int rc = 0;
  if (allow_none || value != Py_None) rc = PyDict_SetItemString(dict, to, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
  if (!check_interpreter()) return nullptr;
  if (state::module) return Py_NewRef(state::module);
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (!name) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module);
  if (!copy_spec_attr(spec, dict, "loader", "__loader__", true) ||
      !copy_spec_attr(spec, dict, "origin", "__file__", true) ||
      !copy_spec_attr(spec, dict, "parent", "__package__", true) ||
      !copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

void create_names() {
#define KORVANE_INTERN_NAME(ident, text) \
  if (!names.ident) names.ident = ok(PyUnicode_InternFromString(text)).release();
  KORVANE_NAMES(KORVANE_INTERN_NAME)
#undef KORVANE_INTERN_NAME
}

PyObject* make_tuple(std::initializer_list<PyObject*> items) {
  Ref tuple = ok(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* item : items) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(item));
  return tuple.release();
}

void create_constants() {
  Constants& c = constants;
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
  Ref even = ok(PySlice_New(one.get(), minus_one.get(), nullptr));
  Ref odd = ok(PySlice_New(one.get(), nullptr, nullptr));
  c.inner_bins = make_tuple({Py_Ellipsis, even.get()});
  c.inner_bins_odd = make_tuple({Py_Ellipsis, odd.get()});
  c.zero_pair = make_tuple({zero.get(), zero.get()});
}

void warn_on_version_mismatch() {
  const char* version = Py_GetVersion();
  int major = 0, minor = 0;
  if (std::sscanf(version, "%d.%d", &major, &minor) != 2) return;
  if (major == kCompiledMajor && minor == kCompiledMinor) return;
  ok_status(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime "
                             "version %d.%d",
                             kCompiledMajor, kCompiledMinor, "libkorvane", "does not match", major,
                             minor));
}

// numpy as bound to `np`: the loaded module unless it is still initialising.
Ref import_numpy() {
  if (PyObject* loaded = PyImport_GetModule(names.numpy)) {
    Ref module = Ref::steal(loaded);
    Ref spec = Ref::steal(PyObject_GetAttrString(loaded, "__spec__"));
    bool initializing = false;
    if (spec) {
      Ref flag = Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing"));
      if (flag) initializing = truth(flag.get());
    }
    PyErr_Clear();
    if (!initializing) return module;
  } else if (PyErr_Occurred()) {
    throw PyError{};
  }
  return ok(PyImport_ImportModuleLevelObject(names.numpy, module_dict(), nullptr, nullptr, 0));
}

Ref import_scipy_signal() {
  Ref fromlist = ok(make_tuple({names.signal}));
  Ref scipy = ok(PyImport_ImportModuleLevelObject(names.scipy, module_dict(), nullptr,
                                                  fromlist.get(), 0));
  PyObject* value = PyObject_GetAttr(scipy.get(), names.signal);
  if (value) return Ref::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
  PyErr_Clear();
  Ref full = ok(PyUnicode_FromFormat("%U.%U", names.scipy, names.signal));
  if (PyObject* loaded = PyImport_GetModule(full.get())) return Ref::steal(loaded);
  if (PyErr_Occurred()) throw PyError{};
  PyErr_Format(PyExc_ImportError, "cannot import name %S", names.signal);
  throw PyError{};
}

// NumPy's C API import, with any Exception turned into the ImportError that
// names the failing module and keeps the original as its context.
void import_numpy_c_api() {
  if (_import_array() >= 0) return;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyError{};
  PyObject* original = PyErr_GetRaisedException();
  PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
  PyObject* replacement = PyErr_GetRaisedException();
  PyException_SetContext(replacement, original);
  PyErr_SetRaisedException(replacement);
  throw PyError{};
}

void set_global(PyObject* name, PyObject* value) {
  ok_status(PyDict_SetItem(module_dict(), name, value));
}

// Steps 2 and 3 of the exec: nothing interned exists yet.
void exec_prologue(PyObject* module) {
  state::module = Py_NewRef(module);
  Ref builtins = ok(PyImport_ImportModule("builtins"));
  ok_status(PyObject_SetAttrString(module, "__builtins__", builtins.get()));
  state::builtins = builtins.release();
  warn_on_version_mismatch();
}

void exec_steps(PyObject* module) {
  Ref key = ok(PyUnicode_InternFromString("libkorvane"));
  PyObject* modules = PyImport_GetModuleDict();
  if (!ok_status(PyDict_Contains(modules, key.get()))) {
    ok_status(PyDict_SetItem(modules, key.get(), module));
  }
  state::print = global(names.print).release();
  global(names.ImportError);

  Ref ndarray = check_type_layouts();
  state::ndarray = reinterpret_cast<PyTypeObject*>(ndarray.release());

  set_global(names.np, import_numpy().get());
  set_global(names.signal, import_scipy_signal().get());
  import_numpy_c_api();
  Ref np = global(names.np);
  Ref float64 = getattr(np.get(), names.float64);
  set_global(names.DTYPE, float64.get());
  record_numpy_originals(np.get(), float64.get());
  record_signal_originals(global(names.signal).get(), np.get());

  for (const FunctionDef* def :
       {&silence_detection_def, &above_db_threshold_stats_def,
        &spatial_coefficient_of_variation_def, &median_fluctuation_strength2_def,
        &detect_signal_def}) {
    Ref function = new_function(*def);
    ok_status(PyObject_SetAttrString(module, def->sig.name, function.get()));
  }
  Ref test = ok(PyDict_New());
  set_global(names.test_, test.get());
}

void forget_module() noexcept {
  Py_CLEAR(state::module);
  Py_CLEAR(state::builtins);
  Py_CLEAR(state::print);
  PyObject* ndarray = reinterpret_cast<PyObject*>(state::ndarray);
  state::ndarray = nullptr;
  Py_XDECREF(ndarray);
}

int module_exec(PyObject* module) {
  if (state::module) {
    if (state::module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'libkorvane' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  bool have_names = false;
  try {
    exec_prologue(module);
    create_names();
    create_constants();
    if (init_function_type() < 0) throw PyError{};
    have_names = true;
    exec_steps(module);
    return 0;
  } catch (const PyError&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  if (have_names && PyErr_Occurred()) add_traceback("init libkorvane", "module.cpp", 1);
  forget_module();
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init libkorvane");
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "libkorvane",
    nullptr,  // no docstring
    0,        // no per-module state: the process holds one module object
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace korvane

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_libkorvane() {
  return PyModuleDef_Init(&korvane::module_def);
}
