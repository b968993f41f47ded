/*
 * Builds the Python callables that wrap native functions and runs them when Python calls them.
 * init_function_type must succeed before new_function, which allocates from the shared type
 * pointer. Each object keeps a pointer to its FunctionDef. On a call, function_vectorcall binds
 * the arguments through that definition's signature, runs its body and turns C++ exceptions into
 * Python ones. The remaining functions serve garbage collection and attribute access.
 */
#include "function_object.hpp"

#include <structmember.h>

#include <new>

#include "traceback.hpp"

namespace korvane {

namespace {

struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Not owned: the definition must outlive every function object made from it.
  const FunctionDef* def;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;
  // Stays null until the generic `__dict__` getter or setter, or an attribute store, fills it.
  PyObject* dict;
};

PyTypeObject* function_type = nullptr;

Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  const FunctionDef& def = *as_function(self)->def;
  try {
    Ref result;
    {
      // The inner scope destroys the bound arguments before the result is handed over, while the
      // handlers below still apply.
      BoundArgs bound;
      bind(def.sig, args, PyVectorcall_NARGS(nargsf), kwnames, bound);
      result = def.body(bound);
    }
    return result.release();
  } catch (const PyError&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  }
  // The PyError handler is empty because the Python exception should already be set; this covers
  // the case where it is not, since returning null without one breaks the call protocol.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  // Longer names are cut, not overrun: 127 characters fit, 11 go to the prefix, leaving 116 for
  // the name.
  char funcname[128];
  PyOS_snprintf(funcname, sizeof funcname, "libkorvane.%s", def.sig.name);
  add_traceback(funcname, def.filename, def.line);
  return nullptr;
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Function* f = as_function(self);
  // Instances of a heap type own a reference to it, so the collector must see that edge too.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->dict);
  return 0;
}

int function_clear(PyObject* self) {
  Function* f = as_function(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->dict);
  return 0;
}

void function_dealloc(PyObject* self) {
  // Read first, because tp_free releases the memory holding it; the type's own reference is
  // dropped last. Untracking comes before clearing so the collector never visits a half-cleared
  // object.
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Setter for the str-valued attributes __name__ and __qualname__.
int set_str(PyObject** slot, PyObject* value, const char* attr) {
  // A null value means `del`, which is refused like any non-string.
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attr);
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(*slot, value);
  return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
  return set_str(&as_function(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_str(&as_function(self)->qualname, value, "__qualname__");
}

PyObject* get_defaults(PyObject* self, void*) { return Py_NewRef(as_function(self)->defaults); }
int set_defaults(PyObject* self, PyObject* value, void*) {
  // Deletion stores None, so the slot is not left null for the getter. Calls bind from def.sig, so
  // a new tuple changes what the attribute reports, not how arguments are filled.
  if (!value) value = Py_None;
  if (value != Py_None && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(as_function(self)->defaults, value);
  return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec takes the two offset entries as the type's vectorcall and dict offsets.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "libkorvane.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

}  // namespace

int init_function_type() {
  // Repeated calls keep the first type; after a failure the pointer is still null, so a later call
  // tries again.
  if (function_type) return 0;
  function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
  return function_type ? 0 : -1;
}

Ref new_function(const FunctionDef& def) {
  Ref name = ok(PyUnicode_InternFromString(def.sig.name));
  Ref module = ok(PyUnicode_InternFromString("libkorvane"));
  Ref defaults = Ref::borrow(Py_None);
  // With 1 required of 3 parameters a tuple is built; with 3 of 3 `__defaults__` stays None.
  if (def.sig.required < def.sig.count) defaults = defaults_tuple(def.sig);
  Function* f = PyObject_GC_New(Function, function_type);
  if (!f) throw PyError{};
  f->vectorcall = function_vectorcall;
  f->def = &def;
  f->name = Py_NewRef(name.get());
  f->qualname = name.release();
  f->module = module.release();
  f->doc = Py_NewRef(Py_None);
  f->defaults = defaults.release();
  // PyObject_GC_New leaves these fields uninitialised, so each is set before tracking lets the
  // collector traverse them.
  f->dict = nullptr;
  PyObject_GC_Track(f);
  return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace korvane
