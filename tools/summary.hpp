// Per-file totals: blocks by kind, and silent and noise stretches merged
// into intervals.
#pragma once

#include <vector>

#include "block_result.hpp"
#include "stretches.hpp"

namespace korvane_detect {

Kind kind_of(const BlockResult& result);

class FileSummary {
 public:
  // Blocks must come in order.
  void add(const BlockResult& result);

  long long blocks = 0;
  long long silent = 0;
  long long noise = 0;
  long long signal = 0;
  long long failed = 0;
  long long last_end = 0;  // frames
  // The stretches as they stand after the last block, the open one included.
  std::vector<Interval> silent_intervals;
  std::vector<Interval> noise_intervals;

 private:
  StretchTracker stretches_;
  size_t silent_closed_ = 0;  // closed stretches already in silent_intervals
  size_t noise_closed_ = 0;
};

}  // namespace korvane_detect
