#include "binding_guard.hpp"

#include "module_state.hpp"

namespace korvane {

namespace {

// What a guard records is referenced for the life of the process, as the
// module object is: never released, because static destructors may run
// after the interpreter is gone.
PyObject* keep_for_process(Ref ref) noexcept { return ref.release(); }

}  // namespace

PyObject* BindingGuard::record(PyObject* dict, const char* name) {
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
  for (const char* function : functions) guard.record(numpy, function);
  return guard;
}

}  // namespace korvane
