// Live output: the lines of some tasks reach the reader as soon as they are
// written, not when a buffer fills.
#pragma once

#include <vector>

#include "output/output.hpp"
#include "rules/task_events.hpp"

namespace korvane_detect {

class LineFlush : public TaskEvents {
 public:
  // `flushed[t]` non-zero: task t's events are flushed to `out` at once.
  LineFlush(TaskEvents& next, Output& out, std::vector<char> flushed)
      : next_(next), out_(out), flushed_(std::move(flushed)) {}

  void opened(size_t task, const AudioInfo& info) override {
    next_.opened(task, info);
    flush(task);
  }
  void block(size_t task, const BlockResult& result) override {
    next_.block(task, result);
    flush(task);
  }
  void finished(size_t task, const std::string& error, const std::string& truncation) override {
    next_.finished(task, error, truncation);
    flush(task);
  }
  void stalled(size_t task, long long frame, std::chrono::system_clock::time_point wall) override {
    next_.stalled(task, frame, wall);
    flush(task);
  }
  void resumed(size_t task, long long frame, std::chrono::system_clock::time_point wall) override {
    next_.resumed(task, frame, wall);
    flush(task);
  }
  void down(size_t task, long long frame, std::chrono::system_clock::time_point wall,
            const std::string& reason) override {
    next_.down(task, frame, wall, reason);
    flush(task);
  }
  void up(size_t task, long long frame, std::chrono::system_clock::time_point wall) override {
    next_.up(task, frame, wall);
    flush(task);
  }
  // Also when the output fails (a full disk): there is no point going on.
  bool broken() const override { return out_.failed() || next_.broken(); }

 private:
  void flush(size_t task) {
    if (task < flushed_.size() && flushed_[task]) out_.flush();
  }

  TaskEvents& next_;
  Output& out_;
  std::vector<char> flushed_;
};

}  // namespace korvane_detect
