// In-order delivery: tasks that run at once report in any order between
// them (in order within each); their events are handed on in task order,
// those of a later task held until every task before it has finished.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "task_events.hpp"

namespace korvane_detect {

class InOrder : public TaskEvents {
 public:
  // Tasks 0 .. tasks-1, each ending with finished().
  InOrder(size_t tasks, TaskEvents& next) : next_(next), held_(tasks), finished_(tasks, 0) {}

  void opened(size_t task, const AudioInfo& info) override;
  void block(size_t task, const BlockResult& result) override;
  void finished(size_t task, const std::string& error, const std::string& truncation) override;
  bool broken() const override { return next_.broken(); }

  // The first task not yet finished and handed on (the count of tasks when
  // all are).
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

  TaskEvents& next_;
  std::vector<std::deque<Event>> held_;
  std::vector<char> finished_;
  size_t head_ = 0;
};

}  // namespace korvane_detect
