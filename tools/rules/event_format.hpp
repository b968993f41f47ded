// One event of a watched input as a line of JSON Lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "rules/stretches.hpp"

namespace korvane_detect {

struct EventLine {
  std::string event;          // "silence_start", ..., "stalled", "resumed", "down", "up"
  long long time = 0;         // frames
  long long detected_at = 0;  // frames
  std::optional<long long> duration;  // frames
  bool cut_off = false;
  // When the event happened by the clock (a stall: when the input stopped).
  std::optional<std::chrono::system_clock::time_point> wall_time;
  // Why a stream went down ("HTTP 404 Not Found").
  std::optional<std::string> reason;
};

EventLine event_line(const StretchEvent& event);

// {"file", ["channel",] "event", "time", "detected_at", ["duration",]
// ["cut_off": true,] ["wall_time",] ["reason"]} and a newline; times in seconds at
// `samplerate`, as the block report writes them. `channel` as the user
// numbers channels; none when the channels are mixed.
std::string format_event(const std::string& file, std::optional<int> channel,
                         const EventLine& event, int samplerate);

// ISO 8601 in UTC to the millisecond (rounded down), e.g.
// "2026-12-21T04:05:06.123Z".
std::string iso8601_utc(std::chrono::system_clock::time_point when);

}  // namespace korvane_detect
