/*
 * Checks the order in which a block's error and flags decide its kind, and that a FileSummary is
 * up to date after each add(), with no closing call. Blocks come from one helper that lays them
 * end to end, 10 frames each, so an index alone fixes the position.
 */
#include "rules/summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printers.hpp"

namespace korvane_detect {
namespace {

using Intervals = std::vector<Interval>;

BlockResult block(long long index, bool silent, bool noise, const std::string& error = "") {
  BlockResult r;
  r.index = index;
  r.start = index * 10;
  r.end = r.start + 10;
  r.silent = silent;
  r.noise = noise;
  r.error = error;
  return r;
}

TEST(KindOf, ErrorFirstThenSilenceThenNoise) {
  EXPECT_EQ(kind_of(block(0, true, true, "failed")), Kind::failed);
  EXPECT_EQ(kind_of(block(0, true, true)), Kind::silent);
  EXPECT_EQ(kind_of(block(0, false, true)), Kind::noise);
  EXPECT_EQ(kind_of(block(0, false, false)), Kind::signal);
}

// The intervals stand for the file as read so far after every block: the
// stretch still open is in them, grown as blocks come.
TEST(FileSummary, IntervalsAfterEachBlock) {
  FileSummary s;
  s.add(block(0, true, false));
  EXPECT_EQ(s.silent_intervals, (Intervals{{0, 10}}));
  s.add(block(1, true, false));
  EXPECT_EQ(s.silent_intervals, (Intervals{{0, 20}}));
  s.add(block(2, false, true));
  EXPECT_EQ(s.silent_intervals, (Intervals{{0, 20}}));
  EXPECT_EQ(s.noise_intervals, (Intervals{{20, 30}}));
  // The failed block at 30 and the signal block at 50 each break the silence, so blocks 4 and 6
  // stay separate intervals.
  s.add(block(3, false, false, "analysis failed"));
  s.add(block(4, true, false));
  s.add(block(5, false, false));
  s.add(block(6, true, false));
  EXPECT_EQ(s.silent_intervals, (Intervals{{0, 20}, {40, 50}, {60, 70}}));
  EXPECT_EQ(s.noise_intervals, (Intervals{{20, 30}}));
  // Each block is counted under one kind: 4 + 1 + 1 + 1 = 7.
  EXPECT_EQ(s.blocks, 7);
  EXPECT_EQ(s.silent, 4);
  EXPECT_EQ(s.noise, 1);
  EXPECT_EQ(s.signal, 1);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.last_end, 70);
}

}  // namespace
}  // namespace korvane_detect
