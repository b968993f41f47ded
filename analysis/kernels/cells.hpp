// Traversal of the cells of a two-dimensional view. Spectrograms arrive in
// either memory order (and strided), so cells are visited tile by tile, each
// tile in the order of its smaller stride: reads stay sequential and writes
// indexed by (row, column) stay within a few cache lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "strided.hpp"

namespace korvane {

// One run of cells along the inner axis; contiguous runs get a loop whose
// stride the compiler knows, so that it can vectorise the body.
template <class G>
inline void walk(const char* p, std::ptrdiff_t stride, std::ptrdiff_t begin, std::ptrdiff_t end,
                 G&& g) {
  if (stride == static_cast<std::ptrdiff_t>(sizeof(double))) {
    for (std::ptrdiff_t i = begin; i < end; ++i) g(i, load(p + i * sizeof(double)));
  } else {
    for (std::ptrdiff_t i = begin; i < end; ++i) g(i, load(p + i * stride));
  }
}

// Calls f(row, column, value) once for every cell. The view is copied into
// locals: `f` may write bytes (counts), which could alias a view read
// through a reference and would make every loop bound a reload.
template <class F>
void for_each_cell(const StridedMatrix& m, F&& f) {
  constexpr std::ptrdiff_t kTile = 64;
  const std::ptrdiff_t rows = m.rows;
  const std::ptrdiff_t cols = m.cols;
  const std::ptrdiff_t rs = m.row_stride;
  const std::ptrdiff_t cs = m.col_stride;
  const char* const base = m.data;
  const bool rows_inner = std::llabs(rs) < std::llabs(cs);
  for (std::ptrdiff_t r0 = 0; r0 < rows; r0 += kTile) {
    const std::ptrdiff_t r1 = std::min(rows, r0 + kTile);
    for (std::ptrdiff_t c0 = 0; c0 < cols; c0 += kTile) {
      const std::ptrdiff_t c1 = std::min(cols, c0 + kTile);
      if (rows_inner) {
        for (std::ptrdiff_t c = c0; c < c1; ++c) {
          walk(base + c * cs, rs, r0, r1, [&](std::ptrdiff_t r, double v) { f(r, c, v); });
        }
      } else {
        for (std::ptrdiff_t r = r0; r < r1; ++r) {
          walk(base + r * rs, cs, c0, c1, [&](std::ptrdiff_t c, double v) { f(r, c, v); });
        }
      }
    }
  }
}

// The number of cells strictly above `threshold` (a NaN is above nothing).
inline int64_t count_above(const StridedMatrix& m, double threshold) {
  int64_t above = 0;
  for_each_cell(m, [&](std::ptrdiff_t, std::ptrdiff_t, double v) { above += v > threshold; });
  return above;
}

}  // namespace korvane
