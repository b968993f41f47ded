/*
 * Turns block and hop times into frame counts, tells how many blocks an input gives, and cuts them
 * one at a time from an AudioReader. next() drops the frames before the block, has fill() read
 * what is missing and copies the block out. Overlapping frames stay in the buffer for the
 * following block. Throughout, buffer_start_ must name the frame at buffer_[offset_], so the two
 * move together.
 */
#include "blocks.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace korvane_detect {
namespace {

constexpr long long kMinRead = 4096;
constexpr long long kMaxRead = 65536;

long long ceil_div(long long a, long long b) { return (a + b - 1) / b; }

}  // namespace

BlockPlan make_plan(double block_seconds, double hop_seconds, bool whole, int samplerate) {
  BlockPlan plan;
  plan.whole = whole;
  if (whole) return plan;
  auto frames = [samplerate](double seconds, const char* what) {
    // Written as !(f < 1e15) so that NaN is refused as well. A time that rounds to 0 frames
    // becomes 1 below, since a hop of 0 would never advance and would divide by zero in
    // block_count().
    const double f = std::round(seconds * samplerate);
    // Bounded so that block starts and ends stay far from overflow.
    if (!(f < 1e15)) throw std::invalid_argument(std::string(what) + " too long");
    return std::max(1LL, static_cast<long long>(f));
  };
  plan.length = frames(block_seconds, "block");
  plan.hop = frames(hop_seconds, "hop");
  return plan;
}

long long block_count(const BlockPlan& plan, long long frames) {
  if (frames <= 0) return 0;
  if (plan.whole) return 1;
  // Blocks that start inside the audio, against blocks needed to reach its end; the smaller
  // counts. 20 frames with length 10 and hop 5: min(4, 3) = 3. 11 frames with length 10 and hop
  // 20: min(1, 2) = 1.
  const long long by_start = ceil_div(frames, plan.hop);
  const long long to_end =
      frames > plan.length ? ceil_div(frames - plan.length, plan.hop) + 1 : 1;
  return std::min(by_start, to_end);
}

BlockCutter::BlockCutter(AudioReader& reader, const BlockPlan& plan, int channel, long long first,
                         long long limit)
    : reader_(reader), plan_(plan), channel_(channel), index_(first), remaining_(limit) {
  if (first > 0) {
    buffer_start_ = first * plan_.hop;
    reader_.seek(buffer_start_);
  }
}

bool BlockCutter::fill(long long wanted) {
  // Erases dropped frames only once they fill at least half the buffer, so no more samples are
  // moved than are thrown away.
  if (offset_ > 0 && offset_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  while (!eof_ && static_cast<long long>(buffer_.size() - offset_) < wanted) {
    const long long missing = wanted - static_cast<long long>(buffer_.size() - offset_);
    const long long got =
        reader_.read(buffer_, std::clamp(missing, kMinRead, kMaxRead), channel_);
    read_ += got;
    if (got == 0) eof_ = true;
  }
  return static_cast<long long>(buffer_.size() - offset_) >= wanted;
}

bool BlockCutter::next(Block& block) {
  if (done_ || remaining_ == 0) return false;
  const long long start = plan_.whole ? 0 : index_ * plan_.hop;

  // Let go of the frames before this block; with hop > length, skip the gap.
  while (true) {
    const long long buffered = static_cast<long long>(buffer_.size() - offset_);
    const long long drop = std::min(start - buffer_start_, buffered);
    offset_ += static_cast<size_t>(drop);
    buffer_start_ += drop;
    if (buffer_start_ >= start || eof_) break;
    if (reader_.info().seekable) {
      buffer_.clear();
      offset_ = 0;
      reader_.seek(start);
      buffer_start_ = start;
      break;
    }
    fill(std::min(start - buffer_start_, kMaxRead));
  }

  // One frame more than the block tells whether the block reaches the end.
  const long long want = plan_.whole ? LLONG_MAX - 1 : plan_.length;
  fill(want + 1);
  const long long buffered = static_cast<long long>(buffer_.size() - offset_);
  // The audio ended at or before this block's start, so there is no block, not even an empty one.
  if (buffered == 0 || buffer_start_ < start) {
    done_ = true;
    return false;
  }
  const long long take = std::min(want, buffered);
  const double* first = buffer_.data() + offset_;
  block.samples.assign(first, first + take);
  block.index = index_;
  block.start = start;
  block.end = start + take;
  block.partial = !plan_.whole && take < plan_.length;
  ++index_;
  // A limit of -1 is never counted down, so it never reaches the 0 that stops next().
  if (remaining_ > 0) --remaining_;
  if (buffered <= want) done_ = true;
  return true;
}

}  // namespace korvane_detect
