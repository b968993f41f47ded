// Row medians and the lag totals of the median fluctuation analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "kernels/row_medians.hpp"

namespace korvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct MedianCase {
  const char* name;
  std::vector<double> row;
  bool computed;  // false: left to numpy, which reports a floating-point error
  double median;
};

class RowMedian : public testing::TestWithParam<MedianCase> {};

TEST_P(RowMedian, IsNumpysOrLeftToIt) {
  const MedianCase& c = GetParam();
  const auto n = static_cast<std::ptrdiff_t>(c.row.size());
  std::vector<double> values = c.row, scratch(c.row.size()), spare(c.row.size());
  // No case expects this value, so a median that was reported as computed but never written fails
  // the comparison.
  double median = 12345.0;
  ASSERT_EQ(row_median(values.data(), scratch.data(), spare.data(), n, median), c.computed);
  // Where the row is left to numpy, the median in the table is only a filler and is not compared.
  if (!c.computed) return;
  // NaN compares unequal even to itself, so it needs its own check.
  if (std::isnan(c.median)) {
    EXPECT_TRUE(std::isnan(median)) << median;
  } else {
    EXPECT_EQ(median, c.median);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RowMedian,
    testing::Values(MedianCase{"Odd", {3.0, -1.0, 2.0}, true, 2.0},
                    MedianCase{"EvenTakesTheMeanOfTheMiddlePair", {10.0, 1.0, 3.0, 2.0}, true, 2.5},
                    MedianCase{"NaNAnywhere", {1.0, 2.0, 3.0, kNaN}, true, kNaN},
                    MedianCase{"InfinitiesOutsideTheMiddle", {-kInf, 1.0, 2.0, kInf}, true, 1.5},
                    MedianCase{"MinusInfinityMiddle", {-kInf, -kInf, -kInf, 0.0}, true, -kInf},
                    MedianCase{"OppositeInfinitiesInTheMiddle", {-kInf, kInf}, false, 0.0},
                    MedianCase{"MiddlePairOverflows", {1.7e308, 1.7e308}, false, 0.0}),
    [](const testing::TestParamInfo<MedianCase>& info) { return std::string(info.param.name); });

// A rows x cols matrix of distinct values, in the layout given, whose row r
// has the median r * 10 + (cols - 1) / 2.0.
struct Layout {
  const char* name;
  bool column_major;
  bool reversed_rows;
};

class RowMediansByLayout : public testing::TestWithParam<Layout> {};

TEST_P(RowMediansByLayout, EveryRowWhateverTheStrides) {
  const Layout& layout = GetParam();
  const std::ptrdiff_t rows = 37, cols = 6;  // rows: two tiles and a part
  std::vector<double> buffer(static_cast<size_t>(rows * cols));
  const std::ptrdiff_t d = sizeof(double);
  // Strides are in bytes. Row-major steps 48 from row to row and 8 from column to column;
  // column-major steps 8 and 37 * 8 = 296.
  std::ptrdiff_t rs = layout.column_major ? d : cols * d;
  const std::ptrdiff_t cs = layout.column_major ? rows * d : d;
  char* base = reinterpret_cast<char*>(buffer.data());
  // Row 0 becomes the last stored row and the stride turns negative, so base + r * rs still stays
  // inside the buffer for r from 0 to 36. The base has to move before the sign changes.
  if (layout.reversed_rows) {
    base += (rows - 1) * rs;
    rs = -rs;
  }
  for (std::ptrdiff_t r = 0; r < rows; ++r) {
    // 5 and 6 share no factor, so c * 5 % 6 runs through 0 5 4 3 2 1 and takes each value once.
    // Another column count needs a multiplier that keeps this true.
    for (std::ptrdiff_t c = 0; c < cols; ++c) {
      // Columns in a scrambled order, so that a row is not sorted already.
      *reinterpret_cast<double*>(base + r * rs + c * cs) = r * 10.0 + double((c * 5) % cols);
    }
  }
  const StridedMatrix m{base, rows, cols, rs, cs};
  std::vector<double> medians;
  ASSERT_TRUE(row_medians(m, medians));
  ASSERT_EQ(medians.size(), static_cast<size_t>(rows));
  // The middle pair is 2 and 3, hence 2.5. Rows lie 10 apart while their values spread over 5, so
  // a median taken from the wrong row cannot match.
  for (std::ptrdiff_t r = 0; r < rows; ++r) EXPECT_EQ(medians[r], r * 10.0 + 2.5) << "row " << r;
}

INSTANTIATE_TEST_SUITE_P(Layouts, RowMediansByLayout,
                         testing::Values(Layout{"RowMajor", false, false},
                                         Layout{"ColumnMajor", true, false},
                                         Layout{"RowsReversed", false, true},
                                         Layout{"ColumnMajorRowsReversed", true, true}),
                         [](const testing::TestParamInfo<Layout>& info) {
                           return std::string(info.param.name);
                         });

TEST(RowMedians, OneRowLeftToNumpyLeavesAllToIt) {
  // Rows [0 1], [-inf inf] and [2 3]: only the middle one has an invalid mean, yet the whole call
  // must return false.
  const std::vector<double> buffer = {0.0, 1.0, -kInf, kInf, 2.0, 3.0};
  const StridedMatrix m{reinterpret_cast<const char*>(buffer.data()), 3, 2, 2 * sizeof(double),
                        sizeof(double)};
  std::vector<double> medians;
  EXPECT_FALSE(row_medians(m, medians));
}

std::vector<double> totals_of(const std::vector<double>& medians) {
  // lag_totals fills kLags values through a bare pointer; entry k - 1 belongs to lag k.
  double totals[kLags];
  lag_totals(medians, totals);
  return std::vector<double>(totals, totals + kLags);
}

TEST(LagTotals, ShortSeriesHaveNoPairsAtLongLags) {
  // n medians have n - k pairs at lag k, so three medians give two pairs at lag 1, one at lag 2
  // and none beyond, where the total stays 0.
  std::vector<double> expected(kLags, 0.0);
  expected[0] = 3.0;  // |0 - 1| + |1 - 3|
  expected[1] = 3.0;  // |0 - 3|
  EXPECT_EQ(totals_of({0.0, 1.0, 3.0}), expected);
  EXPECT_EQ(totals_of({}), std::vector<double>(kLags, 0.0));
}

TEST(LagTotals, EveryPairAtEveryLag) {
  // Integer medians keep every sum exact, whatever its order; long enough
  // for the pairwise sum to split its range.
  std::vector<double> medians(1000);
  // Values stay below 97, so a total is at most 999 * 96 = 95904, an integer that a double holds
  // exactly.
  for (size_t i = 0; i < medians.size(); ++i) medians[i] = static_cast<double>((i * i) % 97);
  const std::vector<double> totals = totals_of(medians);
  for (int k = 1; k <= kLags; ++k) {
    double expected = 0.0;
    // Comparing i + k with the size, rather than i with size - k, avoids unsigned wrap-around if
    // the series is ever shorter than the lag.
    for (size_t i = 0; i + k < medians.size(); ++i) expected += std::fabs(medians[i] - medians[i + k]);
    EXPECT_EQ(totals[k - 1], expected) << "lag " << k;
  }
}

}  // namespace
}  // namespace korvane
