// The board's timeline under a station that flickers: past the span cap,
// neighbouring stretches fold into spans that say how many they stand for,
// while the counts stay exact and a lone stretch stays where it was.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "board_text.hpp"
#include "station_state.hpp"

namespace korvane_monitor {
namespace {

using namespace std::chrono_literals;

StationEvent ev(const std::string& kind, Wall at) {
  StationEvent e;
  e.kind = kind;
  e.wall = at;
  e.json = "{\"event\":\"" + kind + "\"}";
  return e;
}

// A station that has just opened, on a board that keeps `cap` spans.
struct Fixture {
  explicit Fixture(size_t cap) : board(cap) {
    board.add("A", "/in", false, now - 25h);
    board.opened("A", 1, now - 25h);
  }
  // `n` silences of `length`, one every `period`, from `from`.
  void flicker(Wall from, int n, Wall::duration length, Wall::duration period) {
    for (int i = 0; i < n; ++i) {
      board.event("A", ev("silence_start", from + i * period));
      board.event("A", ev("silence_end", from + i * period + length));
    }
  }
  StationStatus status() const { return board.snapshot().front(); }

  const Wall now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  StationBoard board;
};

int total_count(const StationStatus& s) {
  int n = 0;
  for (const Span& span : s.timeline) n += span.count;
  return n;
}

Wall::duration total_covered(const StationStatus& s) {
  Wall::duration d{};
  for (const Span& span : s.timeline) d += span_covered(span);
  return d;
}

struct FlickerCase {
  size_t cap;
  int flips;
};

class TimelineCap : public ::testing::TestWithParam<FlickerCase> {};

// However many stretches come, the timeline keeps at most the cap, and
// its spans still add up to every stretch and all their time.
TEST_P(TimelineCap, FlickerStaysWithinTheCapAndKeepsItsTime) {
  const FlickerCase c = GetParam();
  Fixture f(c.cap);
  f.flicker(f.now - 20h, c.flips, 1s, 3s);
  const StationStatus s = f.status();
  EXPECT_LE(s.timeline.size(), c.cap);
  EXPECT_EQ(total_count(s), c.flips);
  EXPECT_EQ(total_covered(s), c.flips * Wall::duration(1s));
  EXPECT_EQ(s.events.at({"silence_start", -1}), c.flips);  // counts are not coarsened
  // The spans stay in order and apart.
  for (size_t i = 1; i < s.timeline.size(); ++i)
    EXPECT_LE(*s.timeline[i - 1].end, s.timeline[i].start) << i;
}

INSTANTIATE_TEST_SUITE_P(Caps, TimelineCap,
                         ::testing::Values(FlickerCase{1, 10}, FlickerCase{8, 8},
                                           FlickerCase{8, 9}, FlickerCase{8, 1000},
                                           FlickerCase{StationBoard::kTimelineSpans, 5000}));

// A short silence hours away from a flicker is the last to fold: it is
// still drawn alone, where it was, however long the flicker goes on.
TEST(Timeline, ALoneShortSilenceStaysVisibleBesideAFlicker) {
  Fixture f(8);
  const Wall lone = f.now - 10h;
  f.board.event("A", ev("silence_start", lone));
  f.board.event("A", ev("silence_end", lone + 2s));
  f.flicker(f.now - 5h, 500, 1s, 3s);
  const StationStatus s = f.status();
  ASSERT_LE(s.timeline.size(), 8u);
  ASSERT_FALSE(s.timeline.empty());
  const Span& first = s.timeline.front();
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(first.start, lone);
  EXPECT_EQ(first.end, lone + 2s);
}

// Spans of other kinds do not fold into the flicker: a short outage
// among many silences stays a down span of its own, even when the two
// flickers around it must fold into one across it.
TEST(Timeline, KindsFoldOnlyWithTheirOwn) {
  Fixture f(2);
  f.flicker(f.now - 5h, 100, 1s, 3s);
  f.board.event("A", ev("down", f.now - 4h));
  f.board.event("A", ev("up", f.now - 4h + 5s));
  f.flicker(f.now - 3h, 100, 1s, 3s);
  const StationStatus s = f.status();
  EXPECT_LE(s.timeline.size(), 2u);
  int downs = 0;
  for (const Span& span : s.timeline) {
    if (span.state != State::down) continue;
    ++downs;
    EXPECT_EQ(span.count, 1);
    EXPECT_EQ(span.start, f.now - 4h);
  }
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(total_count(s), 201);
}

// Spans that fold still fall off the 24-hour timeline by their end.
TEST(Timeline, FoldedSpansFallOffAfterADay) {
  Fixture f(8);
  f.flicker(f.now - 25h, 300, 1s, 3s);  // all over before the last 24 hours
  f.flicker(f.now - 2h, 300, 1s, 3s);
  const StationStatus s = f.status();
  EXPECT_EQ(total_count(s), 300);
  for (const Span& span : s.timeline) EXPECT_GE(span.start, f.now - 2h);
}

// /status.json of a station that never stops flickering stops growing
// once its timeline is full: only the counts' digits go on.
TEST(Timeline, StatusJsonStopsGrowingWithTheFlicker) {
  Fixture f(StationBoard::kTimelineSpans);
  f.flicker(f.now - 20h, 2000, 1s, 2s);
  const size_t full = status_json(f.board.snapshot(), f.now).size();
  f.flicker(f.now - 18h, 20000, 1s, 2s);
  const size_t later = status_json(f.board.snapshot(), f.now).size();
  EXPECT_LE(later, full + StationBoard::kTimelineSpans * 4);
  EXPECT_LT(later, 16000u);  // 64 such stations: well under 1 MB
}

// The page learns how many stretches a span stands for and their time.
TEST(Timeline, StatusJsonWritesAFoldedSpansCountAndSeconds) {
  Fixture f(1);
  f.flicker(f.now - 1h, 3, 500ms, 3s);
  const std::string json = status_json(f.board.snapshot(), f.now);
  EXPECT_NE(json.find("\"count\":3,\"seconds\":1.5}"), std::string::npos) << json;
}

}  // namespace
}  // namespace korvane_monitor
