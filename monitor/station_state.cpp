/*
 * Holds the present picture of the stations and a bounded history of their states, behind one
 * mutex that each public call takes. A station enters through add() as down, opened() makes it
 * live, and from then on event() moves flags and timeline spans together, while block() and
 * alert() only measure and count. The state shown is derived: update_states() works it out from
 * the flags, so a call that changes a state flag runs it before the lock is released. Apart from
 * add(), a call for a name that is not on the board does nothing.
 */
#include "station_state.hpp"

#include <algorithm>
#include <cmath>

namespace korvane_monitor {

const char* state_name(State state) {
  switch (state) {
    case State::signal: return "signal";
    case State::silent: return "silent";
    case State::noise: return "noise";
    case State::down: return "down";
    case State::stalled: return "stalled";
  }
  // Reached only with a value outside the enumerators; without a default case the compiler can
  // warn about a state added later.
  return "signal";
}

// A single span that is still open counts as zero. For a folded one, end minus start would count
// the gaps too: 0-2 s and 3-4 s folded are 4 s end to end, but 3 s covered.
Wall::duration span_covered(const Span& span) {
  if (span.count > 1) return span.covered;
  return span.end ? *span.end - span.start : Wall::duration{};
}

// The caller must hold mutex_ and drop the pointer with it, since adding or removing a station can
// move the entries.
StationStatus* StationBoard::find(const std::string& name) {
  for (StationStatus& s : stations_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

void StationBoard::add(const std::string& name, const std::string& input, bool per_channel,
                       Wall now) {
  std::lock_guard<std::mutex> lock(mutex_);
  StationStatus* s = find(name);
  if (!s) {
    stations_.emplace_back();
    s = &stations_.back();
    s->name = name;
  }
  s->input = input;
  s->per_channel = per_channel;
  s->down = true;
  s->down_reason = "starting";
  s->stalled = false;
  // What was open ends with the run that saw it.
  for (Span& span : s->timeline) {
    if (!span.end) span.end = now;
  }
  // One entry until opened() tells the channel count. A fresh entry is already down, so
  // update_states() sees no change and since must be set by hand.
  s->channels.assign(1, ChannelStatus{});
  s->channels[0].since = now;
  update_states(*s, now);
}

void StationBoard::remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  stations_.erase(std::remove_if(stations_.begin(), stations_.end(),
                                 [&](const StationStatus& s) { return s.name == name; }),
                  stations_.end());
}

void StationBoard::opened(const std::string& name, int channels, Wall now) {
  std::lock_guard<std::mutex> lock(mutex_);
  StationStatus* s = find(name);
  if (!s) return;
  const size_t n = s->per_channel ? static_cast<size_t>(std::max(channels, 1)) : 1;
  if (s->channels.size() != n) {
    // Copied out first, because assign() replaces the element a reference would point to. The
    // copies carry the old state, so update_states() below sets since on those whose state
    // changes.
    const ChannelStatus first = s->channels.empty() ? ChannelStatus{} : s->channels[0];
    s->channels.assign(n, first);
  }
  for (ChannelStatus& c : s->channels) c.silent = c.noise = c.has_peak = false;
  s->down_reason.clear();
  s->down = false;
  update_states(*s, now);
}

void StationBoard::block(const std::string& name, std::optional<int> channel, double peak,
                         double delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  StationStatus* s = find(name);
  if (!s) return;
  ++s->blocks;
  const size_t c = channel ? static_cast<size_t>(*channel) : 0;
  // A channel beyond the entries gets no peak, though the block is still counted. A peak of 0.5
  // gives about -6.02 dBFS.
  if (c < s->channels.size() && !std::isnan(peak)) {
    s->channels[c].peak_dbfs = 20.0 * std::log10(peak);
    s->channels[c].has_peak = true;
  }
  // Finds the first bound not below the delay: 0.003 s passes 0.001 and 0.0025 and lands in the
  // 0.005 bucket. A delay above 5 s lands in none and shows only in delay_count and delay_sum.
  size_t b = 0;
  while (b < kDelayBuckets.size() && delay > kDelayBuckets[b]) ++b;
  if (b < kDelayBuckets.size()) ++s->delay_buckets[b];
  ++s->delay_count;
  s->delay_sum += delay;
}

// Spans take the event's own time, e.wall, while a channel's since takes the clock at this call. A
// kind not handled below is still counted and listed, but changes no state.
void StationBoard::event(const std::string& name, const StationEvent& e) {
  std::lock_guard<std::mutex> lock(mutex_);
  StationStatus* s = find(name);
  if (!s) return;
  ++s->events[{e.kind, e.channel ? *e.channel : -1}];
  s->last_events.push_back(e);
  while (s->last_events.size() > kLastEvents) s->last_events.pop_front();
  // Which channels the event is about: its own, or all of them.
  auto each = [&](auto&& f) {
    for (size_t c = 0; c < s->channels.size(); ++c) {
      if (!e.channel || static_cast<size_t>(*e.channel) == c) f(s->channels[c]);
    }
  };
  auto open_span = [&](State st) { s->timeline.push_back({st, e.channel, e.wall, std::nullopt}); };
  auto close_span = [&](State st) {
    // Searched from the newest back, matching state and channel, so one channel's end never closes
    // another's span. With no open match the timeline stays as it is.
    for (auto it = s->timeline.rbegin(); it != s->timeline.rend(); ++it) {
      if (it->state == st && it->channel == e.channel && !it->end) {
        it->end = e.wall;
        break;
      }
    }
  };
  const Wall now = std::chrono::system_clock::now();
  if (e.kind == "silence_start") {
    each([](ChannelStatus& c) { c.silent = true; });
    open_span(State::silent);
  } else if (e.kind == "silence_end") {
    each([](ChannelStatus& c) { c.silent = false; });
    close_span(State::silent);
  } else if (e.kind == "noise_start") {
    each([](ChannelStatus& c) { c.noise = true; });
    open_span(State::noise);
  } else if (e.kind == "noise_end") {
    each([](ChannelStatus& c) { c.noise = false; });
    close_span(State::noise);
  } else if (e.kind == "stalled") {
    s->stalled = true;
  } else if (e.kind == "resumed") {
    s->stalled = false;
  } else if (e.kind == "down") {
    s->down = true;
    s->stalled = false;
    s->down_reason = e.reason.empty() ? "down" : e.reason;
    // A stretch the stream was in ends where the stream went.
    for (Span& span : s->timeline) {
      if (!span.end) span.end = e.wall;
    }
    // When held, the flags survive although their spans were just closed; the up event reads them
    // to open new spans.
    if (!e.held) {
      for (ChannelStatus& c : s->channels) c.silent = c.noise = false;
    }
    // Opened after the loop above, which would otherwise close it at once.
    open_span(State::down);
  } else if (e.kind == "up") {
    s->down = false;
    s->down_reason.clear();
    ++s->reconnects;
    close_span(State::down);
    // The stretches held across the outage go on from here.
    for (size_t c = 0; c < s->channels.size(); ++c) {
      // Written the way the events write their channel, or close_span() would not match these
      // spans at the later end event.
      const std::optional<int> channel =
          s->per_channel ? std::optional<int>(static_cast<int>(c)) : std::nullopt;
      const ChannelStatus& cs = s->channels[c];
      if (cs.silent) s->timeline.push_back({State::silent, channel, e.wall, std::nullopt});
      if (cs.noise) s->timeline.push_back({State::noise, channel, e.wall, std::nullopt});
    }
  }
  // Pruning comes before folding, so that recent spans are not merged to make room for expired
  // ones.
  update_states(*s, now);
  prune(*s, now);
  coarsen(*s);
}

void StationBoard::alert(const std::string& name, AlertOutcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  StationStatus* s = find(name);
  if (!s) return;
  switch (outcome) {
    case AlertOutcome::sent: ++s->alerts_sent; break;
    case AlertOutcome::failed: ++s->alerts_failed; break;
    case AlertOutcome::dropped: ++s->alerts_dropped; break;
    case AlertOutcome::suppressed: ++s->alerts_suppressed; break;
  }
}

void StationBoard::update_states(StationStatus& s, Wall now) {
  for (ChannelStatus& c : s.channels) {
    // The order is the precedence: a silent channel of a stalled station shows as stalled, and as
    // silent again once the stall ends.
    const State st = s.down      ? State::down
                     : s.stalled ? State::stalled
                     : c.silent  ? State::silent
                     : c.noise   ? State::noise
                                 : State::signal;
    if (st != c.state) {
      c.state = st;
      c.since = now;
    }
  }
}

void StationBoard::prune(StationStatus& s, Wall now) {
  // Stops at the first span that is open or ended within the window.
  while (!s.timeline.empty() && s.timeline.front().end && *s.timeline.front().end < now - kTimeline)
    s.timeline.pop_front();
}

// Past the cap, the two closed spans of one kind and channel that are
// nearest each other become one: a flicker folds into a few wide spans,
// while a lone stretch, far from its likes, stays as it was. Nothing is
// dropped, so a short silence still shows, in a span that says how many
// it stands for.
void StationBoard::coarsen(StationStatus& s) const {
  auto& tl = s.timeline;
  // Each pass erases one span or returns, so the loop ends.
  while (tl.size() > timeline_spans_) {
    size_t best = tl.size(), best_next = 0;
    Wall::duration best_gap = Wall::duration::max();
    for (size_t i = 0; i < tl.size(); ++i) {
      if (!tl[i].end) continue;
      size_t j = i + 1;
      while (j < tl.size() && (tl[j].state != tl[i].state || tl[j].channel != tl[i].channel)) ++j;
      if (j == tl.size() || !tl[j].end) continue;
      // Overlapping spans would give a negative gap; they count as touching.
      const Wall::duration gap = std::max(tl[j].start - *tl[i].end, Wall::duration{});
      if (gap < best_gap) {
        best_gap = gap;
        best = i;
        best_next = j;
      }
    }
    if (best == tl.size()) return;  // only open spans and loners: nothing to fold
    Span& a = tl[best];
    const Span& b = tl[best_next];
    // Must come before count and end change, since span_covered() reads both. Folding 0-2 s with
    // 3-4 s gives 3 s and count 2; folding in 5-6 s then gives 4 s and count 3.
    a.covered = span_covered(a) + span_covered(b);
    a.count += b.count;
    a.end = std::max(*a.end, *b.end);
    tl.erase(tl.begin() + static_cast<std::ptrdiff_t>(best_next));
  }
}

std::vector<StationStatus> StationBoard::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stations_;
}

}  // namespace korvane_monitor
