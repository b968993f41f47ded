// The branch-free selection against a sorted copy, on rows that exercise
// each of its ways: insertion sort, partition passes, the ninther pivot,
// the fall-back to nth_element, and many values equal to the pivot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernels/kth_smallest.hpp"

namespace korvane {
namespace {

struct RowCase {
  const char* name;
  std::ptrdiff_t n;
  // Called once per index in ascending order with one shared generator, so a random row depends
  // only on the seed and the length.
  std::function<double(std::ptrdiff_t, std::mt19937&)> value;
};

class KthSmallest : public testing::TestWithParam<RowCase> {};

TEST_P(KthSmallest, IsTheKthOfTheSortedRow) {
  const RowCase& c = GetParam();
  std::mt19937 gen(7);
  std::vector<double> row(static_cast<size_t>(c.n));
  for (std::ptrdiff_t i = 0; i < c.n; ++i) row[i] = c.value(i, gen);
  std::vector<double> sorted = row;
  std::sort(sorted.begin(), sorted.end());
  // For n = 16 this gives k = 0, 4, 7, 8 and 15. For n = 1 the third entry is -1, which the check
  // below skips.
  for (std::ptrdiff_t k : {std::ptrdiff_t{0}, c.n / 4, c.n / 2 - 1, c.n / 2, c.n - 1}) {
    if (k < 0 || k >= c.n) continue;
    // Fresh buffers for each k, because the selection gets writable pointers and may leave the
    // values reordered.
    std::vector<double> values = row, scratch(row.size());
    // Exact comparison also works for infinities, and since 0.0 == -0.0 either zero is accepted in
    // the SignedZeros row.
    EXPECT_EQ(kth_smallest(values.data(), scratch.data(), c.n, k), sorted[k]) << "k = " << k;
  }
}

double uniform(std::ptrdiff_t, std::mt19937& gen) {
  return std::uniform_real_distribution<double>(-100.0, 0.0)(gen);
}

// Only results are compared, so if the length limits in the kernel move, a case can still pass
// without reaching the branch it is named for. Adjust the lengths together with those limits.
INSTANTIATE_TEST_SUITE_P(
    Rows, KthSmallest,
    testing::Values(
        RowCase{"One", 1, uniform}, RowCase{"Short", 16, uniform},
        RowCase{"JustAboveShort", 17, uniform}, RowCase{"MedianOfThreePivot", 64, uniform},
        RowCase{"NintherPivot", 129, uniform}, RowCase{"Long", 4096, uniform},
        RowCase{"NthElementFromTheStart", 4097, uniform},
        RowCase{"Sorted", 200, [](std::ptrdiff_t i, std::mt19937&) { return double(i); }},
        RowCase{"Reversed", 200, [](std::ptrdiff_t i, std::mt19937&) { return double(-i); }},
        RowCase{"OrganPipe", 301,
                [](std::ptrdiff_t i, std::mt19937&) { return double(i < 150 ? i : 300 - i); }},
        RowCase{"AllEqual", 129, [](std::ptrdiff_t, std::mt19937&) { return -70.0; }},
        RowCase{"TwoValues", 257,
                [](std::ptrdiff_t, std::mt19937& gen) { return gen() % 2 ? 1.0 : -1.0; }},
        // A dB spectrogram's silent bins: most of the row one value.
        RowCase{"MostlyMinusInfinity", 129,
                [](std::ptrdiff_t i, std::mt19937& gen) {
                  // Every tenth cell is finite: 13 of the 129. The sorted row starts with 116
                  // infinities, so k = 64 gives minus infinity and k = 128 the largest finite
                  // value.
                  return i % 10 ? -std::numeric_limits<double>::infinity() : uniform(i, gen);
                }},
        RowCase{"SignedZeros", 40,
                [](std::ptrdiff_t i, std::mt19937&) { return i % 3 ? 0.0 : -0.0; }}),
    [](const testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane
