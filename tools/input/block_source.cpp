#include "input/block_source.hpp"

#include <algorithm>

namespace korvane_detect {
namespace {

// Reads large enough to keep libsndfile's per-call cost small, small enough
// to hold little beyond the block.
constexpr long long kMinRead = 4096;
constexpr long long kMaxRead = 65536;
// A live input is read in pieces this small at most, so that the frames
// read so far say where its stream time stands when it stops.
constexpr long long kLiveRead = 256;

}  // namespace

bool BlockSource::next(Block& block) {
  while (!cutter_.next(block)) {
    if (cutter_.done()) return false;
    if (cutter_.needed() > cutter_.position() && reader_.info().seekable) {
      // Skipping beyond the end (hop > block after the last block that
      // did not reach it) finds nothing: no seek there, it would fail.
      if (reader_.info().frames >= 0 && cutter_.needed() >= reader_.info().frames) {
        cutter_.end();
        continue;
      }
      reader_.seek(cutter_.needed());
      cutter_.skip_to(cutter_.needed());
      continue;
    }
    // A live input's read returns once the block is in, not a chunk later.
    const long long count = live_ ? std::clamp(cutter_.wanted(), 1LL, kLiveRead)
                                  : std::clamp(cutter_.wanted(), kMinRead, kMaxRead);
    const long long got = cutter_.push_from(
        [&](Samples& buffer) { return reader_.read(buffer, count, channel_); });
    if (published_) published_->store(cutter_.position(), std::memory_order_relaxed);
    if (got == 0) cutter_.end();
  }
  return true;
}

}  // namespace korvane_detect
