#include "block_counts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cells.hpp"
#include "pairwise_sum.hpp"

namespace korvane {

namespace {

bool disjoint(const std::vector<Piece>& pieces) {
  std::ptrdiff_t reached = 0;
  for (const Piece& p : pieces) {
    if (p.size() == 0) continue;
    if (p.begin < reached) return false;
    reached = p.end;
  }
  return true;
}

// Whether piece i is exactly index i, for every index.
bool one_per_index(const std::vector<Piece>& pieces, std::ptrdiff_t n) {
  if (pieces.size() != static_cast<size_t>(n)) return false;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (pieces[i].begin != i || pieces[i].end != i + 1) return false;
  }
  return true;
}

// Which piece each index belongs to, -1 for none (pieces are disjoint).
std::vector<int64_t> piece_map(const std::vector<Piece>& pieces, std::ptrdiff_t n) {
  std::vector<int64_t> map(static_cast<size_t>(n), -1);
  for (size_t i = 0; i < pieces.size(); ++i) {
    for (std::ptrdiff_t j = pieces[i].begin; j < pieces[i].end; ++j) map[j] = static_cast<int64_t>(i);
  }
  return map;
}

// Block counts in band-major order, each at most `T`'s range.
template <class T>
std::vector<T> count_blocks(const StridedMatrix& m, double threshold, const std::vector<Piece>& rows,
                            const std::vector<Piece>& cols) {
  const size_t ncols = cols.size();
  std::vector<T> counts(rows.size() * ncols, 0);
  if (one_per_index(rows, m.rows) && one_per_index(cols, m.cols)) {
    // The grid of the matrix's own shape (what the pipeline passes): every
    // block is one cell, so the counts are the marked cells in row order.
    for_each_cell(m, [&](std::ptrdiff_t r, std::ptrdiff_t c, double v) {
      counts[static_cast<size_t>(r) * ncols + static_cast<size_t>(c)] = v > threshold;
    });
    return counts;
  }
  if (disjoint(rows) && disjoint(cols)) {
    // One pass over the buffer: every cell adds to the one block it lies in.
    const std::vector<int64_t> row_of = piece_map(rows, m.rows);
    const std::vector<int64_t> col_of = piece_map(cols, m.cols);
    for_each_cell(m, [&](std::ptrdiff_t r, std::ptrdiff_t c, double v) {
      if (v > threshold) {
        const int64_t br = row_of[r], bc = col_of[c];
        if (br >= 0 && bc >= 0) ++counts[static_cast<size_t>(br) * ncols + bc];
      }
    });
    return counts;
  }
  // Cut indices that go backwards make pieces overlap: count each block.
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < ncols; ++j) {
      T n = 0;
      for (std::ptrdiff_t r = rows[i].begin; r < rows[i].end; ++r) {
        for (std::ptrdiff_t c = cols[j].begin; c < cols[j].end; ++c) n += m.at(r, c) > threshold;
      }
      counts[i * ncols + j] = n;
    }
  }
  return counts;
}

// Mean and population standard deviation as numpy.mean and numpy.std compute
// them: the sum (exact here, as the counts are integers), the mean by true
// division, then the pairwise sum of squared deviations.
template <class T>
BlockStatistics statistics(const std::vector<T>& counts) {
  uint64_t total = 0, nonzero = 0;
  for (T c : counts) {
    total += c;
    nonzero += c != 0;
  }
  if (total == 0) return {0, 0.0, 0.0};
  const double n = static_cast<double>(counts.size());
  const double mean = static_cast<double>(total) / n;
  const double squares = pairwise_sum(
      [&](std::ptrdiff_t i) {
        const double d = static_cast<double>(counts[static_cast<size_t>(i)]) - mean;
        return d * d;
      },
      static_cast<std::ptrdiff_t>(counts.size()));
  const double std = std::sqrt(squares / n);
  return {total, std / mean, static_cast<double>(nonzero) / n * 100.0};
}

}  // namespace

BlockStatistics block_statistics(const StridedMatrix& m, double threshold,
                                 const std::vector<Piece>& rows, const std::vector<Piece>& cols) {
  // The narrowest count type that holds the largest block's count: the
  // pipeline's one-cell blocks fit a byte, which keeps the counts small.
  std::ptrdiff_t tallest = 0, widest = 0;
  for (const Piece& p : rows) tallest = std::max(tallest, p.size());
  for (const Piece& p : cols) widest = std::max(widest, p.size());
  const double most = static_cast<double>(tallest) * static_cast<double>(widest);
  if (most <= std::numeric_limits<uint8_t>::max()) {
    return statistics(count_blocks<uint8_t>(m, threshold, rows, cols));
  }
  if (most <= std::numeric_limits<uint32_t>::max()) {
    return statistics(count_blocks<uint32_t>(m, threshold, rows, cols));
  }
  return statistics(count_blocks<uint64_t>(m, threshold, rows, cols));
}

}  // namespace korvane
