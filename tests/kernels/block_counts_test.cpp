// Cells above a level counted per block, by each of the counting ways, and
// the statistics over the counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "kernels/block_counts.hpp"
#include "kernels/cells.hpp"

namespace korvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

StridedMatrix row_major(const std::vector<double>& cells, std::ptrdiff_t rows, std::ptrdiff_t cols) {
  return {reinterpret_cast<const char*>(cells.data()), rows, cols,
          cols * static_cast<std::ptrdiff_t>(sizeof(double)), sizeof(double)};
}

std::vector<Piece> singles(std::ptrdiff_t n) {
  std::vector<Piece> pieces;
  for (std::ptrdiff_t i = 0; i < n; ++i) pieces.push_back({i, i + 1});
  return pieces;
}

// 3 x 4, the cells above 0 marked:
//   1 0 0 0
//   0 1 1 0
//   0 0 0 1
const std::vector<double> kGrid = {5.0,  -1.0, -2.0, 0.0,   //
                                   -3.0, 2.0,  3.0,  -4.0,  //
                                   kNaN, -5.0, -6.0, 7.0};

struct GridCase {
  const char* name;
  std::vector<Piece> rows, cols;
  uint64_t total;
  double cv, share;
};

class BlockStatisticsOf : public testing::TestWithParam<GridCase> {};

TEST_P(BlockStatisticsOf, Grid) {
  const GridCase& c = GetParam();
  const BlockStatistics s = block_statistics(row_major(kGrid, 3, 4), 0.0, c.rows, c.cols);
  EXPECT_EQ(s.total, c.total);
  EXPECT_DOUBLE_EQ(s.cv, c.cv);
  EXPECT_DOUBLE_EQ(s.share, c.share);
}

INSTANTIATE_TEST_SUITE_P(
    Grids, BlockStatisticsOf,
    testing::Values(
        // Counts 1,0,0,0, 0,1,1,0, 0,0,0,1: mean 1/3, std sqrt(2)/3.
        GridCase{"OneCellPerBlock", singles(3), singles(4), 4, std::sqrt(2.0), 100.0 * 4 / 12},
        // Counts (rows 0-1 | 2) x (cols 0-1 | 2-3): 2 1 / 0 1, mean 1, std sqrt(0.5).
        GridCase{"DisjointBlocks", {{0, 2}, {2, 3}}, {{0, 2}, {2, 4}}, 4, std::sqrt(0.5), 75.0},
        // An empty piece is a block without cells.
        GridCase{"EmptyPiece", {{0, 3}, {3, 3}}, {{0, 4}}, 4, 1.0, 50.0},
        // Rows 0-2 and 1-2 overlap: counts 4 and 3, mean 3.5, std 0.5.
        GridCase{"OverlappingPieces", {{0, 3}, {1, 3}}, {{0, 4}}, 7, 0.5 / 3.5, 100.0},
        GridCase{"NothingMarked", {{0, 1}}, {{1, 3}}, 0, 0.0, 0.0}),
    [](const testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

TEST(BlockStatistics, LargeBlocksCountBeyondAByte) {
  // 300 marked cells in one block and none in the other: a count type too
  // narrow for the largest block would wrap.
  std::vector<double> cells(2 * 300, 1.0);
  for (size_t i = 300; i < cells.size(); ++i) cells[i] = -1.0;
  const BlockStatistics s =
      block_statistics(row_major(cells, 2, 300), 0.0, {{0, 1}, {1, 2}}, {{0, 300}});
  EXPECT_EQ(s.total, 300u);
  EXPECT_DOUBLE_EQ(s.cv, 1.0);  // counts 300 and 0
  EXPECT_DOUBLE_EQ(s.share, 50.0);
}

TEST(CountAbove, StrictlyAboveAndNeverNaN) {
  EXPECT_EQ(count_above(row_major(kGrid, 3, 4), 0.0), 4);
  EXPECT_EQ(count_above(row_major(kGrid, 3, 4), 7.0), 0);
  EXPECT_EQ(count_above(row_major(kGrid, 3, 4), -std::numeric_limits<double>::infinity()), 11);
}

TEST(CountAbove, EveryCellOfATransposedAndTiledView) {
  // 70 x 130: more than one tile along each axis, read column-major.
  const std::ptrdiff_t rows = 70, cols = 130;
  std::vector<double> cells(static_cast<size_t>(rows * cols));
  for (size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<double>(i % 7);
  const StridedMatrix transposed{reinterpret_cast<const char*>(cells.data()), cols, rows,
                                 sizeof(double), cols * static_cast<std::ptrdiff_t>(sizeof(double))};
  int64_t expected = 0;
  for (double v : cells) expected += v > 3.0;
  EXPECT_EQ(count_above(transposed, 3.0), expected);
  EXPECT_EQ(count_above(row_major(cells, rows, cols), 3.0), expected);
}

}  // namespace
}  // namespace korvane
