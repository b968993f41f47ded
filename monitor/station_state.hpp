// What the monitor knows of its stations, shared by the station runs (which
// tell it what happens), the alert targets (which count what they send) and
// the HTTP server (which shows it). Thread-safe; readers take a snapshot.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane_monitor {

using Wall = std::chrono::system_clock::time_point;

enum class State { signal, silent, noise, down, stalled };
const char* state_name(State state);

// One event as the monitor tells it: the tool's event kinds and down/up.
struct StationEvent {
  std::string kind;             // "silence_start", ..., "stalled", "down", "up"
  std::optional<int> channel;   // 0-based, per channel only
  Wall wall;                    // when it happened by the clock
  std::string json;             // the event as one JSON object (no newline)
  std::string reason;           // down: why
  // down: the stretches stay open across the outage (a URL's feed, which
  // reconnects by itself), to go on after the up; otherwise they end.
  bool held = false;
};

// The delay from a block's last sample to its verdict, in seconds.
inline constexpr std::array<double, 12> kDelayBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0};

struct Span {
  State state;  // silent, noise or down
  std::optional<int> channel;
  Wall start;
  std::optional<Wall> end;  // open while none
  // Past the board's span cap, neighbouring stretches of one kind and
  // channel are drawn as one span: how many it stands for, and how long
  // they were in the state in all (the gaps between them not counted).
  int count = 1;
  Wall::duration covered{};  // when count > 1
};

// How long a closed span's stretches were in their state.
Wall::duration span_covered(const Span& span);

struct ChannelStatus {
  bool silent = false, noise = false;
  double peak_dbfs = 0.0;  // of the last block; -inf for digital silence
  bool has_peak = false;
  State state = State::down;
  Wall since;
};

struct StationStatus {
  std::string name;
  std::string input;
  bool per_channel = false;
  bool down = true;
  std::string down_reason = "starting";
  bool stalled = false;
  // One entry, or one per channel when per_channel (once the input opened).
  std::vector<ChannelStatus> channels;
  long long blocks = 0;
  long long reconnects = 0;
  long long alerts_sent = 0, alerts_failed = 0, alerts_dropped = 0, alerts_suppressed = 0;
  // (kind, channel or -1) -> count
  std::map<std::pair<std::string, int>, long long> events;
  std::array<long long, kDelayBuckets.size()> delay_buckets{};  // not cumulative
  long long delay_count = 0;
  double delay_sum = 0.0;
  std::deque<StationEvent> last_events;  // newest last
  std::deque<Span> timeline;             // the last 24 hours, at most the cap
};

class StationBoard {
 public:
  static constexpr size_t kLastEvents = 20;
  static constexpr std::chrono::hours kTimeline{24};
  // Spans kept per station, so that /status.json stays small for a station
  // that flickers: 64 stations' timelines at ~120 bytes a span make ~0.5 MB.
  static constexpr size_t kTimelineSpans = 64;

  // A board that keeps at most `timeline_spans` spans a station (a test or
  // benchmark asks for fewer or more).
  explicit StationBoard(size_t timeline_spans = kTimelineSpans)
      : timeline_spans_(std::max<size_t>(timeline_spans, 1)) {}

  // A station enters (down, "starting") or, when known, starts over with
  // its counters kept.
  void add(const std::string& name, const std::string& input, bool per_channel, Wall now);
  void remove(const std::string& name);

  // Its input opened with `channels` channels.
  void opened(const std::string& name, int channels, Wall now);
  // A block analysed: peak (linear, 0..1; NaN when unknown) and the delay.
  void block(const std::string& name, std::optional<int> channel, double peak, double delay_seconds);
  // An event happened: the state follows it.
  void event(const std::string& name, const StationEvent& event);
  enum class AlertOutcome { sent, failed, dropped, suppressed };
  void alert(const std::string& name, AlertOutcome outcome);

  std::vector<StationStatus> snapshot() const;

 private:
  void update_states(StationStatus& s, Wall now);
  static void prune(StationStatus& s, Wall now);
  void coarsen(StationStatus& s) const;

  const size_t timeline_spans_;
  mutable std::mutex mutex_;
  std::vector<StationStatus> stations_;  // in the order they came
  StationStatus* find(const std::string& name);
};

}  // namespace korvane_monitor
