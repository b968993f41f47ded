/*
 * Keeps one state per file and maps each task's events onto it, so that the tasks of a split file
 * add to the same summaries. The first opened() or block() begins the file in the report, blocks
 * feed its summaries, and the finished() of its last task closes them and ends the file. Events of
 * a file must therefore arrive in stream order, with its last task finishing last. Trouble of any
 * kind goes through complain(), which also makes failed() true.
 */
#include "output/collector.hpp"

#include "output/messages.hpp"

#include <algorithm>

namespace korvane_detect {

// Only the options are copied; the files, tasks, report, progress bar and output are held by
// reference and must outlive the collector.
Collector::Collector(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                     Report& report, Progress& progress, Output& out,
                     const CollectorOptions& options)
    : files_(files),
      tasks_(tasks),
      report_(report),
      progress_(progress),
      out_(out),
      options_(options),
      state_(files.size()) {
  // With the probed values in place, begin() knows rate and channels even if a block arrives with
  // no opened() before it.
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].probed) state_[i].info = files[i].info;
  }
  if (!files.empty()) progress_.set_label(files.front().name);
}

// The 1 for an unknown rate keeps the division in block() defined.
int Collector::samplerate_of(size_t task) const {
  const int rate = state_[tasks_[task].file].info.samplerate;
  return rate > 0 ? rate : 1;
}

void Collector::before_output() {
  if (options_.out_shares_terminal) progress_.clear();
}

// Pushes the text out before the bar is drawn again; left in the buffer, it could land behind the
// bar.
void Collector::after_output() {
  if (options_.out_shares_terminal) out_.flush();
}

// Safe to repeat: only the first call for a file has an effect. The summaries are sized from the
// info known at that moment.
void Collector::begin(size_t file) {
  FileState& s = state_[file];
  if (s.begun) return;
  s.begun = true;
  // At least one summary even when the channel count is 0, since block() subtracts 1 from their
  // number.
  const int channels = options_.per_channel ? std::max(1, s.info.channels) : 1;
  s.summaries.assign(static_cast<size_t>(channels),
                     FileSummary(std::max(1, s.info.samplerate), options_.min_duration,
                                 options_.min_return));
  progress_.set_label(files_[file].name);
  before_output();
  report_.begin_file({files_[file].name, s.info});
  after_output();
}

void Collector::opened(size_t task, const AudioInfo& info) {
  const size_t file = tasks_[task].file;
  // Later tasks of a split file open it again; by then the summaries are built on the first info,
  // which has to stay.
  if (!state_[file].begun) state_[file].info = info;
  begin(file);
}

void Collector::block(size_t task, const BlockResult& r) {
  const size_t file = tasks_[task].file;
  FileState& s = state_[file];
  begin(file);
  // A mixed block has a negative channel and goes to summary 0. The index is also capped: with two
  // summaries, channel 5 would go to the second.
  const size_t c = r.channel > 0 ? static_cast<size_t>(r.channel) : 0;
  FileSummary& summary = s.summaries[std::min(c, s.summaries.size() - 1)];
  const std::vector<StretchEvent> events = summary.add(r);
  ++s.blocks;
  const FileView view{files_[file].name, s.info};
  if (options_.block_output) before_output();
  report_.block(view, r);
  // Right after the line of the block that decided them.
  for (const StretchEvent& e : events) report_.event(view, r.channel, event_line(e));
  if (options_.block_output) after_output();
  if (!r.error.empty()) {
    failed_ = true;
    // The first failure of a file is told in full, the rest counted at its
    // end: one bad setting would otherwise fail every block alike.
    if (++s.failed == 1) {
      // Frames to seconds: at 48000 Hz, a block from 96000 to 144000 is told as 2.000-3.000 s.
      const int rate = samplerate_of(task);
      char where[128];
      std::snprintf(where, sizeof where, "block %lld (%.3f-%.3f s)", r.index,
                    static_cast<double>(r.start) / rate, static_cast<double>(r.end) / rate);
      std::string what = where;
      if (r.channel >= 0) what += ", channel " + std::to_string(r.channel + 1);
      complain(file, what + ": " + r.error);
    }
  }
}

