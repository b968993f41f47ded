#include "rules/blocks.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

namespace korvane_detect {
namespace {

long long ceil_div(long long a, long long b) { return (a + b - 1) / b; }

}  // namespace

BlockPlan make_plan(double block_seconds, double hop_seconds, bool whole, int samplerate) {
  BlockPlan plan;
  plan.whole = whole;
  if (whole) return plan;
  auto frames = [samplerate](double seconds, const char* what) {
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
  const long long by_start = ceil_div(frames, plan.hop);
  const long long to_end =
      frames > plan.length ? ceil_div(frames - plan.length, plan.hop) + 1 : 1;
  return std::min(by_start, to_end);
}

BlockCutter::BlockCutter(const BlockPlan& plan, long long first, long long limit, int channels,
                         bool eager)
    : plan_(plan),
      width_(static_cast<size_t>(std::max(1, channels))),
      each_channel_(channels > 0),
      eager_(eager),
      index_(first),
      remaining_(limit) {
  if (remaining_ == 0) done_ = true;
}

long long BlockCutter::span() const {
  if (plan_.whole) return LLONG_MAX;
  return eager_ ? plan_.length : plan_.length + 1;
}

long long BlockCutter::needed() const { return std::max(block_start(), buffer_start_); }

void BlockCutter::skip_to(long long frame) {
  if (frame <= position()) return;
  drop_before(position());
  buffer_start_ = frame;
}

long long BlockCutter::wanted() const {
  if (done_) return 0;
  // Whole: everything there is.
  if (plan_.whole) return LLONG_MAX - position();
  return std::max(0LL, block_start() + span() - position());
}

void BlockCutter::drop_before(long long frame) {
  const long long drop = std::clamp(frame - buffer_start_, 0LL, buffered());
  offset_ += static_cast<size_t>(drop) * width_;
  buffer_start_ += drop;
  // Let go of dropped frames once they are half of what is held.
  if (offset_ > 0 && offset_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
}

bool BlockCutter::hands_over(long long take, long long held) const {
  return offset_ == 0 && (plan_.whole || plan_.hop >= take) && (held - take) * 4 <= take;
}

void BlockCutter::push(const double* frames, size_t count) {
  push_from([&](Samples& buffer) {
    buffer.insert(buffer.end(), frames, frames + count * width_);
    return static_cast<long long>(count);
  });
}

bool BlockCutter::next(Block& block) {
  if (done_) return false;
  // An eager block that turned out to reach the end was the last one (once
  // every channel of it is given).
  if (next_channel_ == 0 && ended_ && given_end_ >= position()) {
    done_ = true;
    return false;
  }
  const long long start = block_start();
  drop_before(start);
  if (buffer_start_ < start || (!ended_ && buffered() < span())) {
    // Not there yet; at the end of the input, never.
    if (ended_) done_ = true;
    return false;
  }
  const long long held = buffered();
  if (held == 0) {
    done_ = true;
    return false;
  }
  const long long take = plan_.whole ? held : std::min(plan_.length, held);
  const double* first = buffer_.data() + offset_;
  if (width_ == 1 && hands_over(take, held)) {
    // The buffer holds this block and little after it, and no later block
    // needs its frames again: it becomes the block, and the block's old
    // vector takes what follows. One copy of every sample the fewer.
    block.samples.swap(buffer_);
    buffer_.assign(block.samples.begin() + take, block.samples.end());
    block.samples.resize(static_cast<size_t>(take));
    buffer_start_ = start + take;
  } else if (width_ == 1) {
    block.samples.assign(first, first + take);
  } else {
    block.samples.resize(static_cast<size_t>(take));
    const double* src = first + next_channel_;
    for (size_t i = 0; i < block.samples.size(); ++i) block.samples[i] = src[i * width_];
  }
  block.channel = each_channel_ ? next_channel_ : -1;
  block.index = index_;
  block.start = start;
  block.end = start + take;
  block.partial = !plan_.whole && take < plan_.length;
  given_end_ = block.end;
  // The same frames serve every channel's block before the cutter moves on.
  if (++next_channel_ < static_cast<int>(width_)) return true;
  next_channel_ = 0;
  ++index_;
  if (remaining_ > 0) --remaining_;
  if (remaining_ == 0 || (ended_ && held <= take)) done_ = true;
  return true;
}

}  // namespace korvane_detect
