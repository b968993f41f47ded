// Per-file totals: blocks by kind, and silent and noise stretches merged
// into intervals.
#pragma once

#include <vector>

#include "block_result.hpp"

namespace korvane_detect {

enum class Kind { silent, noise, signal, failed };

Kind kind_of(const BlockResult& result);

struct Interval {
  long long start = 0;  // frames
  long long end = 0;
};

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
  std::vector<Interval> silent_intervals;
  std::vector<Interval> noise_intervals;

 private:
  Kind previous_ = Kind::failed;
  long long previous_index_ = -2;
};

}  // namespace korvane_detect
