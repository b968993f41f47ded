// Fluctuation of the per-row medians of a matrix at lags 1 to 15: the total
// absolute difference between medians k rows apart, and that total per pair.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "binding_guard.hpp"
#include "buffer_view.hpp"
#include "kernels/row_medians.hpp"
#include "module_functions.hpp"
#include "module_state.hpp"
#include "pycall.hpp"
#include "without_gil.hpp"

namespace korvane {

namespace {

constexpr Param params[] = {
    required_array("matrix", 2),
};

// Where the body finds each argument, from the table.
constexpr std::size_t MATRIX = param_index(params, "matrix");

// The native steps stand in for numpy's median, arange, abs, sum and array
// through the module's np and DTYPE.
BindingGuard guard;
void record_bindings() {
  guard = numpy_guard({"median", "arange", "abs", "sum", "array"}, true);
}

Ref float_array(const double* values, Py_ssize_t n) {
  Ref list = ok(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, new_float(values[i]).release());
  return call(getattr(global(names.np).get(), names.array).get(), {list.get(), global(names.DTYPE).get()},
              constants.kw_dtype);
}

Ref numpy_median(PyObject* matrix) {
  Ref axis = new_int(1);
  return call(getattr(global(names.np).get(), names.median).get(), {matrix, axis.get()},
              constants.kw_axis);
}

// The row medians and their lag totals, computed without the interpreter
// lock; false when numpy must take the medians instead.
bool native_medians(const ArrayView& view, std::vector<double>& m, double (&totals)[kLags]) {
  // Empty shapes get numpy's warnings for empty slices.
  if (view.shape(0) == 0 || view.shape(1) == 0) return false;
  WithoutGil unlocked(view.shape(0) * view.shape(1));
  if (!row_medians(view.matrix(), m)) return false;
  lag_totals(m, totals);
  return true;
}

void numpy_medians(PyObject* matrix, std::vector<double>& m, double (&totals)[kLags]) {
  m.clear();
  Ref result = numpy_median(matrix);
  ArrayView medians_view;
  medians_view.assign(result.get(), 1);
  const StridedVector values = medians_view.vector();
  for (Py_ssize_t i = 0; i < values.size; ++i) m.push_back(values.at(i));
  lag_totals(m, totals);
}

// The full difference matrix, which is never built, would hold inf - inf
// wherever a median is infinite (its own diagonal entry at least), and an
// overflow where two finite medians lie further apart than a double reaches.
// numpy reports those under its error state; the same operations on one
// element each make it report them alike.
void report_difference_errors(const std::vector<double>& m) {
  double infinite = 0.0, lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
  for (double v : m) {
    if (std::isinf(v)) infinite = v;
    if (std::isfinite(v)) {
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
  }
  const auto replay = [](double a, double b) {
    Ref left = float_array(&a, 1);
    Ref right = float_array(&b, 1);
    ok(PyNumber_Subtract(left.get(), right.get()));
  };
  // numpy reports overflow before an invalid value.
  if (lowest <= highest && std::isinf(highest - lowest)) replay(highest, lowest);
  if (infinite != 0.0) replay(infinite, infinite);
}

// The lags 1.0 to 15.0, as numpy.arange(1, 16, dtype=DTYPE).
Ref lag_range() {
  return call(getattr(global(names.np).get(), names.arange).get(),
              {constants.int_1, constants.int_16, global(names.DTYPE).get()}, constants.kw_dtype);
}

// (count, count / (len - lags)): the ratios through numpy, so that 0/0 at
// lag `len` warns (or raises) under numpy's error state like any other numpy
// division.
Ref with_ratios(PyObject* count, int32_t len, PyObject* lags) {
  Ref len_obj = new_int(len);
  Ref pairs = ok(PyNumber_Subtract(len_obj.get(), lags));
  Ref ratio = ok(PyNumber_TrueDivide(count, pairs.get()));
  return ok(PyTuple_Pack(2, count, ratio.get()));
}

// The steps as numpy calls, for ndarray subclasses (masked arrays, say) and
// for a module whose numpy functions were rebound. The diagonal at lag k is
// formed as medians[:len-k] - medians[k:], the same entries (i, i + k) in the
// same order, so memory stays linear here too.
Ref through_numpy(PyObject* matrix) {
  Ref medians = numpy_median(matrix);
  const Py_ssize_t length = PyObject_Length(medians.get());
  if (length < 0) throw PyError{};
  const auto len = static_cast<int32_t>(length);
  Ref lags = lag_range();
  Ref totals = ok(PyList_New(0));
  Ref lag_iter = ok(PyObject_GetIter(lags.get()));
  while (Ref lag = Ref::steal(PyIter_Next(lag_iter.get()))) {
    const Py_ssize_t k = PyLong_AsSsize_t(ok(PyNumber_Long(lag.get())).get());
    if (k == -1 && PyErr_Occurred()) throw PyError{};
    Ref head = ok(PySequence_GetSlice(medians.get(), 0, std::max<Py_ssize_t>(0, length - k)));
    Ref tail = ok(PySequence_GetSlice(medians.get(), std::min(k, length), length));
    Ref difference = ok(PyNumber_Subtract(head.get(), tail.get()));
    Ref diagonal = call(getattr(global(names.np).get(), names.abs).get(), {difference.get()});
    Ref total = call(getattr(global(names.np).get(), names.sum).get(), {diagonal.get()});
    ok_status(PyList_Append(totals.get(), total.get()));
  }
  if (PyErr_Occurred()) throw PyError{};
  Ref count = call(getattr(global(names.np).get(), names.array).get(),
                   {totals.get(), global(names.DTYPE).get()}, constants.kw_dtype);
  return with_ratios(count.get(), len, lags.get());
}

Ref median_fluctuation_strength2(const BoundArgs& args) {
  PyObject* matrix = args.object(MATRIX);
  if (!Py_IS_TYPE(matrix, ndarray_type()) || !guard.holds()) return through_numpy(matrix);
  std::vector<double> m;
  double totals[kLags];
  if (!native_medians(args.view(MATRIX), m, totals)) numpy_medians(matrix, m, totals);
  const auto len = static_cast<int32_t>(m.size());
  report_difference_errors(m);

  Ref count = float_array(totals, kLags);
  return with_ratios(count.get(), len, lag_range().get());
}

}  // namespace

const FunctionDef median_fluctuation_strength2_def = {
    make_signature("__median_fluctuation_strength2", params),
    median_fluctuation_strength2,
    "median_fluctuation_strength.cpp",
    1,
    record_bindings,
};

}  // namespace korvane
