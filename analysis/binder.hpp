// Argument binding shared by every function of the module: each function
// declares its parameters in a table, and `bind` turns a vectorcall into
// converted, validated values with the module's fixed error messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "buffer_view.hpp"

namespace korvane {

enum class Kind : uint8_t {
  Real,         // double
  Int32,        // 32-bit signed integer
  Flag,         // truth value
  TupleOrNone,  // exactly a tuple, or None
  Array,        // float64 ndarray (or subclass) of `ndim` dimensions, or None
};

enum class Default : uint8_t {
  Required,
  Real,
  Int,
  Flag,
  None,
  Window,  // the module's constant ('tukey', 0.25)
};

struct Param {
  const char* name;
  Kind kind;
  Default dflt = Default::Required;
  double real = 0.0;     // Default::Real
  int32_t integer = 0;   // Default::Int
  bool flag = false;     // Default::Flag
  int ndim = 0;          // Kind::Array
};

constexpr Param required_array(const char* name, int ndim) {
  return Param{name, Kind::Array, Default::Required, 0.0, 0, false, ndim};
}
constexpr Param required_int(const char* name) { return Param{name, Kind::Int32}; }
constexpr Param real(const char* name, double d) { return Param{name, Kind::Real, Default::Real, d}; }
constexpr Param int32(const char* name, int32_t i) {
  return Param{name, Kind::Int32, Default::Int, 0.0, i};
}
constexpr Param flag(const char* name, bool b) {
  return Param{name, Kind::Flag, Default::Flag, 0.0, 0, b};
}
constexpr Param tuple_or_none(const char* name, Default d) {
  return Param{name, Kind::TupleOrNone, d};
}

constexpr std::size_t kMaxParams = 10;

// The position of the parameter `name` in a table. The bodies read their
// arguments by position through constants made with this, so that the
// positions follow the table; a name the table lacks does not compile.
template <std::size_t N>
constexpr std::size_t param_index(const Param (&params)[N], std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == params[i].name) return i;
  }
  throw "no parameter of this name";  // not a constant expression
}

struct Signature {
  const char* name;  // function name, as in messages and __name__
  const Param* params;
  std::size_t count;
  std::size_t required;  // the leading parameters without default
};

template <std::size_t N>
constexpr Signature make_signature(const char* name, const Param (&params)[N]) {
  static_assert(N <= kMaxParams);
  std::size_t required = 0;
  while (required < N && params[required].dflt == Default::Required) ++required;
  return Signature{name, params, N, required};
}

// The converted arguments of one call. Objects are borrowed from the caller
// (or are module constants) and outlive the call; views are owned here.
class BoundArgs {
 public:
  PyObject* object(std::size_t i) const noexcept { return objects_[i]; }
  double real(std::size_t i) const noexcept { return reals_[i]; }
  int32_t int32(std::size_t i) const noexcept { return ints_[i]; }
  bool flag(std::size_t i) const noexcept { return flags_[i]; }
  // The view of an array argument; not held when the argument is None.
  const ArrayView& view(std::size_t i) const noexcept { return views_[i]; }

 private:
  friend void bind(const Signature&, PyObject* const*, Py_ssize_t, PyObject*, BoundArgs&);
  PyObject* objects_[kMaxParams] = {};
  double reals_[kMaxParams] = {};
  int32_t ints_[kMaxParams] = {};
  bool flags_[kMaxParams] = {};
  ArrayView views_[kMaxParams];
};

// Binds positional and keyword arguments (vectorcall convention), fills
// defaults, then converts and validates: scalars first, then the types of
// tuple and array parameters, then the array buffers. Throws PyError.
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          BoundArgs& out);

// The `__defaults__` tuple that introspection shows for a signature.
Ref defaults_tuple(const Signature& sig);

// TypeError in the positional-count format ("takes at least 2 ...").
[[noreturn]] void raise_arg_count(const Signature& sig, Py_ssize_t given, bool too_few);

}  // namespace korvane
