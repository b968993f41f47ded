#include "block_source.hpp"

#include <algorithm>

namespace korvane_detect {
namespace {

// Reads large enough to keep libsndfile's per-call cost small, small enough
// to hold little beyond the block.
constexpr long long kMinRead = 4096;
constexpr long long kMaxRead = 65536;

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
    const long long count = std::clamp(cutter_.wanted(), kMinRead, kMaxRead);
    const long long got = cutter_.push_from(
        [&](std::vector<double>& buffer) { return reader_.read(buffer, count, channel_); });
    if (got == 0) cutter_.end();
  }
  return true;
}

}  // namespace korvane_detect
