#include "rules/stretches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "printers.hpp"

namespace korvane_detect {
namespace {

using Type = StretchEvent::Type;

// 10 frames a second keeps the tables readable: a 10-frame block is 1 s.
constexpr int kRate = 10;

struct TestBlock {
  long long index, start, end;
  Kind kind;
};

// Blocks of `length` frames every `hop` frames, one per letter: S silent,
// N noise, . signal, F failed; _ leaves that block out of the sequence.
std::vector<TestBlock> cut(long long length, long long hop, const std::string& kinds) {
  std::vector<TestBlock> blocks;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const long long k = static_cast<long long>(i);
    const char c = kinds[i];
    if (c == '_') continue;
    const Kind kind = c == 'S' ? Kind::silent : c == 'N' ? Kind::noise : c == 'F' ? Kind::failed
                                                                                   : Kind::signal;
    blocks.push_back({k, k * hop, k * hop + length, kind});
  }
  return blocks;
}

StretchEvent ev(Type type, long long time, long long at, long long duration = 0,
                bool cut_off = false) {
  return StretchEvent{type, time, at, duration, cut_off};
}
StretchEvent s_start(long long t, long long at) { return ev(Type::silence_start, t, at); }
StretchEvent s_end(long long t, long long at, long long d, bool cut = false) {
  return ev(Type::silence_end, t, at, d, cut);
}
StretchEvent n_start(long long t, long long at) { return ev(Type::noise_start, t, at); }
StretchEvent n_end(long long t, long long at, long long d, bool cut = false) {
  return ev(Type::noise_end, t, at, d, cut);
}

struct Case {
  const char* name;
  double min_duration, min_return;  // seconds
  long long length, hop;            // frames
  const char* kinds;
  std::vector<StretchEvent> events;  // including those of the end of the input
  std::vector<Interval> silent, noise;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<StretchEvent> run(StretchTracker& tracker, const std::vector<TestBlock>& blocks) {
  std::vector<StretchEvent> events;
  for (const TestBlock& b : blocks) {
    const auto more = tracker.add(b.index, b.start, b.end, b.kind);
    events.insert(events.end(), more.begin(), more.end());
  }
  const auto last = tracker.finish();
  events.insert(events.end(), last.begin(), last.end());
  return events;
}

class Stretches : public ::testing::TestWithParam<Case> {};

TEST_P(Stretches, EventsAndStretches) {
  const Case& c = GetParam();
  StretchTracker tracker(kRate, c.min_duration, c.min_return);
  EXPECT_EQ(run(tracker, cut(c.length, c.hop, c.kinds)), c.events);
  EXPECT_EQ(tracker.stretches(Kind::silent), c.silent);
  EXPECT_EQ(tracker.stretches(Kind::noise), c.noise);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Stretches,
    ::testing::Values(
        Case{"no_minimums_split_at_once", 0, 0, 10, 10, "SS.SS",
             {s_start(0, 10), s_end(20, 30, 20), s_start(30, 40), s_end(50, 50, 20, true)},
             {{0, 20}, {30, 50}}, {}},
        Case{"kinds_meet_ends_before_starts", 0, 0, 10, 10, "SNNS",
             {s_start(0, 10), s_end(10, 20, 10), n_start(10, 20), n_end(30, 40, 20),
              s_start(30, 40), s_end(40, 40, 10, true)},
             {{0, 10}, {30, 40}}, {{10, 30}}},
        Case{"shorter_than_min_duration_never_reported", 2, 0, 10, 10, "S.SSS.",
             {s_start(20, 40), s_end(50, 60, 30)}, {{20, 50}}, {}},
        Case{"short_at_the_end_dropped", 3, 0, 10, 10, ".SS", {}, {}, {}},
        Case{"break_exactly_min_return_closes", 0, 1, 10, 10, "SS.SS",
             {s_start(0, 10), s_end(20, 30, 20), s_start(30, 40), s_end(50, 50, 20, true)},
             {{0, 20}, {30, 50}}, {}},
        Case{"break_shorter_than_min_return_absorbed", 0, 1.5, 10, 10, "SS.SS",
             {s_start(0, 10), s_end(50, 50, 50, true)}, {{0, 50}}, {}},
        Case{"absorbed_then_closed_when_break_lasts", 0, 2, 10, 10, "SS.S..SS",
             {s_start(0, 10), s_end(40, 60, 40), s_start(60, 70), s_end(80, 80, 20, true)},
             {{0, 40}, {60, 80}}, {}},
        Case{"absorbed_break_counts_towards_min_duration", 3, 2, 10, 10, "S.SS",
             {s_start(0, 30), s_end(40, 40, 40, true)}, {{0, 40}}, {}},
        Case{"cut_off_before_a_pending_break", 0, 2, 10, 10, "SS.",
             {s_start(0, 10), s_end(20, 30, 20, true)}, {{0, 20}}, {}},
        Case{"both_open_at_once", 0, 2, 10, 10, "SNS",
             {s_start(0, 10), n_start(10, 20), s_end(30, 30, 30, true), n_end(20, 30, 10, true)},
             {{0, 30}}, {{10, 20}}},
        Case{"failed_block_breaks", 0, 0, 10, 10, "SFS",
             {s_start(0, 10), s_end(10, 20, 10), s_start(20, 30), s_end(30, 30, 10, true)},
             {{0, 10}, {20, 30}}, {}},
        Case{"failed_block_absorbed", 0, 1.5, 10, 10, "NFN",
             {n_start(0, 10), n_end(30, 30, 30, true)}, {}, {{0, 30}}},
        Case{"skipped_audio_splits", 0, 0, 10, 15, "SSS",
             {s_start(0, 10), s_end(10, 25, 10), s_start(15, 25), s_end(25, 40, 10),
              s_start(30, 40), s_end(40, 40, 10, true)},
             {{0, 10}, {15, 25}, {30, 40}}, {}},
        Case{"skipped_audio_exactly_min_return", 0, 0.5, 10, 15, "SS",
             {s_start(0, 10), s_end(10, 25, 10), s_start(15, 25), s_end(25, 25, 10, true)},
             {{0, 10}, {15, 25}}, {}},
        Case{"skipped_audio_absorbed", 0, 1, 10, 15, "SSS",
             {s_start(0, 10), s_end(40, 40, 40, true)}, {{0, 40}}, {}},
        Case{"overlapping_blocks_merge", 0, 0, 10, 5, "SSS",
             {s_start(0, 10), s_end(20, 20, 20, true)}, {{0, 20}}, {}},
        Case{"overlapping_blocks_split_by_other_kind", 0, 0, 10, 5, "SS.SS",
             {s_start(0, 10), s_end(15, 20, 15), s_start(15, 25), s_end(30, 30, 15, true)},
             {{0, 15}, {15, 30}}, {}},
        Case{"overlapping_blocks_break_absorbed", 0, 1, 10, 5, "SS.SS",
             {s_start(0, 10), s_end(30, 30, 30, true)}, {{0, 30}}, {}},
        Case{"missing_block_splits_touching_blocks", 0, 0, 10, 5, "S_S",
             {s_start(0, 10), s_end(10, 20, 10), s_start(10, 20), s_end(20, 20, 10, true)},
             {{0, 10}, {10, 20}}, {}},
        Case{"missing_block_absorbed", 0, 1.5, 10, 10, "S_S",
             {s_start(0, 10), s_end(30, 30, 30, true)}, {{0, 30}}, {}},
        Case{"missing_block_closes_when_long", 0, 1, 10, 10, "S__S",
             {s_start(0, 10), s_end(10, 40, 10), s_start(30, 40), s_end(40, 40, 10, true)},
             {{0, 10}, {30, 40}}, {}},
        Case{"no_stretch", 0, 0, 10, 10, "..F.", {}, {}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Before the tracker, summaries merged a block into the previous stretch
// when the block before it was of the same kind, had the index before it
// and ended where this one starts or later. With no minimums the tracker
// must give exactly those stretches.
std::vector<Interval> merged_as_before(const std::vector<TestBlock>& blocks, Kind kind) {
  std::vector<Interval> out;
  Kind previous = Kind::failed;
  long long previous_index = -2;
  for (const TestBlock& b : blocks) {
    if (b.kind == kind) {
      if (previous == kind && previous_index + 1 == b.index && !out.empty() &&
          b.start <= out.back().end) {
        out.back().end = std::max(out.back().end, b.end);
      } else {
        out.push_back({b.start, b.end});
      }
    }
    previous = b.kind;
    previous_index = b.index;
  }
  return out;
}

TEST(StretchesWithoutMinimums, MergeAsSummariesDid) {
  std::mt19937 random(7);
  const std::string letters = "SSNN.F_";
  for (int trial = 0; trial < 500; ++trial) {
    const long long length = 1 + random() % 12;
    const long long hop = 1 + random() % 16;  // shorter, equal and longer than the block
    std::string kinds;
    for (int i = 0; i < 40; ++i) kinds += letters[random() % letters.size()];
    const auto blocks = cut(length, hop, kinds);
    StretchTracker tracker;
    run(tracker, blocks);
    for (const Kind k : {Kind::silent, Kind::noise}) {
      ASSERT_EQ(tracker.stretches(k), merged_as_before(blocks, k))
          << "length " << length << ", hop " << hop << ", blocks " << kinds;
    }
  }
}

TEST(StretchesOpen, ReportedOnlyOnceLongEnough) {
  StretchTracker tracker(kRate, 2, 0);
  tracker.add(0, 0, 10, Kind::silent);
  EXPECT_FALSE(tracker.open_stretch(Kind::silent));
  tracker.add(1, 10, 20, Kind::silent);
  ASSERT_TRUE(tracker.open_stretch(Kind::silent));
  EXPECT_EQ(*tracker.open_stretch(Kind::silent), (Interval{0, 20}));
  EXPECT_TRUE(tracker.stretches(Kind::silent).empty());
  EXPECT_FALSE(tracker.open_stretch(Kind::noise));
  tracker.finish();
  EXPECT_FALSE(tracker.open_stretch(Kind::silent));
  EXPECT_EQ(tracker.stretches(Kind::silent), (std::vector<Interval>{{0, 20}}));
  EXPECT_TRUE(tracker.finish().empty());
}

TEST(StretchesStall, StretchStaysOpenAndTimeDoesNotAdvance) {
  StretchTracker tracker(kRate, 3, 2);
  EXPECT_TRUE(tracker.add(0, 0, 10, Kind::silent).empty());
  // Blocks of audio delivered before the stall are still analysed during it.
  tracker.stall(25);
  EXPECT_TRUE(tracker.stalled());
  EXPECT_TRUE(tracker.add(1, 10, 20, Kind::silent).empty());
  EXPECT_THROW(tracker.add(2, 20, 30, Kind::silent), std::logic_error);
  tracker.resume();
  EXPECT_FALSE(tracker.stalled());
  // However long the stall was, the stretch is 3 s long only now.
  EXPECT_EQ(tracker.add(2, 20, 30, Kind::silent), (std::vector<StretchEvent>{s_start(0, 30)}));
  EXPECT_TRUE(tracker.add(3, 30, 40, Kind::signal).empty());
  tracker.stall(40);
  EXPECT_EQ(tracker.finish(), (std::vector<StretchEvent>{s_end(30, 40, 30, true)}));
}

TEST(StretchesStall, Misuse) {
  StretchTracker tracker;
  tracker.add(0, 0, 10, Kind::silent);
  EXPECT_THROW(tracker.resume(), std::logic_error);
  EXPECT_THROW(tracker.stall(9), std::invalid_argument);
  tracker.stall(10);
  EXPECT_THROW(tracker.stall(10), std::logic_error);
}

TEST(StretchesArguments, Rejected) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Bad {
    int rate;
    double min_duration, min_return;
  };
  for (const Bad& b : {Bad{0, 0, 0}, Bad{-1, 0, 0}, Bad{kRate, -0.5, 0}, Bad{kRate, 0, -1},
                       Bad{kRate, nan, 0}, Bad{kRate, 0, inf}}) {
    EXPECT_THROW(StretchTracker(b.rate, b.min_duration, b.min_return), std::invalid_argument)
        << b.rate << " " << b.min_duration << " " << b.min_return;
  }
  StretchTracker tracker;
  EXPECT_THROW(tracker.add(0, 10, 5, Kind::silent), std::invalid_argument);
  tracker.add(3, 30, 40, Kind::silent);
  EXPECT_THROW(tracker.add(3, 40, 50, Kind::silent), std::invalid_argument);  // index again
  EXPECT_THROW(tracker.add(4, 20, 50, Kind::silent), std::invalid_argument);  // starts earlier
  EXPECT_THROW(tracker.stretches(Kind::signal), std::invalid_argument);
  tracker.finish();
  EXPECT_THROW(tracker.add(4, 40, 50, Kind::silent), std::logic_error);
}

}  // namespace
}  // namespace korvane_detect
