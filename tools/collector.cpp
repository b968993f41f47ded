/*
 * Each event is traced from its task to the file it belongs to, whose state is shared by the tasks
 * a file is split into. The first opening or block starts the file's section in the report, blocks
 * add to its summary, and the end of its last task closes the section. Events must therefore come
 * in task order. Trouble goes through complain(), which also marks the run as failed.
 */
#include "collector.hpp"

namespace korvane_detect {

Collector::Collector(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                     Report& report, Progress& progress, std::FILE* out,
                     bool out_shares_terminal, bool block_lines)
    : block_lines_(block_lines),
      files_(files),
      tasks_(tasks),
      report_(report),
      progress_(progress),
      out_(out),
      out_shares_terminal_(out_shares_terminal),
      state_(files.size()) {
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].probed) state_[i].info = files[i].info;
  }
  if (!files.empty()) progress_.set_label(files.front().name);
}

// The fallback of 1 keeps block() from dividing by zero when no rate is known.
int Collector::samplerate_of(size_t task) const {
  const int rate = state_[tasks_[task].file].info.samplerate;
  return rate > 0 ? rate : 1;
}

void Collector::before_output() {
  if (out_shares_terminal_) progress_.clear();
}

void Collector::after_output() {
  if (out_shares_terminal_) std::fflush(out_);
}

void Collector::begin(size_t file) {
  FileState& s = state_[file];
  if (s.begun) return;
  s.begun = true;
  progress_.set_label(files_[file].name);
  before_output();
  report_.begin_file({files_[file].name, s.info});
  after_output();
}

void Collector::opened(size_t task, const AudioInfo& info) {
  const size_t file = tasks_[task].file;
  // Set before begin(), which reports it; later tasks of the file leave it as it was reported.
  if (!state_[file].begun) state_[file].info = info;
  begin(file);
}

void Collector::block(size_t task, const BlockResult& r) {
  const size_t file = tasks_[task].file;
  FileState& s = state_[file];
  begin(file);
  s.summary.add(r);
  if (block_lines_) before_output();
  report_.block({files_[file].name, s.info}, r);
  if (block_lines_) after_output();
  if (!r.error.empty()) {
    // Set here as well, since only a file's first failed block reaches complain().
    failed_ = true;
    // The first failure of a file is told in full, the rest counted at its
    // end: one bad setting would otherwise fail every block alike.
    if (s.summary.failed == 1) {
      const int rate = samplerate_of(task);
      char where[96];
      // At 48000 Hz, block 2 with frames 96000 to 144000 gives "block 2 (2.000-3.000 s): ".
      std::snprintf(where, sizeof where, "block %lld (%.3f-%.3f s): ", r.index,
                    static_cast<double>(r.start) / rate, static_cast<double>(r.end) / rate);
      complain(file, where + r.error);
    }
  }
}

void Collector::finished(size_t task, const std::string& error, const std::string& truncation) {
  const Task& t = tasks_[task];
  FileState& s = state_[t.file];
  if (!error.empty()) complain(t.file, error);
  if (!truncation.empty()) complain(t.file, truncation);
  if (!t.last_of_file) return;
  if (s.summary.failed > 1) {
    complain(t.file, std::to_string(s.summary.failed) + " of " +
                         std::to_string(s.summary.blocks) + " blocks could not be analysed");
  }
  // A file that never opened has no section to close; its trouble is told on standard error alone.
  if (s.begun) {
    before_output();
    report_.end_file({files_[t.file].name, s.info}, s.summary, s.problems);
    // A finished file reaches the reader at once, not after the
    // interpreters have shut down.
    std::fflush(out_);
  }
  if (t.file + 1 < files_.size()) progress_.set_label(files_[t.file + 1].name);
}

void Collector::complain(size_t file, const std::string& reason) {
  failed_ = true;
  FileState& s = state_[file];
  // Each task of a split file may meet the same trouble.
  if (!s.told.insert(reason).second) return;
  s.problems.push_back(reason);
  // Report lines written so far are flushed first, so that they precede this one where both
  // streams share a destination.
  progress_.clear();
  std::fflush(out_);
  const std::string& name = files_[file].path == "-" ? std::string("standard input")
                                                     : files_[file].name;
  std::fprintf(stderr, "korvane-detect: %s: %s\n", name.c_str(), reason.c_str());
  std::fflush(stderr);
}

}  // namespace korvane_detect
