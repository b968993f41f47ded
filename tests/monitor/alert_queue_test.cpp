// The alert queue on a delivery the test holds: the analysis side never
// waits, a full queue drops the oldest, the cool-down and the event filter;
// and the webhook's signature.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "alert_queue.hpp"
#include "webhook.hpp"

namespace korvane_monitor {
namespace {

using Outcome = StationBoard::AlertOutcome;

// What the test sees of the queue; outlives it.
struct Seen {
  // Guards the fields below while the queue lives, since deliveries run on another thread than the
  // test. The tests read `delivered` and `log` without it once the queue is destroyed.
  std::mutex mutex;
  std::condition_variable cv;
  // Stays true once set, so later deliveries pass without being held.
  bool released = false;
  bool fail = false;
  int started = 0;
  bool cancelled = false;
  // Bodies in the order of delivery, those of failed deliveries included.
  std::vector<std::string> delivered;
  std::map<Outcome, int> outcomes;
  std::vector<std::string> log;

  // Has no timeout: a delivery that never starts hangs the test here.
  void wait_started(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  }
  int count(Outcome o) {
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] adds a zero for an outcome that never came, so asking for one gives 0.
    return outcomes[o];
  }
};

// Delivers only once released.
struct HeldDelivery : Delivery {
  explicit HeldDelivery(Seen& s) : seen(s) {}
  Seen& seen;
  bool deliver(const std::string& body, std::string& error) override {
    std::unique_lock<std::mutex> lock(seen.mutex);
    // Counted and announced before the wait, so wait_started returns while the delivery is still
    // held. The wait lets go of the mutex, which is what allows release and cancel to take it.
    ++seen.started;
    seen.cv.notify_all();
    seen.cv.wait(lock, [&] { return seen.released; });
    seen.delivered.push_back(body);
    if (seen.fail) error = "refused";
    return !seen.fail;
  }
  void cancel() override {
    std::lock_guard<std::mutex> lock(seen.mutex);
    // Records the call but doesn't end the hold: deliver returns after release alone.
    seen.cancelled = true;
    seen.cv.notify_all();
  }
  std::string describe() const override { return "held"; }
};

StationEvent event(const std::string& kind, const std::string& json) {
  StationEvent e;
  e.kind = kind;
  e.json = json;
  return e;
}

// The callbacks keep a reference to `seen`, so a test must declare its Seen before the queue.
std::unique_ptr<AlertQueue> queue_for(Seen& seen, TargetConfig config = {}, size_t capacity = 3,
                                      double drain = AlertQueue::kDrainSeconds) {
  return std::make_unique<AlertQueue>(
      config, std::make_unique<HeldDelivery>(seen),
      [&seen](Outcome o) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        ++seen.outcomes[o];
      },
      [&seen](const std::string& line) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.log.push_back(line);
      },
      capacity, drain);
}

TEST(AlertQueue, AFullQueueDropsTheOldestWithoutWaiting) {
  Seen seen;
  auto queue = queue_for(seen);
  queue->push(event("down", "0"));
  // Without this wait "0" could still take one of the three places when the others arrive. With
  // it, "1" to "3" fill the queue, "4" pushes out "1" and "5" pushes out "2".
  seen.wait_started(1);  // "0" is being delivered, held there
  for (const char* body : {"1", "2", "3", "4", "5"}) queue->push(event("down", body));
  EXPECT_EQ(seen.count(Outcome::dropped), 2);
  seen.release();
  queue.reset();  // delivers what is queued, then ends
  EXPECT_EQ(seen.delivered, (std::vector<std::string>{"0", "3", "4", "5"}));
  EXPECT_EQ(seen.count(Outcome::sent), 4);
  ASSERT_EQ(seen.log.size(), 2u);
  EXPECT_EQ(seen.log[0], "held: queue full, the oldest alert dropped");
}

TEST(AlertQueue, FailuresAreCountedAndLogged) {
  Seen seen;
  seen.fail = true;
  // Released beforehand, so the delivery fails at once instead of being held.
  seen.release();
  auto queue = queue_for(seen);
  queue->push(event("up", "x"));
  queue.reset();
  EXPECT_EQ(seen.count(Outcome::failed), 1);
  EXPECT_EQ(seen.log, std::vector<std::string>{"held: refused"});
}

TEST(AlertQueue, StoppingDrainsOnlyUntilItsDeadline) {
  Seen seen;
  // Room for 10 means no alert is dropped for a full queue; a drain time of 0 leaves the deadline
  // as the one cause.
  auto queue = queue_for(seen, {}, 10, 0.0);
  queue->push(event("down", "0"));
  seen.wait_started(1);
  queue->push(event("down", "1"));
  queue->push(event("down", "2"));
  // The reset blocks until the held delivery ends, so it needs its own thread while this one
  // watches for the cancel and releases.
  std::thread stopping([&] { queue.reset(); });
  {
    // The delivery under way is told to give up its retries, then ends.
    std::unique_lock<std::mutex> lock(seen.mutex);
    seen.cv.wait(lock, [&] { return seen.cancelled; });
  }
  // Released only after the cancel was seen; earlier, "1" and "2" might still go out before the
  // stop.
  seen.release();
  stopping.join();
  EXPECT_EQ(seen.delivered, std::vector<std::string>{"0"});
  EXPECT_EQ(seen.count(Outcome::dropped), 2);
  EXPECT_EQ(seen.log.back(), "held: stopping, 2 alert(s) not sent in time dropped");
}

TEST(AlertQueue, OnlyTheWantedEventsAndOneOfAKindPerCooldown) {
  Seen seen;
  seen.release();
  TargetConfig config;
  config.events = {"silence_start", "down"};
  // An hour, far longer than the test runs, so "b" can't fall outside it.
  config.cooldown = 3600;
  auto queue = queue_for(seen, config, 10);
  queue->push(event("silence_start", "a"));
  queue->push(event("silence_end", "not wanted"));
  queue->push(event("silence_start", "b"));  // within the cool-down
  queue->push(event("down", "c"));            // another kind: its own
  queue.reset();
  EXPECT_EQ(seen.delivered, (std::vector<std::string>{"a", "c"}));
  // Counts "b" alone: an event the filter leaves out isn't a suppressed one.
  EXPECT_EQ(seen.count(Outcome::suppressed), 1);
}

TEST(Webhook, SignatureIsTheHexHmacSha256OfTheBody) {
  // RFC 4231, test case 2.
  EXPECT_EQ(signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace korvane_monitor
