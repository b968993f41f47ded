/*
 * Writes the same station snapshots as two texts: metrics_text gives metric families with HELP and
 * TYPE lines, status_json one JSON object. Both take the present time from the caller, so all
 * durations in one text refer to the same instant, and both append to a local string without
 * keeping state between calls. Channels count from 0 in the data and from 1 in the output. The
 * small helpers at the top hold the escaping and number rules, which differ between the two
 * formats.
 */
#include "board_text.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "rules/event_format.hpp"
#include "rules/json_text.hpp"

namespace korvane_monitor {
namespace {

using korvane_detect::iso8601_utc;
using korvane_detect::json_text;

// The states for which metrics_text writes a sample per channel. A state missing here would leave
// its channel with 0 in every sample, so a new State belongs in this list and in the rank of
// status_json.
constexpr State kStates[] = {State::signal, State::silent, State::noise, State::down,
                             State::stalled};

double seconds_between(Wall from, Wall to) {
  // A start later than the end, as when the clock was set back, gives 0 rather than a negative
  // duration.
  return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

// A label value as the text format escapes it.
std::string label(const std::string& v) {
  // One pass over the characters, so a backslash added for a quote is not itself escaped again.
  // Backslash, quote and newline are the characters that would break a quoted label value; others
  // pass unchanged.
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string number(double v) {
  // printf would write "nan" and "inf"; the format's own spellings are set here. Seventeen
  // significant digits let a double be read back exactly, and the longest such text fits in the
  // buffer.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// A bucket's bound, as short as it is written.
std::string bound(double v) {
  // With number() a bound of 0.1 would come out as 0.10000000000000001. The bound is part of a
  // series' identity, so it has to stay short and the same; %g keeps six significant digits.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// JSON has no NaN or infinity, so these become null. The metrics text can carry them, which is why
// a peak of minus infinity is -Inf there and null here.
std::string json_number(double v) { return std::isfinite(v) ? json_text(v) : "null"; }

class Family {
 public:
  // The constructor writes the header at once, so a family without samples still shows its two
  // header lines. The string passed in must outlive the object, which keeps a reference to it.
  Family(std::string& out, const char* name, const char* type, const char* help)
      : out_(out), name_(name) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // `labels`: already written, e.g. station="x",channel="1"
  void sample(const std::string& labels, double value, const char* suffix = "") {
    // The header carries the bare name; counters and histograms add their suffix per sample, such
    // as _total or _bucket.
    out_ += name_ + suffix + "{" + labels + "} " + number(value) + "\n";
  }

 private:
  std::string& out_;
  std::string name_;
};

std::string station_label(const StationStatus& s) { return "station=\"" + label(s.name) + "\""; }

std::string channel_labels(const StationStatus& s, size_t c) {
  std::string l = station_label(s);
  // The channel label appears only for stations judged per channel; a station judged as a whole
  // has one series without it.
  if (s.per_channel) l += ",channel=\"" + std::to_string(c + 1) + "\"";
  return l;
}

}  // namespace

std::string metrics_text(const std::vector<StationStatus>& stations, Wall now) {
  std::string out;
  {
    Family f(out, "korvane_station_state", "gauge",
             "1 for the state the station (or channel) is in, 0 for the others.");
    // The samples of one family must stand together under its header, so the loop over the
    // stations is repeated in each family instead of wrapping them all.
    for (const auto& s : stations)
      for (size_t c = 0; c < s.channels.size(); ++c)
        for (State st : kStates)
          f.sample(channel_labels(s, c) + ",state=\"" + state_name(st) + "\"",
                   s.channels[c].state == st ? 1 : 0);
  }
  {
    Family f(out, "korvane_station_state_seconds", "gauge", "Seconds in the present state.");
    for (const auto& s : stations)
      for (size_t c = 0; c < s.channels.size(); ++c)
        f.sample(channel_labels(s, c), seconds_between(s.channels[c].since, now));
  }
  {
    Family f(out, "korvane_station_peak_dbfs", "gauge", "The last block's peak level in dBFS.");
    for (const auto& s : stations)
      for (size_t c = 0; c < s.channels.size(); ++c)
        if (s.channels[c].has_peak) f.sample(channel_labels(s, c), s.channels[c].peak_dbfs);
  }
  {
    Family f(out, "korvane_station_events", "counter", "Events by kind.");
    for (const auto& s : stations)
      for (const auto& [key, count] : s.events) {
        std::string l = station_label(s);
        // A negative channel in the key marks an event of the station as a whole, which gets no
        // channel label.
        if (key.second >= 0) l += ",channel=\"" + std::to_string(key.second + 1) + "\"";
        f.sample(l + ",event=\"" + label(key.first) + "\"", static_cast<double>(count), "_total");
      }
  }
  {
    Family f(out, "korvane_station_blocks", "counter", "Blocks analysed.");
    for (const auto& s : stations) f.sample(station_label(s), s.blocks, "_total");
  }
  {
    Family f(out, "korvane_station_reconnects", "counter", "Times the input came back after it was down.");
    for (const auto& s : stations) f.sample(station_label(s), s.reconnects, "_total");
  }
  {
    Family f(out, "korvane_station_alerts", "counter",
             "Alerts by outcome: sent, failed, dropped (queue full), suppressed (cool-down).");
    for (const auto& s : stations) {
      const std::pair<const char*, long long> outcomes[] = {{"sent", s.alerts_sent},
                                                            {"failed", s.alerts_failed},
                                                            {"dropped", s.alerts_dropped},
                                                            {"suppressed", s.alerts_suppressed}};
      for (const auto& [name, n] : outcomes)
        f.sample(station_label(s) + ",outcome=\"" + name + "\"", static_cast<double>(n), "_total");
    }
  }
  {
    Family f(out, "korvane_station_verdict_delay_seconds", "histogram",
             "From a block's last sample to its verdict.");
    for (const auto& s : stations) {
      long long cumulative = 0;
      // The snapshot counts each delay in one bucket, while the format wants each bucket to
      // include those below it: counts of 3, 2 and 1 are written as 3, 5 and 6.
      for (size_t b = 0; b < kDelayBuckets.size(); ++b) {
        cumulative += s.delay_buckets[b];
        f.sample(station_label(s) + ",le=\"" + bound(kDelayBuckets[b]) + "\"",
                 static_cast<double>(cumulative), "_bucket");
      }
      // The last bucket uses the full count, so it also takes in delays above the highest bound
      // and equals the _count sample.
      f.sample(station_label(s) + ",le=\"+Inf\"", static_cast<double>(s.delay_count), "_bucket");
      f.sample(station_label(s), s.delay_sum, "_sum");
      f.sample(station_label(s), static_cast<double>(s.delay_count), "_count");
    }
  }
  return out;
}

std::string status_json(const std::vector<StationStatus>& stations, Wall now) {
  std::string out = "{\"now\":" + json_text(iso8601_utc(now)) + ",\"stations\":[";
  bool first = true;
  // Each station must have at least one channel, since the search for the worst starts from the
  // first.
  for (const auto& s : stations) {
    if (!first) out += ",";
    first = false;
    // The station's own state: the worst of its channels'.
    const ChannelStatus* worst = &s.channels.front();
    // A higher rank is worse, and signal falls to the default 0. The comparison below is strict,
    // so among equals the first channel stays: noise, silent, silent rank 1, 2, 2 and the second
    // channel gives the station's state and since.
    auto rank = [](State st) {
      switch (st) {
        case State::down: return 4;
        case State::stalled: return 3;
        case State::silent: return 2;
        case State::noise: return 1;
        default: return 0;
      }
    };
    for (const auto& c : s.channels)
      if (rank(c.state) > rank(worst->state)) worst = &c;
    out += "{\"name\":" + json_text(s.name) + ",\"input\":" + json_text(s.input) +
           ",\"state\":" + json_text(state_name(worst->state)) +
           ",\"since\":" + json_text(iso8601_utc(worst->since)) +
           ",\"seconds_in_state\":" + json_number(seconds_between(worst->since, now));
    // The station's level is that of its loudest channel: peaks of -40 and -12.5 give -12.5.
    // Channels without a peak are passed over, and null is written when none has one.
    double level = -INFINITY;
    bool any = false;
    for (const auto& c : s.channels)
      if (c.has_peak) {
        level = any ? std::max(level, c.peak_dbfs) : c.peak_dbfs;
        any = true;
      }
    out += ",\"peak_dbfs\":" + (any ? json_number(level) : std::string("null"));
    if (s.down) out += ",\"down_reason\":" + json_text(s.down_reason);
    if (s.per_channel) {
      out += ",\"channels\":[";
      for (size_t c = 0; c < s.channels.size(); ++c) {
        const auto& ch = s.channels[c];
        if (c) out += ",";
        out += "{\"channel\":" + std::to_string(c + 1) + ",\"state\":" +
               json_text(state_name(ch.state)) +
               ",\"seconds_in_state\":" + json_number(seconds_between(ch.since, now)) +
               ",\"peak_dbfs\":" + (ch.has_peak ? json_number(ch.peak_dbfs) : "null") + "}";
      }
      out += "]";
    }
    out += ",\"blocks\":" + std::to_string(s.blocks) +
           ",\"reconnects\":" + std::to_string(s.reconnects) +
           ",\"alerts\":{\"sent\":" + std::to_string(s.alerts_sent) +
           ",\"failed\":" + std::to_string(s.alerts_failed) +
           ",\"dropped\":" + std::to_string(s.alerts_dropped) +
           ",\"suppressed\":" + std::to_string(s.alerts_suppressed) + "},\"events\":{";
    // Events are counted per kind and channel, but the JSON names only the kind, so the channels
    // are added up first: 2 on one channel and 3 on another give 5. Without this a key would be
    // repeated in the object.
    std::map<std::string, long long> by_kind;
    for (const auto& [key, n] : s.events) by_kind[key.first] += n;
    bool f2 = true;
    for (const auto& [kind, n] : by_kind) {
      if (!f2) out += ",";
      f2 = false;
      out += json_text(kind) + ":" + std::to_string(n);
    }
    out += "},\"last_events\":[";
    for (size_t i = 0; i < s.last_events.size(); ++i) {
      if (i) out += ",";
      // The event's text goes in as it is, so it must already be a complete JSON value; quoting it
      // would turn the object into a string.
      out += s.last_events[i].json;
    }
    out += "],\"timeline\":[";
    for (size_t i = 0; i < s.timeline.size(); ++i) {
      const Span& span = s.timeline[i];
      if (i) out += ",";
      out += "{\"state\":" + json_text(state_name(span.state));
      // The channel and the end are optional: a span without a channel omits that key, while one
      // still running keeps its end key with null.
      if (span.channel) out += ",\"channel\":" + std::to_string(*span.channel + 1);
      out += ",\"start\":" + json_text(iso8601_utc(span.start)) + ",\"end\":" +
             (span.end ? json_text(iso8601_utc(*span.end)) : std::string("null"));
      // A span that stands for several: how many, and their time in all.
      if (span.count > 1)
        out += ",\"count\":" + std::to_string(span.count) + ",\"seconds\":" +
               json_number(std::round(std::chrono::duration<double>(span_covered(span)).count() * 1000) / 1000);
      out += "}";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace korvane_monitor
