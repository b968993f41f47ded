// The runner without workers: every task in this process, in task order.
#include <sys/resource.h>
#include <unistd.h>

#include <exception>

#include "call/detector.hpp"
#include "run/run_task.hpp"
#include "run/runner.hpp"

namespace korvane_detect {
namespace {

// Passes the events on, counting the blocks for the statistics.
class Counting : public TaskEvents {
 public:
  Counting(TaskEvents& next, StatsClock::time_point start) : next_(next), start_(start) {}
  void opened(size_t task, const AudioInfo& info) override { next_.opened(task, info); }
  void block(size_t task, const BlockResult& result) override {
    ++blocks;
    last_block_after = seconds_since(start_);
    next_.block(task, result);
  }
  void finished(size_t task, const std::string& error, const std::string& truncation) override {
    next_.finished(task, error, truncation);
  }
  bool broken() const override { return next_.broken(); }

  long long blocks = 0;
  double last_block_after = 0.0;

 private:
  TaskEvents& next_;
  StatsClock::time_point start_;
};

}  // namespace

RunOutcome run_in_process(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                          const Settings& settings, TaskEvents& events) {
  RunOutcome outcome;
  const StatsClock::time_point start = StatsClock::now();
  bool any = false;
  for (const Task& t : tasks) any = any || files[t.file].error.empty();
  Detector detector(settings.analysis);
  if (any) {
    try {
      detector.start();
    } catch (const std::exception& e) {
      outcome.fatal = e.what();
      return outcome;
    }
  }
  const double ready_after = seconds_since(start);
  Counting counting(events, start);
  // Once the output cannot be written (told once, at the end), the rest
  // would be analysed for nothing.
  for (size_t i = 0; i < tasks.size() && !events.broken(); ++i) {
    const FileJob& file = files[tasks[i].file];
    if (!file.error.empty()) {
      events.finished(i, file.error, {});
      continue;
    }
    run_task(file, i, tasks[i], settings, detector, counting);
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  outcome.workers.push_back(
      {getpid(), counting.blocks, usage.ru_maxrss, ready_after, counting.last_block_after});
  return outcome;
}

}  // namespace korvane_detect
