// The numeric steps of the median fluctuation analysis: the median of each
// row of a matrix as numpy.median computes it, and the totals of the
// absolute differences between medians 1 to 15 rows apart.
#pragma once

#include <cstddef>
#include <vector>

#include "strided.hpp"

namespace korvane {

// numpy.median of one row of `n` values: the middle value, or the mean of
// the two middle values (their sum halved), and NaN when the row holds a
// NaN. `values` and the two scratch rows of `n` are overwritten. Returns
// false where numpy's own median would report a floating-point error (a sum
// of opposite infinities, or one that overflows), so that such a row can be
// left to numpy.
bool row_median(double* values, double* scratch, double* spare, std::ptrdiff_t n, double& out);

// The medians of all rows of `m` into `out`, or false as for row_median.
bool row_medians(const StridedMatrix& m, std::vector<double>& out);

constexpr int kLags = 15;

// totals[k - 1] = the sum of |m[i] - m[i + k]| over i (numpy.sum's order),
// 0.0 when there is no pair k apart.
void lag_totals(const std::vector<double>& m, double (&totals)[kLags]);

}  // namespace korvane
