// One alert target's own thread and bounded queue, so that a slow or dead
// receiver never holds the analysis back: a full queue drops its oldest
// alert (and counts it), a cool-down keeps one kind of event from being
// sent again too soon, and only the events the target wants are queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "station_state.hpp"
#include "stations_file.hpp"

namespace korvane_monitor {

// How one alert is delivered (webhook, command); called on the queue's
// thread. True when delivered; otherwise `error` says why.
struct Delivery {
  virtual ~Delivery() = default;
  virtual bool deliver(const std::string& body, std::string& error) = 0;
  // Wakes a delivery that waits (between retries) so that a stop is quick.
  virtual void cancel() {}
  virtual std::string describe() const = 0;
};

class AlertQueue {
 public:
  static constexpr size_t kCapacity = 64;
  using Outcome = std::function<void(StationBoard::AlertOutcome)>;
  // Says what went wrong, one line (the secret never in it).
  using Log = std::function<void(const std::string&)>;

  static constexpr double kDrainSeconds = 10.0;

  AlertQueue(const TargetConfig& config, std::unique_ptr<Delivery> delivery, Outcome outcome,
             Log log, size_t capacity = kCapacity, double drain_seconds = kDrainSeconds);
  // Delivers what is queued, without further retries, for at most
  // `drain_seconds`; what is left then is dropped (counted and logged).
  ~AlertQueue();
  AlertQueue(const AlertQueue&) = delete;
  AlertQueue& operator=(const AlertQueue&) = delete;

  // Never waits for the delivery.
  void push(const StationEvent& event);

 private:
  void run();

  std::vector<std::string> events_;
  std::chrono::duration<double> cooldown_;
  std::unique_ptr<Delivery> delivery_;
  Outcome outcome_;
  Log log_;
  size_t capacity_;
  double drain_seconds_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_sent_;  // by kind
  bool stopping_ = false;
  std::chrono::steady_clock::time_point drain_until_;
  std::thread thread_;
};

}  // namespace korvane_monitor
