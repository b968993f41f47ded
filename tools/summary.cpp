#include "summary.hpp"

#include <algorithm>

namespace korvane_detect {

Kind kind_of(const BlockResult& r) {
  if (!r.error.empty()) return Kind::failed;
  if (r.silent) return Kind::silent;
  return r.noise ? Kind::noise : Kind::signal;
}

void FileSummary::add(const BlockResult& r) {
  const Kind kind = kind_of(r);
  ++blocks;
  last_end = std::max(last_end, r.end);
  std::vector<Interval>* intervals = nullptr;
  switch (kind) {
    case Kind::silent:
      ++silent;
      intervals = &silent_intervals;
      break;
    case Kind::noise:
      ++noise;
      intervals = &noise_intervals;
      break;
    case Kind::signal:
      ++signal;
      break;
    case Kind::failed:
      ++failed;
      break;
  }
  if (intervals) {
    // Only neighbouring blocks that touch or overlap are merged: a block of
    // another kind in between, or audio skipped between blocks (hop longer
    // than the block), ends a stretch.
    const bool extends = previous_ == kind && previous_index_ + 1 == r.index &&
                         !intervals->empty() && r.start <= intervals->back().end;
    if (extends) {
      intervals->back().end = std::max(intervals->back().end, r.end);
    } else {
      intervals->push_back({r.start, r.end});
    }
  }
  previous_ = kind;
  previous_index_ = r.index;
}

}  // namespace korvane_detect
