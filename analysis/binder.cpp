/*
 * Turns the arguments of one vectorcall into C values by a parameter table, and reports misuse as
 * Python errors thrown as PyError. Positional and keyword values are first sorted into one slot
 * per parameter; three passes over the slots then handle scalars, object types and buffers. The
 * later passes read the objects stored by the first, so it must stay in front. The pass order also
 * decides which error a call with several bad arguments raises. Introspection gets its defaults
 * from the same table.
 */
#include "binder.hpp"

#include "convert.hpp"
#include "module_state.hpp"
#include "pycall.hpp"

namespace korvane {

namespace {

bool same_name(PyObject* keyword, const char* name) {
  return PyUnicode_CompareWithASCIIString(keyword, name) == 0;
}

PyObject* default_object(const Param& p) {
  switch (p.dflt) {
    case Default::Window: return constants.default_window;
    default: return Py_None;
  }
}

}  // namespace

// detect_signal requires 2 of its 10 parameters, so one argument gives "takes at least 2
// positional arguments (1 given)" and eleven give "at most 10". When nothing is optional the
// wording is "exactly".
void raise_arg_count(const Signature& sig, Py_ssize_t given, bool too_few) {
  const bool exact = sig.required == sig.count;
  const Py_ssize_t expected = static_cast<Py_ssize_t>(too_few ? sig.required : sig.count);
  const char* how = exact ? "exactly" : (too_few ? "at least" : "at most");
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               sig.name, how, expected, expected == 1 ? "" : "s", given);
  throw PyError{};
}

void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          BoundArgs& out) {
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  const Py_ssize_t count = static_cast<Py_ssize_t>(sig.count);
  const Py_ssize_t required = static_cast<Py_ssize_t>(sig.required);
  if (nargs > count) raise_arg_count(sig, nargs, false);
  // With keywords present a short positional count may still turn out complete, so that case waits
  // until they are placed.
  if (nargs < required && nkw == 0) raise_arg_count(sig, nargs, true);

  // The check on nargs above keeps the copy inside this array, as make_signature limits a table to
  // kMaxParams entries.
  PyObject* given[kMaxParams] = {};
  for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = args[i];

  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(keyword)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
      throw PyError{};
    }
    Py_ssize_t index = 0;
    while (index < count && !same_name(keyword, sig.params[index].name)) ++index;
    if (index == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name,
                   keyword);
      throw PyError{};
    }
    if (given[index]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name,
                   keyword);
      throw PyError{};
    }
    // Vectorcall puts the keyword values straight after the positional ones, in the order of
    // kwnames.
    given[index] = args[nargs + k];
  }
  for (Py_ssize_t i = 0; i < required; ++i) {
    // Exactly i filled slots precede the first gap, and that is the number reported as given.
    if (!given[i]) raise_arg_count(sig, i, true);
  }

  // Scalars, in parameter order; an omitted one takes its declared default
  // (never __defaults__, which is for introspection only).
  for (std::size_t i = 0; i < sig.count; ++i) {
    const Param& p = sig.params[i];
    PyObject* obj = given[i];
    out.objects_[i] = obj ? obj : default_object(p);
    switch (p.kind) {
      case Kind::Real: out.reals_[i] = obj ? as_double(obj) : p.real; break;
      case Kind::Int32: out.ints_[i] = obj ? as_int32(obj) : p.integer; break;
      case Kind::Flag: out.flags_[i] = obj ? as_flag(obj) : p.flag; break;
      default: break;
    }
  }
  // Then the types of tuple and array parameters.
  for (std::size_t i = 0; i < sig.count; ++i) {
    const Param& p = sig.params[i];
    PyObject* obj = out.objects_[i];
    // None passes for tuple and array parameters alike; an array parameter then keeps an unheld
    // view.
    if (obj == Py_None) continue;
    if (p.kind == Kind::TupleOrNone && !PyTuple_CheckExact(obj)) {
      raise_argument_type(p.name, &PyTuple_Type, obj);
    }
    if (p.kind == Kind::Array && !PyObject_TypeCheck(obj, ndarray_type())) {
      raise_argument_type(p.name, ndarray_type(), obj);
    }
  }
  // Then the buffers.
  for (std::size_t i = 0; i < sig.count; ++i) {
    const Param& p = sig.params[i];
    if (p.kind == Kind::Array && out.objects_[i] != Py_None) {
      out.views_[i].acquire(out.objects_[i], p.ndim);
    }
  }
}

Ref defaults_tuple(const Signature& sig) {
  Ref tuple = ok(PyTuple_New(static_cast<Py_ssize_t>(sig.count - sig.required)));
  for (std::size_t i = sig.required; i < sig.count; ++i) {
    const Param& p = sig.params[i];
    Ref value;
    switch (p.dflt) {
      case Default::Real: value = new_float(p.real); break;
      case Default::Int: value = new_int(p.integer); break;
      case Default::Flag: value = new_bool(p.flag); break;
      default: value = Ref::borrow(default_object(p)); break;
    }
    // PyTuple_SET_ITEM takes over the reference, so value gives it up with release().
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i - sig.required), value.release());
  }
  return tuple;
}

}  // namespace korvane
