// The numeric steps of the spatial analysis: the cells above a level
// counted per block of a grid, then the coefficient of variation of the
// counts and the share of blocks that hold any marked cell, as numpy.mean
// and numpy.std compute them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "strided.hpp"

namespace korvane {

// One slice along an axis, as numpy.split cuts it: [begin, end).
struct Piece {
  std::ptrdiff_t begin, end;
  std::ptrdiff_t size() const { return end - begin; }
};

struct BlockStatistics {
  uint64_t total;  // marked cells over all blocks; cv and share only when > 0
  double cv;       // population standard deviation of the counts over their mean
  double share;    // percentage of blocks with a marked cell
};

// Over the blocks rows[i] x cols[j] of `m`, a cell marked when strictly
// above `threshold`. Pieces lie within the matrix and may be empty; they may
// overlap (cut indices that go backwards), and then a cell counts in each
// block it lies in.
BlockStatistics block_statistics(const StridedMatrix& m, double threshold,
                                 const std::vector<Piece>& rows, const std::vector<Piece>& cols);

}  // namespace korvane
