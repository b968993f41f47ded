#include "row_medians.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "kth_smallest.hpp"
#include "pairwise_sum.hpp"

namespace korvane {

bool row_median(double* values, double* scratch, double* spare, std::ptrdiff_t n, double& out) {
  for (std::ptrdiff_t c = 0; c < n; ++c) {
    if (std::isnan(values[c])) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  if (n % 2 == 1) {
    out = kth_smallest(values, scratch, n, n / 2);
    return true;
  }
  std::copy(values, values + n, spare);
  const double upper = kth_smallest(values, scratch, n, n / 2);
  const double lower = kth_smallest(spare, scratch, n, n / 2 - 1);
  const double sum = lower + upper;
  if (std::isnan(sum) || (std::isinf(sum) && std::isfinite(lower) && std::isfinite(upper))) {
    return false;
  }
  out = sum / 2.0;
  return true;
}

// Rows are gathered a tile at a time in the order of the smaller stride, so
// that a transposed matrix is read along its memory rather than one cache
// line per value.
bool row_medians(const StridedMatrix& m, std::vector<double>& out) {
  constexpr std::ptrdiff_t kTile = 16;
  const std::ptrdiff_t rows = m.rows;
  const std::ptrdiff_t n = m.cols;
  const bool rows_inner = std::llabs(m.row_stride) < std::llabs(m.col_stride);
  std::vector<double> tile(static_cast<size_t>(kTile * n));
  std::vector<double> scratch(static_cast<size_t>(2 * n));
  out.resize(static_cast<size_t>(rows));
  for (std::ptrdiff_t r0 = 0; r0 < rows; r0 += kTile) {
    const std::ptrdiff_t count = std::min(kTile, rows - r0);
    if (rows_inner) {
      for (std::ptrdiff_t c = 0; c < n; ++c) {
        for (std::ptrdiff_t i = 0; i < count; ++i) tile[i * n + c] = m.at(r0 + i, c);
      }
    } else {
      for (std::ptrdiff_t i = 0; i < count; ++i) {
        for (std::ptrdiff_t c = 0; c < n; ++c) tile[i * n + c] = m.at(r0 + i, c);
      }
    }
    for (std::ptrdiff_t i = 0; i < count; ++i) {
      if (!row_median(tile.data() + i * n, scratch.data(), scratch.data() + n, n, out[r0 + i])) {
        return false;
      }
    }
  }
  return true;
}

// Entry (i, i + k) of the difference matrix is |m[i] - m[i + k]|; only these
// diagonals are needed, so the matrix itself is never built.
void lag_totals(const std::vector<double>& m, double (&totals)[kLags]) {
  const auto len = static_cast<std::ptrdiff_t>(m.size());
  for (int k = 1; k <= kLags; ++k) {
    const std::ptrdiff_t pairs = std::max<std::ptrdiff_t>(0, len - k);
    totals[k - 1] =
        pairwise_sum([&](std::ptrdiff_t i) { return std::fabs(m[i] - m[i + k]); }, pairs);
  }
}

}  // namespace korvane
