/*
 * Checks how a StretchTracker turns a sequence of classified blocks into start and end events and
 * into lists of silent and noise intervals. Letter strings become blocks in cut(), run() feeds
 * them to a tracker and finishes it, and the results are compared with a table read from JSON or,
 * without minimums, with a second merging routine kept here. The other tests call the tracker
 * directly, because they look at what it holds between calls: the open stretch, a stall and its
 * end, and the refusal of bad arguments or a wrong order of calls.
 */
#include "rules/stretches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
    // Index and start still advance past a block left out: with length and hop 10, "S_S" gives
    // index 0 at 0 to 10 and index 2 at 20 to 30.
    if (c == '_') continue;
    const Kind kind = c == 'S' ? Kind::silent : c == 'N' ? Kind::noise : c == 'F' ? Kind::failed
                                                                                   : Kind::signal;
    blocks.push_back({k, k * hop, k * hop + length, kind});
  }
  return blocks;
}

// `time` is the frame where the stretch itself starts or ends, `at` the frame the input had
// reached when the event was given. With a minimum of 3 s, silence from frame 0 is s_start(0, 30).
// Start events keep the duration 0.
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

// An aggregate that table_cases() fills by position, so the order of the fields matters.
struct Case {
  std::string name;
  double min_duration, min_return;  // seconds
  long long length, hop;            // frames
  std::string kinds;
  std::vector<StretchEvent> events;  // including those of the end of the input
  std::vector<Interval> silent, noise;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name for the parameter
// instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Finishes the tracker, so a caller can read its stretches afterwards but can add no more blocks.
// Events of finish() follow those of the blocks, in the order they were given.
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

// The table both languages' suites run (the Python package binds this
// tracker): tests/cases/stretches.json.
std::vector<Case> table_cases() {
  // This runs while the parameterised tests are being registered, outside any test body, so an
  // unreadable table is an exception rather than a failed assertion.
  std::ifstream in(KORVANE_TEST_CASES "/stretches.json");
  if (!in) throw std::runtime_error("cannot read " KORVANE_TEST_CASES "/stretches.json");
  const nlohmann::json table = nlohmann::json::parse(in);
  const std::map<std::string, Type> types{{"silence_start", Type::silence_start},
                                          {"silence_end", Type::silence_end},
                                          {"noise_start", Type::noise_start},
                                          {"noise_end", Type::noise_end}};
  auto intervals = [](const nlohmann::json& list) {
    std::vector<Interval> out;
    for (const auto& i : list) out.push_back({i.at(0).get<long long>(), i.at(1).get<long long>()});
    return out;
  };
  std::vector<Case> cases;
  for (const auto& c : table) {
    Case one{c.at("name").get<std::string>(), c.at("min_duration").get<double>(),
             c.at("min_return").get<double>(), c.at("length").get<long long>(),
             c.at("hop").get<long long>(), c.at("kinds").get<std::string>(), {},
             intervals(c.at("silent")), intervals(c.at("noise"))};
    for (const auto& e : c.at("events")) {
      // An event is an array of type, time, at, duration and cut_off; a type name that is not in
      // the map throws.
      one.events.push_back(ev(types.at(e.at(0).get<std::string>()), e.at(1).get<long long>(),
                              e.at(2).get<long long>(), e.at(3).get<long long>(),
                              e.at(4).get<bool>()));
    }
    cases.push_back(std::move(one));
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Stretches, ::testing::ValuesIn(table_cases()),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Before the tracker, summaries merged a block into the previous stretch
// when the block before it was of the same kind, had the index before it
// and ended where this one starts or later. With no minimums the tracker
// must give exactly those stretches.
std::vector<Interval> merged_as_before(const std::vector<TestBlock>& blocks, Kind kind) {
  std::vector<Interval> out;
  Kind previous = Kind::failed;
  // With -2 the first block, index 0, cannot pass for a successor; -1 would make it one.
  long long previous_index = -2;
  for (const TestBlock& b : blocks) {
    if (b.kind == kind) {
      // Both the index and the position must follow on. Blocks of 10 frames with a hop of 15 have
      // consecutive indexes, but 15 > 10 starts a new interval; with a hop of 5 they overlap and
      // become 0 to 15.
      if (previous == kind && previous_index + 1 == b.index && !out.empty() &&
          b.start <= out.back().end) {
        out.back().end = std::max(out.back().end, b.end);
      } else {
        out.push_back({b.start, b.end});
      }
    }
    // Updated for blocks of other kinds too, so that the signal block in "S.S" keeps the two
    // silent ones apart.
    previous = b.kind;
    previous_index = b.index;
  }
  return out;
}

TEST(StretchesWithoutMinimums, MergeAsSummariesDid) {
  std::mt19937 random(7);
  // S and N are listed twice, which makes four draws in seven one of them and gives longer runs to
  // merge. The fixed seed repeats the same trials in every run.
  const std::string letters = "SSNN.F_";
  for (int trial = 0; trial < 500; ++trial) {
    const long long length = 1 + random() % 12;
    const long long hop = 1 + random() % 16;  // shorter, equal and longer than the block
    std::string kinds;
    for (int i = 0; i < 40; ++i) kinds += letters[random() % letters.size()];
    const auto blocks = cut(length, hop, kinds);
    StretchTracker tracker;
    // The events are not needed here, but the finish() inside run() is: a stretch still open is
    // not yet in stretches().
    run(tracker, blocks);
    for (const Kind k : {Kind::silent, Kind::noise}) {
      ASSERT_EQ(tracker.stretches(k), merged_as_before(blocks, k))
          << "length " << length << ", hop " << hop << ", blocks " << kinds;
    }
  }
}

TEST(StretchesOpen, ReportedOnlyOnceLongEnough) {
  // 2 s are 20 frames: the first block leaves the silence at 10, too short to report, and the
  // second brings it to exactly the minimum, which is enough.
  StretchTracker tracker(kRate, 2, 0);
  tracker.add(0, 0, 10, Kind::silent);
  EXPECT_FALSE(tracker.open_stretch(Kind::silent));
  tracker.add(1, 10, 20, Kind::silent);
  // Must be an ASSERT, as the next line dereferences the result.
  ASSERT_TRUE(tracker.open_stretch(Kind::silent));
  EXPECT_EQ(*tracker.open_stretch(Kind::silent), (Interval{0, 20}));
  EXPECT_TRUE(tracker.stretches(Kind::silent).empty());
  EXPECT_FALSE(tracker.open_stretch(Kind::noise));
  tracker.finish();
  EXPECT_FALSE(tracker.open_stretch(Kind::silent));
  EXPECT_EQ(tracker.stretches(Kind::silent), (std::vector<Interval>{{0, 20}}));
  // Finishing again is allowed and gives no event a second time.
  EXPECT_TRUE(tracker.finish().empty());
}

TEST(StretchesStall, StretchStaysOpenAndTimeDoesNotAdvance) {
  // The minimum is 30 frames of silence, and 20 frames of something else are needed before its end
  // is told.
  StretchTracker tracker(kRate, 3, 2);
  EXPECT_TRUE(tracker.add(0, 0, 10, Kind::silent).empty());
  // Blocks of audio delivered before the stall are still analysed during it.
  tracker.stall(25);
  EXPECT_TRUE(tracker.stalled());
  EXPECT_TRUE(tracker.add(1, 10, 20, Kind::silent).empty());
  // This block would end at 30, past the stall at 25, whereas the one before ended at 20. The
  // refused call leaves the tracker as it was, so the same block is accepted after resume().
  EXPECT_THROW(tracker.add(2, 20, 30, Kind::silent), std::logic_error);
  tracker.resume();
  EXPECT_FALSE(tracker.stalled());
  // However long the stall was, the stretch is 3 s long only now.
  EXPECT_EQ(tracker.add(2, 20, 30, Kind::silent), (std::vector<StretchEvent>{s_start(0, 30)}));
  // 10 frames of signal are less than the 20 of the minimum return, so no end is given yet.
  EXPECT_TRUE(tracker.add(3, 30, 40, Kind::signal).empty());
  tracker.stall(40);
  // finish() works during a stall. The silence ended at 30 and lasted 30 frames, the input had
  // reached 40, and the flag tells that the end was cut off before the return was long enough.
  EXPECT_EQ(tracker.finish(), (std::vector<StretchEvent>{s_end(30, 40, 30, true)}));
}

TEST(StretchesStall, Misuse) {
  StretchTracker tracker;
  tracker.add(0, 0, 10, Kind::silent);
  EXPECT_THROW(tracker.resume(), std::logic_error);
  // A stall cannot lie before the end of the last block, here 10. The refusal does not start a
  // stall, so stall(10) still succeeds.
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
  // NaN needs a case of its own, because a comparison such as nan < 0 is false.
  for (const Bad& b : {Bad{0, 0, 0}, Bad{-1, 0, 0}, Bad{kRate, -0.5, 0}, Bad{kRate, 0, -1},
                       Bad{kRate, nan, 0}, Bad{kRate, 0, inf}}) {
    EXPECT_THROW(StretchTracker(b.rate, b.min_duration, b.min_return), std::invalid_argument)
        << b.rate << " " << b.min_duration << " " << b.min_return;
  }
  StretchTracker tracker;
  EXPECT_THROW(tracker.add(0, 10, 5, Kind::silent), std::invalid_argument);
  // Indexes may start above 0; after that they must grow and the starts must not go back.
  tracker.add(3, 30, 40, Kind::silent);
  EXPECT_THROW(tracker.add(3, 40, 50, Kind::silent), std::invalid_argument);  // index again
  EXPECT_THROW(tracker.add(4, 20, 50, Kind::silent), std::invalid_argument);  // starts earlier
  EXPECT_THROW(tracker.stretches(Kind::signal), std::invalid_argument);
  tracker.finish();
  // Index and start are in order here, so finish() is the only reason for the refusal.
  EXPECT_THROW(tracker.add(4, 40, 50, Kind::silent), std::logic_error);
}

}  // namespace
}  // namespace korvane_detect
