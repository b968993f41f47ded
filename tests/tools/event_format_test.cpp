/*
 * Checks the JSON line written for an event and the UTC text of its wall time. Each table row
 * builds an EventLine, either by passing a StretchEvent through event_line or by hand for the
 * stalled and down events, and one parameterised test compares the whole output of format_event
 * with the expected text. The order of the members and the closing newline are therefore part of
 * what is checked. Positions are held in frames and come out as seconds at the row's samplerate,
 * and a member that does not apply is left out rather than written as null.
 */
#include "rules/event_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace korvane_detect {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;
using Type = StretchEvent::Type;

struct LineCase {
  const char* name;
  std::string file;
  std::optional<int> channel;
  EventLine event;
  int samplerate;
  const char* expected;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// LineCase. It makes a failure show the row's name instead of a dump of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class EventLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(EventLines, FieldsInOrder) {
  const LineCase& c = GetParam();
  EXPECT_EQ(format_event(c.file, c.channel, c.event, c.samplerate), c.expected);
}

EventLine stalled_at(long long frame, long long ms_since_epoch) {
  EventLine e;
  e.event = "stalled";
  e.time = frame;
  e.detected_at = frame;
  e.wall_time = system_clock::time_point(milliseconds(ms_since_epoch));
  return e;
}

// A duration is tied to the type of the event, not to its value: the start row holds 7 and prints
// none, while the end of a zero-length stretch prints 0.0. In end_with_channel, 4410 / 44100 gives
// 0.1 and 22050 / 44100 gives 0.5; in cut_off, 1 / 3 needs all sixteen digits to read back as the
// same double.
INSTANTIATE_TEST_SUITE_P(
    Table, EventLines,
    ::testing::Values(
        // Start events carry neither a duration nor a cut-off, even when the
        // event's duration field holds something.
        LineCase{"start", "a.wav", std::nullopt,
                 event_line(StretchEvent{Type::silence_start, 16000, 32000, 7, false}),
                 16000, "{\"file\":\"a.wav\",\"event\":\"silence_start\",\"time\":1.0,"
                        "\"detected_at\":2.0}\n"},
        LineCase{"end_with_channel", "a.wav", 2,
                 event_line(StretchEvent{Type::noise_end, 4410, 44100, 22050, false}),
                 44100, "{\"file\":\"a.wav\",\"channel\":2,\"event\":\"noise_end\",\"time\":0.1,"
                        "\"detected_at\":1.0,\"duration\":0.5}\n"},
        LineCase{"cut_off", "-", std::nullopt,
                 event_line(StretchEvent{Type::silence_end, 3, 3, 1, true}), 3,
                 "{\"file\":\"-\",\"event\":\"silence_end\",\"time\":1.0,\"detected_at\":1.0,"
                 "\"duration\":0.3333333333333333,\"cut_off\":true}\n"},
        LineCase{"zero_length_stretch_end", "a.wav", std::nullopt,
                 event_line(StretchEvent{Type::noise_end, 0, 10, 0, false}), 10,
                 "{\"file\":\"a.wav\",\"event\":\"noise_end\",\"time\":0.0,\"detected_at\":1.0,"
                 "\"duration\":0.0}\n"},
        LineCase{"stalled_with_wall_time", "http://radio/live", 1,
                 stalled_at(80000, 1797825906123), 16000,
                 "{\"file\":\"http://radio/live\",\"channel\":1,\"event\":\"stalled\","
                 "\"time\":5.0,\"detected_at\":5.0,"
                 "\"wall_time\":\"2026-12-21T04:05:06.123Z\"}\n"},
        LineCase{"down_with_reason", "http://radio/live", std::nullopt,
                 [] {
                   EventLine e = stalled_at(80000, 1797825906123);
                   e.event = "down";
                   // The quotes are there to be escaped: the reason goes into a JSON string just
                   // as the file name does.
                   e.reason = "HTTP 404 \"Not Found\"";
                   return e;
                 }(),
                 16000,
                 "{\"file\":\"http://radio/live\",\"event\":\"down\",\"time\":5.0,"
                 "\"detected_at\":5.0,\"wall_time\":\"2026-12-21T04:05:06.123Z\","
                 "\"reason\":\"HTTP 404 \\\"Not Found\\\"\"}\n"},
        // Names need not be UTF-8 or free of quotes; the line must stay JSON,
        // and a name that is not UTF-8 keeps its bytes beside the text.
        LineCase{"file_name_escaped", std::string("q\"\\\xff.wav"), std::nullopt,
                 event_line(StretchEvent{Type::noise_start, 0, 1, 0, false}), 1,
                 "{\"file\":\"q\\\"\\\\\xEF\xBF\xBD.wav\",\"file_bytes\":\"cSJc/y53YXY=\","
                 "\"event\":\"noise_start\",\"time\":0.0,\"detected_at\":1.0}\n"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The time before the epoch tells rounding down from rounding toward zero: -1 ms must fall in the
// last second of 1969 as .999, not become a negative fraction of the first second of 1970.
TEST(Iso8601Utc, MillisecondsRoundedDown) {
  struct Case {
    long long ms;
    const char* text;
  };
  for (const Case& c : {Case{0, "1970-01-01T00:00:00.000Z"},
                        Case{1797825906123, "2026-12-21T04:05:06.123Z"},
                        Case{-1, "1969-12-31T23:59:59.999Z"}}) {
    EXPECT_EQ(iso8601_utc(system_clock::time_point(milliseconds(c.ms))), c.text) << c.ms;
  }
  // Below a millisecond is dropped, not rounded up.
  EXPECT_EQ(iso8601_utc(system_clock::time_point(std::chrono::microseconds(1999))),
            "1970-01-01T00:00:00.001Z");
}

}  // namespace
}  // namespace korvane_detect
