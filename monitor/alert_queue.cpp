/*
 * Takes alerts from the threads that report events and delivers them one at a time on a thread of
 * its own. push filters by kind, applies the cool-down and queues the event's JSON under mutex_;
 * run takes the oldest entry and releases the lock before delivering it. The destructor sets the
 * stop flag and the deadline under the same lock, wakes the worker and joins it.
 */
#include "alert_queue.hpp"

#include <algorithm>

namespace korvane_monitor {

// thread_ is declared last in the class, so run starts when the other members are built; keep it
// last. A capacity of 0 is raised to 1, since push would otherwise pop from an empty queue.
AlertQueue::AlertQueue(const TargetConfig& config, std::unique_ptr<Delivery> delivery,
                       Outcome outcome, Log log, size_t capacity, double drain_seconds)
    : events_(config.events),
      cooldown_(config.cooldown),
      delivery_(std::move(delivery)),
      outcome_(std::move(outcome)),
      log_(std::move(log)),
      capacity_(std::max<size_t>(capacity, 1)),
      drain_seconds_(drain_seconds),
      thread_([this] { run(); }) {}

AlertQueue::~AlertQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    drain_until_ = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(drain_seconds_));
  }
  delivery_->cancel();
  ready_.notify_all();
  thread_.join();
}

void AlertQueue::push(const StationEvent& event) {
  if (!events_.empty() && std::find(events_.begin(), events_.end(), event.kind) == events_.end())
    return;
  bool dropped = false, suppressed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    auto last = last_sent_.find(event.kind);
    if (cooldown_.count() > 0 && last != last_sent_.end() && now - last->second < cooldown_) {
      suppressed = true;
    } else {
      // The cool-down counts from queueing, not from delivery, and a suppressed event does not
      // extend it. With 60 seconds, events at 0, 40 and 70 are queued, suppressed and queued.
      last_sent_[event.kind] = now;
      if (queue_.size() >= capacity_) {
        queue_.pop_front();
        dropped = true;
      }
      queue_.push_back(event.json);
    }
  }
  ready_.notify_one();
  if (suppressed) outcome_(StationBoard::AlertOutcome::suppressed);
  if (dropped) {
    outcome_(StationBoard::AlertOutcome::dropped);
    log_(delivery_->describe() + ": queue full, the oldest alert dropped");
  }
}

void AlertQueue::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    // The deadline is checked between deliveries, so one already under way is not cut off here.
    if (stopping_ && std::chrono::steady_clock::now() >= drain_until_) {
      const size_t left = queue_.size();
      queue_.clear();
      lock.unlock();
      for (size_t i = 0; i < left; ++i) outcome_(StationBoard::AlertOutcome::dropped);
      log_(delivery_->describe() + ": stopping, " + std::to_string(left) +
           " alert(s) not sent in time dropped");
      return;
    }
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::string error;
    const bool ok = delivery_->deliver(body, error);
    outcome_(ok ? StationBoard::AlertOutcome::sent : StationBoard::AlertOutcome::failed);
    if (!ok) log_(delivery_->describe() + ": " + error);
    lock.lock();
  }
}

}  // namespace korvane_monitor
