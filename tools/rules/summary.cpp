#include "rules/summary.hpp"

#include <algorithm>

namespace korvane_detect {
namespace {

// Brings `intervals` up to the tracker's stretches of `kind`: the closed
// ones (only those new since the last call are copied), then the open one.
void sync_kind(const StretchTracker& tracker, Kind kind, std::vector<Interval>& intervals,
               size_t& closed_copied) {
  const std::vector<Interval>& closed = tracker.stretches(kind);
  intervals.resize(closed_copied);
  intervals.insert(intervals.end(), closed.begin() + static_cast<std::ptrdiff_t>(closed_copied),
                   closed.end());
  closed_copied = closed.size();
  if (const auto open = tracker.open_stretch(kind)) intervals.push_back(*open);
}

}  // namespace

Kind kind_of(const BlockResult& r) {
  if (!r.error.empty()) return Kind::failed;
  if (r.silent) return Kind::silent;
  return r.noise ? Kind::noise : Kind::signal;
}

std::vector<StretchEvent> FileSummary::add(const BlockResult& r) {
  const Kind kind = kind_of(r);
  ++blocks;
  last_end = std::max(last_end, r.end);
  switch (kind) {
    case Kind::silent:
      ++silent;
      break;
    case Kind::noise:
      ++noise;
      break;
    case Kind::signal:
      ++signal;
      break;
    case Kind::failed:
      ++failed;
      break;
  }
  // Audio from beyond the stall: the input is back, whether or not that was
  // told yet.
  if (stretches_.stalled() && r.end > stalled_at_) stretches_.resume();
  std::vector<StretchEvent> events = stretches_.add(r.index, r.start, r.end, kind);
  sync();
  return events;
}

std::vector<StretchEvent> FileSummary::finish() {
  std::vector<StretchEvent> events = stretches_.finish();
  sync();
  return events;
}

void FileSummary::sync() {
  sync_kind(stretches_, Kind::silent, silent_intervals, silent_closed_);
  sync_kind(stretches_, Kind::noise, noise_intervals, noise_closed_);
}

}  // namespace korvane_detect
