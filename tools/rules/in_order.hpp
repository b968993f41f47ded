// In-order delivery: tasks that run at once report in any order between
// them (in order within each); their events are handed on in task order,
// those of a later task held until every task before it has finished.
// Live tasks are not held: their events are handed on as they come, and
// the order of the others does not wait for them.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "rules/task_events.hpp"

namespace korvane_detect {

class InOrder : public TaskEvents {
 public:
  // Tasks 0 .. tasks-1, each ending with finished(); `live[t]` non-zero
  // for a live task (none when empty).
  InOrder(size_t tasks, TaskEvents& next, std::vector<char> live = {});

  void opened(size_t task, const AudioInfo& info) override;
  void block(size_t task, const BlockResult& result) override;
  void finished(size_t task, const std::string& error, const std::string& truncation) override;
  void stalled(size_t task, long long frame, std::chrono::system_clock::time_point wall) override {
    next_.stalled(task, frame, wall);
  }
  void resumed(size_t task, long long frame, std::chrono::system_clock::time_point wall) override {
    next_.resumed(task, frame, wall);
  }
  void down(size_t task, long long frame, std::chrono::system_clock::time_point wall,
            const std::string& reason) override {
    next_.down(task, frame, wall, reason);
  }
  void up(size_t task, long long frame, std::chrono::system_clock::time_point wall) override {
    next_.up(task, frame, wall);
  }
  bool broken() const override { return next_.broken(); }

  // The first task in order (not live) not yet finished and handed on (the
  // count of tasks when all are).
  size_t head() const { return head_; }

 private:
  struct Event {
    enum Type { opened, block, finished } type;
    AudioInfo info;
    BlockResult result;
    std::string error, truncation;
  };

  void take(size_t task, Event&& e);
  void hand_on(size_t task, const Event& e);
  // Past the tasks that keep no one waiting: finished ones, handing on what
  // was held for them, and live ones.
  void advance();

  TaskEvents& next_;
  std::vector<std::deque<Event>> held_;
  std::vector<char> finished_;
  std::vector<char> live_;
  size_t head_ = 0;
};

}  // namespace korvane_detect
