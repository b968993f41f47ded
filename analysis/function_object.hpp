// The Python type of the module's functions (`libkorvane.function`): a
// vectorcall object that binds its arguments through its signature table,
// runs its body and adds the function's traceback entry to any exception that
// leaves it. `FunctionDef` is what each function is made from.
#pragma once

#include "binder.hpp"

namespace korvane {

struct FunctionDef {
  Signature sig;
  Ref (*body)(const BoundArgs&);
  const char* filename;  // shown in traceback entries
  int line;
  // Records the names the function's native path relies on (its
  // BindingGuard); the exec step calls it before creating the function.
  void (*record_bindings)() = nullptr;
};

// Creates the function type; called once from the module's exec step.
int init_function_type();

// A new function object for `def`, with `__defaults__` from its table.
Ref new_function(const FunctionDef& def);

}  // namespace korvane
