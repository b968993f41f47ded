// Traversal of the cells of a two-dimensional view. Spectrograms arrive in
// either memory order (and strided), so cells are visited tile by tile, each
// tile in the order of its smaller stride: reads stay sequential and writes
// indexed by (row, column) stay within a few cache lines.
#pragma once

#include <algorithm>
#include <cstdlib>

#include "buffer_view.hpp"

namespace korvane {

template <class F>
void for_each_cell(const ArrayView& view, F&& f) {
  constexpr Py_ssize_t kTile = 64;
  const Py_ssize_t rows = view.shape(0);
  const Py_ssize_t cols = view.shape(1);
  const Py_ssize_t rs = view.stride(0);
  const Py_ssize_t cs = view.stride(1);
  const char* base = view.data();
  const bool rows_inner = std::llabs(rs) < std::llabs(cs);
  for (Py_ssize_t r0 = 0; r0 < rows; r0 += kTile) {
    const Py_ssize_t r1 = std::min(rows, r0 + kTile);
    for (Py_ssize_t c0 = 0; c0 < cols; c0 += kTile) {
      const Py_ssize_t c1 = std::min(cols, c0 + kTile);
      if (rows_inner) {
        for (Py_ssize_t c = c0; c < c1; ++c) {
          const char* p = base + c * cs;
          for (Py_ssize_t r = r0; r < r1; ++r) f(r, c, ArrayView::load(p + r * rs));
        }
      } else {
        for (Py_ssize_t r = r0; r < r1; ++r) {
          const char* p = base + r * rs;
          for (Py_ssize_t c = c0; c < c1; ++c) f(r, c, ArrayView::load(p + c * cs));
        }
      }
    }
  }
}

}  // namespace korvane
