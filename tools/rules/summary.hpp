// Per-input totals: blocks by kind, and the silent and noise stretches, with
// the events that report them as they are confirmed. One input is a file,
// or one channel of it when each channel is analysed on its own.
#pragma once

#include <vector>

#include "rules/block_result.hpp"
#include "rules/stretches.hpp"

namespace korvane_detect {

Kind kind_of(const BlockResult& result);

class FileSummary {
 public:
  // Stretches with both minimums 0.
  FileSummary() = default;
  // Stretches as StretchTracker(samplerate, min_duration, min_return) finds
  // them; throws std::invalid_argument as it does.
  FileSummary(int samplerate, double min_duration, double min_return)
      : stretches_(samplerate, min_duration, min_return) {}

  // Blocks must come in order. Returns the events the block confirms.
  std::vector<StretchEvent> add(const BlockResult& result);
  // The end of the input: the events that close what is still open (cut
  // off). The intervals then hold exactly the reported stretches.
  std::vector<StretchEvent> finish();
  // The input delivered nothing after `frame` frames, and again later; see
  // StretchTracker. A block reaching past `frame` ends the stall too.
  void stall(long long frame) {
    stretches_.stall(frame);
    stalled_at_ = frame;
  }
  void resume() { stretches_.resume(); }
  bool stalled() const { return stretches_.stalled(); }

  long long blocks = 0;
  long long silent = 0;
  long long noise = 0;
  long long signal = 0;
  long long failed = 0;
  long long last_end = 0;  // frames
  // The reported stretches as they stand after the last block, the open one
  // included.
  std::vector<Interval> silent_intervals;
  std::vector<Interval> noise_intervals;

 private:
  void sync();

  StretchTracker stretches_;
  long long stalled_at_ = 0;
  size_t silent_closed_ = 0;  // closed stretches already in silent_intervals
  size_t noise_closed_ = 0;
};

}  // namespace korvane_detect
