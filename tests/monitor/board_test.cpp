// The board's state model, fed by a fake event source: what each event
// does to a station's state, time in state, counters and timeline, and how
// /metrics and /status.json write it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "board_text.hpp"
#include "station_state.hpp"

namespace korvane_monitor {
namespace {

using namespace std::chrono_literals;

// Now, to the second: the board keeps 24 hours back from the clock's now.
const Wall t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());

// Builds an event with just the fields the board tests need. Without a channel it concerns the
// whole input; the JSON carries the kind alone, enough to recognise the event in last_events.
StationEvent ev(const std::string& kind, Wall at, std::optional<int> channel = std::nullopt,
                const std::string& reason = {}) {
  StationEvent e;
  e.kind = kind;
  e.wall = at;
  e.channel = channel;
  e.reason = reason;
  e.json = "{\"event\":\"" + kind + "\"}";
  return e;
}

// Reads the first station of a fresh snapshot, so it suits boards with one station. Channels count
// from 0, and at() throws for one the station doesn't have, as it would if opened had not set up
// that many.
State state_of(const StationBoard& board, size_t channel = 0) {
  return board.snapshot().front().channels.at(channel).state;
}

struct Step {
  const char* kind;
  State after;
};

class BoardSequence : public ::testing::TestWithParam<std::vector<Step>> {};

// Each sequence starts from a station whose input just opened.
TEST_P(BoardSequence, StateFollowsEachEvent) {
  StationBoard board;
  board.add("A", "/in", false, t0);
  EXPECT_EQ(state_of(board), State::down);  // until it opens
  board.opened("A", 1, t0);
  EXPECT_EQ(state_of(board), State::signal);
  int k = 0;
  for (const Step& step : GetParam()) {
    // Each event comes a second after the one before, so the times given to the board strictly
    // increase.
    board.event("A", ev(step.kind, t0 + std::chrono::seconds(++k)));
    EXPECT_EQ(state_of(board), step.after) << "after " << step.kind;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Events, BoardSequence,
    ::testing::Values(
        std::vector<Step>{{"silence_start", State::silent}, {"silence_end", State::signal}},
        std::vector<Step>{{"noise_start", State::noise}, {"noise_end", State::signal}},
        // A stall hides the stretch it interrupts; after it the stretch is back.
        std::vector<Step>{{"silence_start", State::silent}, {"stalled", State::stalled},
                          {"resumed", State::silent}},
        // Down wins over everything, and ends the stretches of the run it ends.
        std::vector<Step>{{"silence_start", State::silent}, {"stalled", State::stalled},
                          {"down", State::down}, {"up", State::signal}},
        std::vector<Step>{{"noise_start", State::noise}, {"down", State::down},
                          {"up", State::signal}}));

TEST(Board, DownAndUpCountReconnectsAndMarkTheTimeline) {
  StationBoard board;
  board.add("A", "/in", false, t0);
  board.opened("A", 1, t0);
  board.event("A", ev("silence_start", t0 + 1s));
  board.event("A", ev("down", t0 + 5s, std::nullopt, "HTTP 404 Not Found"));
  StationStatus s = board.snapshot().front();
  EXPECT_TRUE(s.down);
  EXPECT_EQ(s.down_reason, "HTTP 404 Not Found");
  // The down at 5 s did two things to the timeline: it closed the silence begun at 1 s and opened
  // a span of its own, which has no end until the up at 9 s.
  ASSERT_EQ(s.timeline.size(), 2u);
  EXPECT_EQ(s.timeline[0].state, State::silent);
  EXPECT_EQ(s.timeline[0].end, t0 + 5s);  // cut where the stream went
  EXPECT_EQ(s.timeline[1].state, State::down);
  EXPECT_FALSE(s.timeline[1].end);
  board.event("A", ev("up", t0 + 9s));
  board.event("A", ev("down", t0 + 20s, std::nullopt, "end of stream"));
  board.event("A", ev("up", t0 + 21s));
  s = board.snapshot().front();
  // Two outages, each ended by an up, make two reconnects; the first opening isn't counted as one.
  EXPECT_EQ(s.reconnects, 2);
  EXPECT_FALSE(s.down);
  EXPECT_EQ(s.timeline[1].end, t0 + 9s);
  // Counters are keyed by kind and channel, with -1 for events that name no channel. The extra
  // parentheses keep the macro from splitting its argument at the comma inside the braces.
  EXPECT_EQ((s.events[{"down", -1}]), 2);
  EXPECT_EQ((s.events[{"up", -1}]), 2);
}

// A URL's outage holds the stretches open: down while away, the stretch
// again after the up, its span in the timeline broken by the down's only.
TEST(Board, AHeldDownKeepsTheStretchForAfterTheUp) {
  StationBoard board;
  board.add("S", "/in", true, t0);
  board.opened("S", 2, t0);
  board.event("S", ev("silence_start", t0 + 1s, 1));
  StationEvent down = ev("down", t0 + 5s, std::nullopt, "end of stream");
  // This flag is the difference from the test above: a down without it ends the open stretches,
  // while a held one merely covers them until the up.
  down.held = true;
  board.event("S", down);
  EXPECT_EQ(state_of(board, 1), State::down);
  board.event("S", ev("up", t0 + 9s));
  EXPECT_EQ(state_of(board, 0), State::signal);
  // No second silence_start was sent; the state comes from the stretch that stayed open through
  // the outage.
  EXPECT_EQ(state_of(board, 1), State::silent);
  const StationStatus s = board.snapshot().front();
  ASSERT_EQ(s.timeline.size(), 3u);
  EXPECT_EQ(s.timeline[0].end, t0 + 5s);
  EXPECT_EQ(s.timeline[1].state, State::down);
  EXPECT_EQ(s.timeline[2].state, State::silent);
  EXPECT_EQ(s.timeline[2].channel, 1);
  // The silence began at 1 s, but its second span starts at the up. The timeline reads silent 1-5
  // s, down 5-9 s, silent from 9 s, so spans of the outage and the silence don't overlap.
  EXPECT_EQ(s.timeline[2].start, t0 + 9s);
  EXPECT_FALSE(s.timeline[2].end);
  // One end closes the resumed span at 12 s; the first keeps the end the down gave it.
  board.event("S", ev("silence_end", t0 + 12s, 1));
  EXPECT_EQ(board.snapshot().front().timeline[2].end, t0 + 12s);
}

TEST(Board, PerChannelEventsTouchTheirChannelOnly) {
  StationBoard board;
  board.add("S", "/in", true, t0);
  board.opened("S", 2, t0);
  board.event("S", ev("silence_start", t0 + 1s, 1));
  EXPECT_EQ(state_of(board, 0), State::signal);
  EXPECT_EQ(state_of(board, 1), State::silent);
  // Named without a channel, the stall covers both channels, hiding the silence on channel 1 as
  // well as the signal on channel 0.
  board.event("S", ev("stalled", t0 + 2s));  // the whole input
  EXPECT_EQ(state_of(board, 0), State::stalled);
  EXPECT_EQ(state_of(board, 1), State::stalled);
}

TEST(Board, TimeInStateRestartsOnlyWhenTheStateChanges) {
  StationBoard board;
  board.add("A", "/in", false, t0);
  board.opened("A", 1, t0);
  const Wall since = board.snapshot().front().channels[0].since;
  // Neither a block nor an end without a matching start changes the state, so neither may move
  // `since`.
  board.block("A", std::nullopt, 0.5, 0.01);
  board.event("A", ev("noise_end", t0 + 3s));  // nothing was open: still signal
  EXPECT_EQ(board.snapshot().front().channels[0].since, since);
  board.event("A", ev("silence_start", t0 + 4s));
  EXPECT_GT(board.snapshot().front().channels[0].since, since);
}

TEST(Board, LastEventsAndTimelineAreBounded) {
  StationBoard board;
  board.add("A", "/in", false, t0);
  board.opened("A", 1, t0);
  // Stretches far in the past fall off the 24-hour timeline.
  board.event("A", ev("silence_start", t0 - 30h));
  // Ended 29 hours ago, the whole silence lies before the 24 hours kept.
  board.event("A", ev("silence_end", t0 - 29h));
  // Sends five events more than the list holds, on top of the silence pair, so the oldest seven
  // must go. The noise events carry the present time and so stay within the timeline's 24 hours.
  for (size_t i = 0; i < StationBoard::kLastEvents + 5; ++i)
    board.event("A", ev(i % 2 ? "noise_end" : "noise_start", std::chrono::system_clock::now()));
  const StationStatus s = board.snapshot().front();
  EXPECT_EQ(s.last_events.size(), StationBoard::kLastEvents);
  for (const Span& span : s.timeline) EXPECT_NE(span.state, State::silent);
}

TEST(Board, RestartKeepsCountersAndRemoveForgets) {
  StationBoard board;
  board.add("A", "/in", false, t0);
  board.opened("A", 1, t0);
  board.block("A", std::nullopt, 0.5, 0.01);
  board.alert("A", StationBoard::AlertOutcome::sent);
  // Adding a name again replaces the input and puts the station back to down until it opens, but
  // its counters go on from where they were.
  board.add("A", "/other", false, t0 + 1s);  // changed: starts over
  StationStatus s = board.snapshot().front();
  EXPECT_EQ(s.blocks, 1);
  EXPECT_EQ(s.alerts_sent, 1);
  EXPECT_TRUE(s.down);
  EXPECT_EQ(s.input, "/other");
  board.remove("A");
  EXPECT_TRUE(board.snapshot().empty());
  // An event for a name the board doesn't know must be ignored, not bring the station back.
  board.event("A", ev("down", t0));  // late news of a removed station
  EXPECT_TRUE(board.snapshot().empty());
}

TEST(BoardText, MetricsWriteEveryStateEscapedLabelsAndACumulativeHistogram) {
  StationBoard board;
  // The name holds a quote, a backslash and a newline, the three characters that Prometheus label
  // values escape.
  board.add("a \"b\"\\c\nd", "/in", false, t0);
  board.opened("a \"b\"\\c\nd", 1, t0);
  board.block("a \"b\"\\c\nd", std::nullopt, 1.0, 0.003);
  board.block("a \"b\"\\c\nd", std::nullopt, 0.0, 0.2);
  const std::string text = metrics_text(board.snapshot(), t0 + 5s);
  // Once C++ has read the literal, the label is station="a \"b\"\\c\nd", with the newline written
  // as a backslash and an n.
  const std::string l = "station=\"a \\\"b\\\"\\\\c\\nd\"";
  EXPECT_NE(text.find("korvane_station_state{" + l + ",state=\"signal\"} 1\n"), std::string::npos);
  // States the station isn't in are written too, with 0, so each state's series is there before it
  // first occurs.
  EXPECT_NE(text.find("korvane_station_state{" + l + ",state=\"down\"} 0\n"), std::string::npos);
  // Opened at t0 and written for t0 + 5 s, which gives 5.
  EXPECT_NE(text.find("korvane_station_state_seconds{" + l + "} 5\n"), std::string::npos);
  // The gauge follows the latest block: its peak of 0.0 has a logarithm of minus infinity, whereas
  // the first block's 1.0 would give 0 dBFS.
  EXPECT_NE(text.find("korvane_station_peak_dbfs{" + l + "} -Inf\n"), std::string::npos);
  // The delays are 0.003 and 0.2. None is within 0.0025, one is within 0.005, and both are within
  // 0.25; each bucket includes those below it, so +Inf equals the count.
  EXPECT_NE(text.find("_bucket{" + l + ",le=\"0.0025\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("_bucket{" + l + ",le=\"0.005\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("_bucket{" + l + ",le=\"0.25\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("_bucket{" + l + ",le=\"+Inf\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("korvane_station_verdict_delay_seconds_count{" + l + "} 2\n"), std::string::npos);
}

TEST(BoardText, StatusJsonGivesTheWorstChannelAndOpenSpans) {
  StationBoard board;
  board.add("S", "/in", true, t0);
  board.opened("S", 2, t0);
  board.event("S", ev("noise_start", t0 + 1s, 0));
  board.event("S", ev("silence_start", t0 + 2s, 1));
  const std::string json = status_json(board.snapshot(), t0 + 10s);
  EXPECT_NE(json.find("\"state\":\"silent\",\"since\":"), std::string::npos) << json;
  // Channels count from 0 in events but from 1 in the JSON: the noise sent for 0 appears under 1,
  // the silence sent for 1 under 2.
  EXPECT_NE(json.find("\"channels\":[{\"channel\":1,\"state\":\"noise\""), std::string::npos) << json;
  EXPECT_NE(json.find("{\"state\":\"silent\",\"channel\":2,\"start\":"), std::string::npos) << json;
  // Neither stretch has ended, and an open span is written with a null end rather than left out.
  EXPECT_NE(json.find("\"end\":null"), std::string::npos);
  // Each event's own JSON is put in as it stands, oldest first.
  EXPECT_NE(json.find("\"last_events\":[{\"event\":\"noise_start\"},{\"event\":\"silence_start\"}]"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace korvane_monitor
