// Fluctuation of the per-row medians of a matrix at lags 1 to 15: the total
// absolute difference between medians k rows apart, and that total per pair.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "buffer_view.hpp"
#include "functions.hpp"
#include "module_state.hpp"
#include "pairwise_sum.hpp"
#include "pycall.hpp"

namespace korvane {

namespace {

enum { MATRIX };

constexpr Param params[] = {
    required_array("matrix", 2),
};

constexpr int kLags = 15;

// numpy.median of one row: the middle value, or the mean of the two middle
// values (their sum halved), and NaN when the row holds a NaN.
double row_median(const ArrayView& view, Py_ssize_t r, std::vector<double>& scratch) {
  const Py_ssize_t n = view.shape(1);
  scratch.resize(static_cast<size_t>(n));
  for (Py_ssize_t c = 0; c < n; ++c) {
    const double v = view.at(r, c);
    if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();
    scratch[c] = v;
  }
  const auto half = scratch.begin() + n / 2;
  std::nth_element(scratch.begin(), half, scratch.end());
  if (n % 2 == 1) return *half;
  const double lower = *std::max_element(scratch.begin(), half);
  return (lower + *half) / 2.0;
}

std::vector<double> medians(PyObject* matrix, const ArrayView& view) {
  std::vector<double> out;
  if (view.held() && view.shape(0) > 0 && view.shape(1) > 0) {
    out.reserve(static_cast<size_t>(view.shape(0)));
    std::vector<double> scratch;
    for (Py_ssize_t r = 0; r < view.shape(0); ++r) out.push_back(row_median(view, r, scratch));
    return out;
  }
  // No rows, no columns or None: numpy's own median, with its warnings and
  // errors for empty slices and missing axes.
  Ref axis = new_int(1);
  Ref result = call(getattr(global(names.np).get(), names.median).get(), {matrix, axis.get()},
                    constants.kw_axis);
  ArrayView medians_view;
  medians_view.assign(result.get(), 1);
  for (Py_ssize_t i = 0; i < medians_view.shape(0); ++i) out.push_back(medians_view.at(i));
  return out;
}

Ref float_array(const double* values, Py_ssize_t n) {
  Ref list = ok(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, new_float(values[i]).release());
  return call(getattr(global(names.np).get(), names.array).get(), {list.get(), global(names.DTYPE).get()},
              constants.kw_dtype);
}

Ref median_fluctuation_strength2(const BoundArgs& args) {
  const std::vector<double> m = medians(args.object(MATRIX), args.view(MATRIX));
  const auto len = static_cast<int32_t>(m.size());

  // Entry (i, i + k) of the difference matrix is |m[i] - m[i + k]|; only
  // these diagonals are needed, so the matrix itself is never built.
  double totals[kLags];
  for (int k = 1; k <= kLags; ++k) {
    const std::ptrdiff_t pairs = std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(len) - k);
    totals[k - 1] = pairwise_sum([&](std::ptrdiff_t i) { return std::fabs(m[i] - m[i + k]); }, pairs);
  }
  Ref count = float_array(totals, kLags);

  // The ratios through numpy, so that 0/0 at lag `len` warns (or raises)
  // under numpy's error state like any other numpy division.
  Ref np = global(names.np);
  Ref lags = call(getattr(np.get(), names.arange).get(),
                  {constants.int_1, constants.int_16, global(names.DTYPE).get()}, constants.kw_dtype);
  Ref len_obj = new_int(len);
  Ref pairs = ok(PyNumber_Subtract(len_obj.get(), lags.get()));
  Ref ratio = ok(PyNumber_TrueDivide(count.get(), pairs.get()));
  return ok(PyTuple_Pack(2, count.get(), ratio.get()));
}

}  // namespace

const FunctionDef median_fluctuation_strength2_def = {
    make_signature("__median_fluctuation_strength2", params),
    median_fluctuation_strength2,
    "median_fluctuation_strength.cpp",
    1,
};

}  // namespace korvane
