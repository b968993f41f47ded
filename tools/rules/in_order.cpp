/*
 * Each event either goes straight to next_ or is queued under its task until head_ gets there.
 * When the head task finishes, advance() moves head_ on and empties the queues it passes. No lock
 * is taken, so calls must not overlap.
 */
#include "rules/in_order.hpp"

#include <utility>

namespace korvane_detect {

InOrder::InOrder(size_t tasks, TaskEvents& next, std::vector<char> live)
    : next_(next), held_(tasks), finished_(tasks, 0), live_(std::move(live)) {
  // A shorter list leaves the remaining tasks not live; the head then starts at the first task
  // that is not live.
  live_.resize(tasks, 0);
  while (head_ < held_.size() && live_[head_]) ++head_;
}

void InOrder::opened(size_t task, const AudioInfo& info) {
  Event e{Event::opened, info, {}, {}, {}};
  take(task, std::move(e));
}

void InOrder::block(size_t task, const BlockResult& result) {
  // Same tests as take(). The head's queue is already empty here, so passing the block straight on
  // cannot overtake a held one.
  if (task < held_.size() && (task == head_ || live_[task]) && !finished_[task]) {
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
  // A finished task sends nothing more; one before the head has finished.
  if (task >= held_.size() || finished_[task] || (task < head_ && !live_[task])) return;
  // Marked even while the event is still queued, because advance() reads it to decide whether to
  // go past this task.
  if (e.type == Event::finished) finished_[task] = 1;
  if (live_[task]) {
    hand_on(task, e);
    return;
  }
  if (task != head_) {
    held_[task].push_back(std::move(e));
    return;
  }
  hand_on(task, e);
  if (finished_[task]) advance();
}

void InOrder::advance() {
  while (++head_ < held_.size()) {
    if (live_[head_]) continue;
    std::deque<Event> events;
    events.swap(held_[head_]);
    for (const Event& held : events) hand_on(head_, held);
    // If 1 finished while 0 ran, finishing 0 hands on all of 1, then what 2 has so far, and stops
    // at 2.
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
