#include "in_order.hpp"

#include <utility>

namespace korvane_detect {

void InOrder::opened(size_t task, const AudioInfo& info) {
  Event e{Event::opened, info, {}, {}, {}};
  take(task, std::move(e));
}

void InOrder::block(size_t task, const BlockResult& result) {
  if (task == head_ && task < held_.size()) {
    // The common case, without a copy.
    next_.block(task, result);
    return;
  }
  Event e{Event::block, {}, result, {}, {}};
  take(task, std::move(e));
}

void InOrder::finished(size_t task, const std::string& error, const std::string& truncation) {
  Event e{Event::finished, {}, {}, error, truncation};
  take(task, std::move(e));
}

void InOrder::take(size_t task, Event&& e) {
  // A task before the head has finished: nothing more of it is expected.
  if (task < head_ || task >= held_.size() || finished_[task]) return;
  if (e.type == Event::finished) finished_[task] = 1;
  if (task != head_) {
    held_[task].push_back(std::move(e));
    return;
  }
  hand_on(task, e);
  if (!finished_[task]) return;
  // Move on past finished tasks, handing on what their successors sent
  // meanwhile.
  while (++head_ < held_.size()) {
    std::deque<Event> events;
    events.swap(held_[head_]);
    for (const Event& held : events) hand_on(head_, held);
    if (!finished_[head_]) break;
  }
}

void InOrder::hand_on(size_t task, const Event& e) {
  switch (e.type) {
    case Event::opened:
      next_.opened(task, e.info);
      break;
    case Event::block:
      next_.block(task, e.result);
      break;
    case Event::finished:
      next_.finished(task, e.error, e.truncation);
      break;
  }
}

}  // namespace korvane_detect
