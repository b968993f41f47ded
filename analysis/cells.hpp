// Traversal of the cells of a two-dimensional view. Spectrograms arrive in
// either memory order (and strided), so cells are visited tile by tile, each
// tile in the order of its smaller stride: reads stay sequential and writes
// indexed by (row, column) stay within a few cache lines.
#pragma once

#include <algorithm>
#include <cstdlib>

#include "buffer_view.hpp"

namespace korvane {

// One run of cells along the inner axis; contiguous runs get a loop whose
// stride the compiler knows, so that it can vectorise the body.
template <class G>
inline void walk(const char* p, Py_ssize_t stride, Py_ssize_t begin, Py_ssize_t end, G&& g) {
  if (stride == static_cast<Py_ssize_t>(sizeof(double))) {
    for (Py_ssize_t i = begin; i < end; ++i) g(i, ArrayView::load(p + i * sizeof(double)));
  } else {
    for (Py_ssize_t i = begin; i < end; ++i) g(i, ArrayView::load(p + i * stride));
  }
}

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
          walk(base + c * cs, rs, r0, r1, [&](Py_ssize_t r, double v) { f(r, c, v); });
        }
      } else {
        for (Py_ssize_t r = r0; r < r1; ++r) {
          walk(base + r * rs, cs, c0, c1, [&](Py_ssize_t c, double v) { f(r, c, v); });
        }
      }
    }
  }
}

}  // namespace korvane
