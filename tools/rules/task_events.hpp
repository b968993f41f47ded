// The one callback interface of a run: what happens to each task. Runners
// (here or in worker processes) report through it, the in-order delivery
// passes it on, the collector and the progress bar consume it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "rules/audio_types.hpp"
#include "rules/block_result.hpp"

namespace korvane_detect {

struct TaskEvents {
  virtual ~TaskEvents() = default;
  // Once per task that could open its input, before its blocks.
  virtual void opened(size_t task, const AudioInfo& info) = 0;
  virtual void block(size_t task, const BlockResult& result) = 0;
  // Last event of every task. `error`: why the task stopped early (or did
  // not start); `truncation`: the input holds less than its header
  // announced.
  virtual void finished(size_t task, const std::string& error, const std::string& truncation) = 0;
  // A live input delivered nothing for the stall timeout: stream time stopped
  // at `frame` (frames since the input's start); `wall` is when it was noticed.
  virtual void stalled(size_t /*task*/, long long /*frame*/,
                       std::chrono::system_clock::time_point /*wall*/) {}
  // Data came again after a stall.
  virtual void resumed(size_t /*task*/, long long /*frame*/,
                       std::chrono::system_clock::time_point /*wall*/) {}
  // A URL's stream went away after `frame` frames (an error, a time-out,
  // its end) for `reason`, and is being connected to again; `wall` is when.
  virtual void down(size_t /*task*/, long long /*frame*/,
                    std::chrono::system_clock::time_point /*wall*/,
                    const std::string& /*reason*/) {}
  // Audio of a URL flows again after a down.
  virtual void up(size_t /*task*/, long long /*frame*/,
                  std::chrono::system_clock::time_point /*wall*/) {}
  // True once what the events go to is gone: a running task stops early.
  virtual bool broken() const { return false; }
};

// Every event to both, `first` first.
class BothEvents : public TaskEvents {
 public:
  BothEvents(TaskEvents& first, TaskEvents& second) : first_(first), second_(second) {}
  void opened(size_t task, const AudioInfo& info) override {
    first_.opened(task, info);
    second_.opened(task, info);
  }
  void block(size_t task, const BlockResult& result) override {
    first_.block(task, result);
    second_.block(task, result);
  }
  void finished(size_t task, const std::string& error, const std::string& truncation) override {
    first_.finished(task, error, truncation);
    second_.finished(task, error, truncation);
  }
  void stalled(size_t task, long long frame, std::chrono::system_clock::time_point wall) override {
    first_.stalled(task, frame, wall);
    second_.stalled(task, frame, wall);
  }
  void resumed(size_t task, long long frame, std::chrono::system_clock::time_point wall) override {
    first_.resumed(task, frame, wall);
    second_.resumed(task, frame, wall);
  }
  void down(size_t task, long long frame, std::chrono::system_clock::time_point wall,
            const std::string& reason) override {
    first_.down(task, frame, wall, reason);
    second_.down(task, frame, wall, reason);
  }
  void up(size_t task, long long frame, std::chrono::system_clock::time_point wall) override {
    first_.up(task, frame, wall);
    second_.up(task, frame, wall);
  }
  bool broken() const override { return first_.broken() || second_.broken(); }

 private:
  TaskEvents& first_;
  TaskEvents& second_;
};

}  // namespace korvane_detect
