/*
 * Keeps one track for silence and one for noise and shows each block to both, so a block that
 * extends one is a break for the other. add() extends, absorbs or closes, with close() and
 * check_start() producing the events. Blocks must come in order, with finish() last; a stall only
 * limits how far blocks may reach until resume().
 */
#include "rules/stretches.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace korvane_detect {
namespace {

using Type = StretchEvent::Type;

double frames_of(double seconds, int samplerate, const char* what) {
  if (!std::isfinite(seconds) || seconds < 0.0) {
    throw std::invalid_argument(std::string(what) +
                                " must be a finite number of seconds >= 0, not " +
                                std::to_string(seconds));
  }
  // Not rounded: 0.0001 s at 44100 Hz is 4.41 frames, so it takes 5 frames to last that long.
  return seconds * samplerate;
}

// The comparison every duration goes through, so that a break or a stretch
// exactly as long as its minimum counts as long enough.
bool lasts(long long frames, double threshold) {
  // With a threshold of 0 even a break of no frames is long enough.
  return static_cast<double>(frames) >= threshold;
}

}  // namespace

const char* event_name(Type type) {
  switch (type) {
    case Type::silence_start:
      return "silence_start";
    case Type::silence_end:
      return "silence_end";
    case Type::noise_start:
      return "noise_start";
    case Type::noise_end:
      return "noise_end";
  }
  return "";
}

StretchTracker::StretchTracker(int samplerate, double min_duration, double min_return) {
  if (samplerate <= 0) {
    throw std::invalid_argument("sample rate must be positive, not " + std::to_string(samplerate));
  }
  min_duration_frames_ = frames_of(min_duration, samplerate, "minimum duration");
  min_return_frames_ = frames_of(min_return, samplerate, "minimum return");
}

const StretchTracker::Track& StretchTracker::track(Kind kind) const {
  if (kind == Kind::silent) return silent_;
  if (kind == Kind::noise) return noise_;
  // Signal and failed blocks only break stretches and have no track of their own.
  throw std::invalid_argument("stretches are kept for silent and noise blocks only");
}

const std::vector<Interval>& StretchTracker::stretches(Kind kind) const {
  return track(kind).closed;
}

std::optional<Interval> StretchTracker::open_stretch(Kind kind) const {
  const Track& t = track(kind);
  // A stretch still shorter than the minimum duration is kept back, as it may yet be dropped
  // without any event.
  if (t.open && t.reported) return t.span;
  return std::nullopt;
}

// The stretch ends where its last block did, not where the break was confirmed: silence up to 3000
// closed by a block ending at 4000 has time 3000 and detected_at 4000. One that was never reported
// vanishes without an event.
void StretchTracker::close(Track& t, Kind kind, long long detected_at, bool cut_off,
                           std::vector<StretchEvent>& ends) {
  if (t.reported) {
    StretchEvent e;
    e.type = kind == Kind::silent ? Type::silence_end : Type::noise_end;
    e.time = t.span.end;
    e.detected_at = detected_at;
    e.duration = t.span.end - t.span.start;
    e.cut_off = cut_off;
    ends.push_back(e);
    t.closed.push_back(t.span);
  }
  t.open = false;
  t.pending = false;
  t.reported = false;
}

void StretchTracker::check_start(Track& t, Kind kind, long long detected_at,
                                 std::vector<StretchEvent>& starts) {
  // Reports a stretch once. With a minimum of 2 s at 1000 Hz, blocks 0-1000 and 1000-2000 give a
  // start at time 0, detected at 2000. Absorbed breaks count towards the length.
  if (t.reported || !lasts(t.span.end - t.span.start, min_duration_frames_)) return;
  t.reported = true;
  StretchEvent e;
  e.type = kind == Kind::silent ? Type::silence_start : Type::noise_start;
  e.time = t.span.start;
  e.detected_at = detected_at;
  starts.push_back(e);
}

