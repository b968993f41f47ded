// A one-line progress bar on standard error, redrawn in place.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "rules/task_events.hpp"

namespace korvane_detect {

class Progress {
 public:
  // Draws nothing unless `enabled`.
  explicit Progress(bool enabled) : enabled_(enabled) {}
  ~Progress() { clear(); }

  bool enabled() const { return enabled_; }

  // Seconds of audio in all files; negative when some length is unknown.
  void set_total(double seconds) { total_ = seconds; }
  void set_label(const std::string& label);
  void add(double seconds);
  // Erases the line, so that other output can take its place; the next
  // update draws it again.
  void clear();

 private:
  void draw(bool force);

  bool enabled_;
  bool shown_ = false;
  double total_ = -1.0;
  double done_ = 0.0;
  std::string label_;
  std::chrono::steady_clock::time_point last_{};
};

// Moves the bar on by each block's length as soon as it is analysed, in
// whatever order the tasks run.
class ProgressFeed : public TaskEvents {
 public:
  ProgressFeed(Progress& progress, size_t tasks) : progress_(progress), rate_(tasks, 0) {}
  void opened(size_t task, const AudioInfo& info) override { rate_[task] = info.samplerate; }
  void block(size_t task, const BlockResult& result) override;
  void finished(size_t, const std::string&, const std::string&) override {}

 private:
  Progress& progress_;
  std::vector<int> rate_;  // by task, once opened
};

}  // namespace korvane_detect
