// Import of the extension module: multi-phase initialisation with a create
// step that hands out the one module object of the process and an exec step
// that binds numpy, scipy.signal, DTYPE and the functions.
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL korvane_ARRAY_API
#include <numpy/arrayobject.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "module_functions.hpp"
#include "module_state.hpp"
#include "pycall.hpp"
#include "traceback.hpp"
#include "type_layout.hpp"

namespace korvane {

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
  module_objects.module = nullptr;
  module_objects.builtins = nullptr;
  module_objects.print = nullptr;
  module_objects.ndarray = nullptr;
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
  if (module_objects.module) return Py_NewRef(module_objects.module);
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
// A module without `__spec__`, or whose `__spec__` lacks the flag, is not
// initialising.
Ref import_numpy() {
  if (PyObject* loaded = PyImport_GetModule(names.numpy)) {
    Ref module = Ref::steal(loaded);
    bool initializing = false;
    if (Ref found = Ref::steal(PyObject_GetAttrString(loaded, "__spec__"))) {
      if (Ref flag = Ref::steal(PyObject_GetAttrString(found.get(), "_initializing"))) {
        initializing = truth(flag.get());
      } else {
        clear_expected({PyExc_AttributeError});
      }
    } else {
      clear_expected({PyExc_AttributeError});
    }
    if (!initializing) return module;
  } else if (PyErr_Occurred()) {
    throw PyError{};
  }
  return ok(PyImport_ImportModuleLevelObject(names.numpy, module_dict(), nullptr, nullptr, 0));
}

Ref import_scipy_signal() {
  Ref fromlist = ok(PyTuple_Pack(1, names.signal));
  Ref scipy = ok(PyImport_ImportModuleLevelObject(names.scipy, module_dict(), nullptr,
                                                  fromlist.get(), 0));
  PyObject* value = PyObject_GetAttr(scipy.get(), names.signal);
  if (value) return Ref::steal(value);
  clear_expected({PyExc_AttributeError});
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
  module_objects.module = Py_NewRef(module);
  Ref builtins = ok(PyImport_ImportModule("builtins"));
  ok_status(PyObject_SetAttrString(module, "__builtins__", builtins.get()));
  module_objects.builtins = builtins.release();
  warn_on_version_mismatch();
}

void exec_steps(PyObject* module) {
  Ref key = ok(PyUnicode_InternFromString("libkorvane"));
  PyObject* modules = PyImport_GetModuleDict();
  if (!ok_status(PyDict_Contains(modules, key.get()))) {
    ok_status(PyDict_SetItem(modules, key.get(), module));
  }
  module_objects.print = global(names.print).release();
  global(names.ImportError);

  Ref ndarray = check_type_layouts();
  module_objects.ndarray = reinterpret_cast<PyTypeObject*>(ndarray.release());

  set_global(names.np, import_numpy().get());
  set_global(names.signal, import_scipy_signal().get());
  import_numpy_c_api();
  Ref np = global(names.np);
  Ref float64 = getattr(np.get(), names.float64);
  set_global(names.DTYPE, float64.get());

  for (const FunctionDef* def : module_functions) {
    if (def->record_bindings) def->record_bindings();
    Ref function = new_function(*def);
    ok_status(PyObject_SetAttrString(module, def->sig.name, function.get()));
  }
  Ref test = ok(PyDict_New());
  set_global(names.test_, test.get());
}

void forget_module() noexcept {
  Py_CLEAR(module_objects.module);
  Py_CLEAR(module_objects.builtins);
  Py_CLEAR(module_objects.print);
  PyObject* ndarray = reinterpret_cast<PyObject*>(module_objects.ndarray);
  module_objects.ndarray = nullptr;
  Py_XDECREF(ndarray);
}

int module_exec(PyObject* module) {
  if (module_objects.module) {
    if (module_objects.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'libkorvane' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  bool have_names = false;
  try {
    exec_prologue(module);
    create_names_and_constants();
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
