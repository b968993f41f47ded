// Floating-point sums in the order NumPy's add.reduce uses for a float64
// vector: blocks of up to 128 values summed with eight interleaved
// accumulators, larger ranges halved (at a multiple of 8) and summed
// recursively. Matching that order is what makes our totals equal numpy.sum
// to the last bit; a running sum would round differently.
#pragma once

#include <cstddef>

namespace korvane {

// `value(i)` yields element i of the vector being summed.
template <class Value>
double pairwise_sum(const Value& value, std::ptrdiff_t begin, std::ptrdiff_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) res += value(begin + i);
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = value(begin + j);
    std::ptrdiff_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += value(begin + i + j);
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += value(begin + i);
    return res;
  }
  std::ptrdiff_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(value, begin, n2) + pairwise_sum(value, begin + n2, n - n2);
}

template <class Value>
double pairwise_sum(const Value& value, std::ptrdiff_t n) {
  return pairwise_sum(value, 0, n);
}

}  // namespace korvane
