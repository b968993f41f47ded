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
    const double a = values[0], b = values[n / 2], c = values[n - 1];
    const double pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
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
