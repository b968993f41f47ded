/*
 * Turns a silence or noise event into one line of JSON in two steps: event_line() copies the
 * event's frame counts, and format_event() writes them as seconds. Between the two a caller can
 * set wall_time and reason, which event_line() leaves empty.
 */
#include "rules/event_format.hpp"

#include <cstdio>
#include <ctime>

#include "rules/json_text.hpp"

namespace korvane_detect {

EventLine event_line(const StretchEvent& e) {
  EventLine line;
  line.event = event_name(e.type);
  line.time = e.time;
  line.detected_at = e.detected_at;
  // For other types the optional stays empty, so format_event() leaves the key out; an end of zero
  // length still gets it.
  if (e.type == StretchEvent::Type::silence_end || e.type == StretchEvent::Type::noise_end) {
    line.duration = e.duration;
  }
  line.cut_off = e.cut_off;
  return line;
}

std::string format_event(const std::string& file, std::optional<int> channel,
                         const EventLine& e, int samplerate) {
  // Written by hand to keep the fields in this order.
  std::string line = "{" + file_members(file);
  // Written as given, while block_line() adds 1 to its 0-based channel.
  if (channel) line += ",\"channel\":" + std::to_string(*channel);
  line += ",\"event\":" + json_text(e.event) +
          ",\"time\":" + json_text(seconds(e.time, samplerate)) +
          ",\"detected_at\":" + json_text(seconds(e.detected_at, samplerate));
  if (e.duration) line += ",\"duration\":" + json_text(seconds(*e.duration, samplerate));
  if (e.cut_off) line += ",\"cut_off\":true";
  if (e.wall_time) line += ",\"wall_time\":" + json_text(iso8601_utc(*e.wall_time));
  if (e.reason) line += ",\"reason\":" + json_text(*e.reason);
  line += "}\n";
  return line;
}

std::string iso8601_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounded down, also before 1970, so that the seconds stay those of gmtime.
  const auto ms = floor<milliseconds>(when.time_since_epoch()).count();
  long long secs = ms / 1000;
  long long milli = ms % 1000;
  // Division truncates towards zero: -1 ms gives secs 0 and milli -1, which become -1 and 999,
  // hence 1969-12-31T23:59:59.999Z.
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return buf;
}

}  // namespace korvane_detect