std::vector<StretchEvent> StretchTracker::add(long long index, long long start, long long end,
                                              Kind kind) {
  if (finished_) throw std::logic_error("block after the end of the input");
  if (end < start) {
    throw std::invalid_argument("block " + std::to_string(index) + " ends (" +
                                std::to_string(end) + ") before it starts (" +
                                std::to_string(start) + ")");
  }
  // Starts may repeat and blocks may overlap, but an index may not come twice. These checks come
  // before any change, so a refused block leaves the tracker as it was.
  if (any_block_ && (index <= last_index_ || start < last_start_)) {
    throw std::invalid_argument("block " + std::to_string(index) + " at frame " +
                                std::to_string(start) + " does not follow block " +
                                std::to_string(last_index_) + " at frame " +
                                std::to_string(last_start_));
  }
  if (stalled_ && end > stalled_at_) {
    throw std::logic_error("block " + std::to_string(index) + " reaches past the stall at frame " +
                           std::to_string(stalled_at_));
  }
  // Blocks left out of the sequence (a part of the input that could not be
  // analysed at all) are a break like a failed block, up to this block.
  const bool missing = any_block_ && index != last_index_ + 1;
  any_block_ = true;
  last_index_ = index;
  last_start_ = start;
  // With overlapping blocks a later one may end before an earlier one.
  last_end_ = std::max(last_end_, end);

  std::vector<StretchEvent> ends, starts;
  // Silence goes first to keep the order of events; starts are collected apart so that a noise end
  // still comes before a silence start.
  for (const Kind k : {Kind::silent, Kind::noise}) {
    Track& t = k == Kind::silent ? silent_ : noise_;
    if (t.open && missing) {
      t.pending = true;
      // Measured only to this block's start, since the block itself may be of this kind and end
      // the break.
      if (lasts(std::max(0LL, start - t.span.end), min_return_frames_)) {
        close(t, k, end, false, ends);
      }
    }
    if (kind == k) {
      if (!t.open) {
        t.open = true;
        t.span = {start, end};
      } else if (!t.pending && start <= t.span.end) {
        t.span.end = std::max(t.span.end, end);
      } else if (lasts(start - t.span.end, min_return_frames_)) {
        // Skipped audio long enough to count as a return; a break of other
        // blocks has normally closed the stretch already.
        close(t, k, end, false, ends);
        // The same block that confirms the break opens the next stretch, so it can return both an
        // end and a start.
        t.open = true;
        t.span = {start, end};
      } else {
        // The kind is back in time and the break becomes part of the stretch. With a minimum
        // return of 2 s at 1000 Hz, silence to 3000, noise to 4000 and silence to 5000 make one
        // stretch ending at 5000.
        t.span.end = std::max(t.span.end, end);
        t.pending = false;
      }
      check_start(t, k, end, starts);
    } else if (t.open) {
      t.pending = true;
      // Here the block belongs to the break, so it counts up to its end. Overlap with the stretch
      // does not count, as the break is measured from the stretch's end.
      if (lasts(end - t.span.end, min_return_frames_)) close(t, k, end, false, ends);
    }
  }
  ends.insert(ends.end(), starts.begin(), starts.end());
  return ends;
}

std::vector<StretchEvent> StretchTracker::finish() {
  std::vector<StretchEvent> ends;
  if (finished_) return ends;
  finished_ = true;
  for (const Kind k : {Kind::silent, Kind::noise}) {
    Track& t = k == Kind::silent ? silent_ : noise_;
    // Decided at the last end of any block, while the stretch keeps its own end, which is earlier
    // if a break was pending.
    if (t.open) close(t, k, last_end_, true, ends);
  }
  return ends;
}

void StretchTracker::stall(long long frame) {
  if (stalled_) throw std::logic_error("stalled twice without resuming");
  // A stall exactly at the last block's end is accepted.
  if (frame < last_end_) {
    throw std::invalid_argument("stall at frame " + std::to_string(frame) +
                                ", before the end of a block already seen (" +
                                std::to_string(last_end_) + ")");
  }
  stalled_ = true;
  stalled_at_ = frame;
}

void StretchTracker::resume() {
  if (!stalled_) throw std::logic_error("resumed without a stall");
  // stalled_at_ keeps its old value, which add() ignores from here on.
  stalled_ = false;
}

}  // namespace korvane_detect
