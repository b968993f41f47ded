// Silent and noise stretches of one input (one channel), found block by
// block, and the events that report them as they are confirmed. Pure: no
// I/O, no library calls; frames in, frames out.
#pragma once

#include <optional>
#include <vector>

namespace korvane_detect {

// What a block was found to be; `failed` when its analysis gave no result.
enum class Kind { silent, noise, signal, failed };

struct Interval {
  long long start = 0;  // frames
  long long end = 0;

  bool operator==(const Interval& o) const { return start == o.start && end == o.end; }
};

struct StretchEvent {
  enum class Type { silence_start, silence_end, noise_start, noise_end };
  Type type = Type::silence_start;
  long long time = 0;         // frames: where the stretch starts (_start) or ends (_end)
  long long detected_at = 0;  // frames: end of the block that decided the event
  long long duration = 0;     // frames, _end only
  bool cut_off = false;       // _end only: the input ended inside the stretch

  bool operator==(const StretchEvent& o) const {
    return type == o.type && time == o.time && detected_at == o.detected_at &&
           duration == o.duration && cut_off == o.cut_off;
  }
};

// "silence_start", "silence_end", "noise_start" or "noise_end".
const char* event_name(StretchEvent::Type type);

// For each of the kinds silent and noise independently, a stretch is a run
// of blocks of that kind, [start of its first block, end of its last).
//
// - A block of another kind (failed included), audio skipped between blocks
//   (hop longer than the block) and blocks missing from the sequence (an
//   index left out) make a break. A break closes the stretch once it lasts
//   at least min_return seconds, counted from the stretch's end; a shorter
//   one that the kind returns after is absorbed into the stretch. With
//   min_return 0 every break closes at once.
// - A stretch is reported only once it lasts at least min_duration seconds;
//   its _start event is decided at the end of the block with which it gets
//   there, its _end event at the end of the block that confirmed the break.
// - "Lasts at least S seconds" is double(frames) >= S * samplerate.
// With both minimums 0 neighbouring blocks of one kind that touch or overlap
// merge, and anything else in between ends the stretch.
//
// Events of one block come ends first, then starts; silence before noise
// within each.
//
// Stalls: a live input that delivers nothing for a while is stalled, not
// silent. Stream time does not advance during a stall, so neither does
// anything here: an open stretch stays open across it, the stall counts
// neither towards a stretch's duration nor towards a break, and no event
// comes of it. The caller reports the stall and the resumption itself.
class StretchTracker {
 public:
  // Both minimums 0.
  StretchTracker() = default;
  // Throws std::invalid_argument for a samplerate <= 0 or a minimum that is
  // negative or not finite.
  StretchTracker(int samplerate, double min_duration, double min_return);

  // The next block of the input. Blocks come in order: indices rising,
  // starts not falling, start <= end; throws std::invalid_argument otherwise,
  // std::logic_error after finish() or for a block that reaches past the
  // frame of a stall not yet resumed. Returns the events the block confirms.
  std::vector<StretchEvent> add(long long index, long long start, long long end, Kind kind);

  // The end of the input: an open stretch long enough to be reported ends
  // at its last block of its kind (a trailing break shorter than min_return
  // is not part of it), cut off, decided at the last block's end. A shorter
  // one is dropped. Later calls return nothing.
  std::vector<StretchEvent> finish();

  // The input stopped delivering after `frame` frames. Blocks analysed
  // later may still come as long as they end by that frame (their audio was
  // delivered before the stall). Throws std::invalid_argument when a block
  // already seen ends past `frame`, std::logic_error while stalled.
  void stall(long long frame);
  // The input delivers again; throws std::logic_error when not stalled.
  void resume();
  bool stalled() const { return stalled_; }

  // The reported stretches of `kind` (silent or noise) that have ended, in
  // order; after finish() all of them. Throws std::invalid_argument for
  // another kind.
  const std::vector<Interval>& stretches(Kind kind) const;
  // The stretch of `kind` still open, if it is already reported.
  std::optional<Interval> open_stretch(Kind kind) const;

 private:
  struct Track {
    bool open = false;
    Interval span;         // [s, e)
    bool pending = false;  // a break seen since span.end
    bool reported = false;
    std::vector<Interval> closed;
  };

  const Track& track(Kind kind) const;
  void close(Track& track, Kind kind, long long detected_at, bool cut_off,
             std::vector<StretchEvent>& ends);
  void check_start(Track& track, Kind kind, long long detected_at,
                   std::vector<StretchEvent>& starts);

  double min_duration_frames_ = 0.0;  // seconds times the sample rate
  double min_return_frames_ = 0.0;
  Track silent_;
  Track noise_;
  bool any_block_ = false;
  long long last_index_ = 0;
  long long last_start_ = 0;
  long long last_end_ = 0;  // the largest block end seen
  bool stalled_ = false;
  long long stalled_at_ = 0;
  bool finished_ = false;
};

}  // namespace korvane_detect