void Collector::finished(size_t task, const std::string& error, const std::string& truncation) {
  const Task& t = tasks_[task];
  FileState& s = state_[t.file];
  // Told for every task, before the return below, because an earlier part of a split file can fail
  // on its own.
  if (!error.empty()) complain(t.file, error);
  if (!truncation.empty()) complain(t.file, truncation);
  if (!t.last_of_file) return;
  // A single failure has already been told in full by block(). This has to come before end_file(),
  // which is given the list of problems.
  if (s.failed > 1) {
    complain(t.file, std::to_string(s.failed) + " of " + std::to_string(s.blocks) +
                         " blocks could not be analysed");
  }
  // A file that never began has no header in the report, so it gets no end either, only its
  // complaint.
  if (s.begun) {
    before_output();
    const FileView view{files_[t.file].name, s.info};
    for (size_t c = 0; c < s.summaries.size(); ++c) {
      // The same numbering as in the blocks: -1 for the mix, otherwise from 0.
      const int channel = options_.per_channel ? static_cast<int>(c) : -1;
      for (const StretchEvent& e : s.summaries[c].finish()) {
        report_.event(view, channel, event_line(e));
      }
    }
    report_.end_file(view, s.summaries, s.problems);
    // A finished file reaches the reader at once, not after the
    // interpreters have shut down.
    out_.flush();
  }
  if (t.file + 1 < files_.size()) progress_.set_label(files_[t.file + 1].name);
}

void Collector::stall_event(size_t file, const char* name, long long frame,
                            std::chrono::system_clock::time_point wall,
                            const std::optional<std::string>& reason) {
  const FileState& s = state_[file];
  EventLine line;
  line.event = name;
  line.time = frame;
  line.detected_at = frame;
  line.wall_time = wall;
  line.reason = reason;
  // Before its header an input has no rate yet, and no stream time but 0.
  AudioInfo info = s.info;
  info.samplerate = std::max(1, info.samplerate);
  const FileView view{files_[file].name, info};
  before_output();
  // Before the file begins there are no summaries to loop over, so a single event without a
  // channel is written instead.
  if (options_.per_channel && s.begun) {
    for (size_t c = 0; c < s.summaries.size(); ++c) report_.event(view, static_cast<int>(c), line);
  } else {
    report_.event(view, -1, line);
  }
  after_output();
}

void Collector::stalled(size_t task, long long frame, std::chrono::system_clock::time_point wall) {
  const size_t file = tasks_[task].file;
  // `absence` is told of each change along with the summaries, and its answer decides whether an
  // event is written.
  if (state_[file].absence.stalled(frame, state_[file].summaries)) {
    stall_event(file, "stalled", frame, wall);
  }
}

void Collector::resumed(size_t task, long long frame, std::chrono::system_clock::time_point wall) {
  const size_t file = tasks_[task].file;
  if (state_[file].absence.resumed(state_[file].summaries)) stall_event(file, "resumed", frame, wall);
}

void Collector::down(size_t task, long long frame, std::chrono::system_clock::time_point wall,
                     const std::string& reason) {
  const size_t file = tasks_[task].file;
  // The reason is passed only here; the other three events carry none.
  if (state_[file].absence.down(frame, state_[file].summaries)) {
    stall_event(file, "down", frame, wall, reason);
  }
}

void Collector::up(size_t task, long long frame, std::chrono::system_clock::time_point wall) {
  const size_t file = tasks_[task].file;
  if (state_[file].absence.up(state_[file].summaries)) stall_event(file, "up", frame, wall);
}

void Collector::complain(size_t file, const std::string& reason) {
  // Set before the check for repeats, so a repeated reason still counts as a failure.
  failed_ = true;
  FileState& s = state_[file];
  // Each task of a split file may meet the same trouble.
  if (!s.told.insert(reason).second) return;
  s.problems.push_back(reason);
  progress_.clear();
  // Report lines written so far come out first, which keeps the order right where both streams
  // share a terminal.
  out_.flush();
  const std::string& name = files_[file].path == "-" ? std::string("standard input")
                                                     : files_[file].name;
  tell(name + ": " + reason);
}

}  // namespace korvane_detect
