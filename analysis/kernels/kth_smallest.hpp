// The k-th smallest of a short row of doubles (no NaN), for the row medians.
// std::nth_element's partition branches on every comparison, and on the
// rows of a spectrogram (a hundred-odd values in no order) most of those
// branches are mispredicted. Here each pass moves every value to one end of
// a scratch row or the other without a branch, and drops the values equal to
// the pivot; rows that do not shrink quickly enough, and long rows, go to
// nth_element, which bounds the work in every case.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

namespace korvane {

inline double median3(double a, double b, double c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The median of three medians of three, spread over the row: a pivot close
// enough to the middle that a row of a hundred-odd values takes two or
// three passes.
inline double ninther(const double* v, std::ptrdiff_t n) {
  const std::ptrdiff_t e = n / 8, m = n / 2;
  return median3(median3(v[0], v[e], v[2 * e]), median3(v[m - e], v[m], v[m + e]),
                 median3(v[n - 1 - 2 * e], v[n - 1 - e], v[n - 1]));
}

// `values` and `scratch` hold `n` doubles each; both are overwritten.
inline double kth_smallest(double* values, double* scratch, std::ptrdiff_t n, std::ptrdiff_t k) {
  constexpr std::ptrdiff_t kShort = 16;     // finished by insertion sort
  constexpr std::ptrdiff_t kLong = 4096;    // nth_element from the start
  if (n > kLong) {
    std::nth_element(values, values + k, values + n);
    return values[k];
  }
  int passes = 0;
  while (n > kShort) {
    if (++passes > 12) {  // 12 passes shrink a fair row below kShort many times over
      std::nth_element(values, values + k, values + n);
      return values[k];
    }
    const double pivot = n > 64 ? ninther(values, n) : median3(values[0], values[n / 2], values[n - 1]);
    // Smaller values fill scratch from the front, larger ones from the back;
    // a value equal to the pivot is written to both ends and kept by neither.
    std::ptrdiff_t lo = 0, hi = n - 1;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const double x = values[i];
      scratch[lo] = x;
      scratch[hi] = x;
      lo += x < pivot;
      hi -= x > pivot;
    }
    if (k < lo) {
      n = lo;
    } else if (k > hi) {
      std::copy(scratch + hi + 1, scratch + n, scratch);
      k -= hi + 1;
      n -= hi + 1;
    } else {
      return pivot;
    }
    std::swap(values, scratch);
  }
  for (std::ptrdiff_t i = 1; i < n; ++i) {
    const double x = values[i];
    std::ptrdiff_t j = i;
    for (; j > 0 && values[j - 1] > x; --j) values[j] = values[j - 1];
    values[j] = x;
  }
  return values[k];
}

}  // namespace korvane
