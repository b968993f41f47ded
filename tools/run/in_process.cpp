// The runner without workers: every task in this process, in task order.
#include "call/detector.hpp"
#include "run/run_task.hpp"
#include "run/runner.hpp"

namespace korvane_detect {

RunOutcome run_in_process(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                          const Settings& settings, TaskEvents& events) {
  RunOutcome outcome;
  ProcessStats stats(StatsClock::now());
  bool any = false;
  for (const Task& t : tasks) any = any || files[t.file].error.empty();
  Detector detector(settings.analysis);
  if (any && !start_detector(detector, outcome)) return outcome;
  stats.ready();
  // Once the output cannot be written (told once, at the end), the rest
  // would be analysed for nothing.
  for (size_t i = 0; i < tasks.size() && !events.broken(); ++i) {
    if (runnable(files, tasks, i, events)) {
      run_task(files[tasks[i].file], i, tasks[i], settings, detector, events, &stats);
    }
  }
  outcome.workers.push_back(stats.of_this_process());
  return outcome;
}

}  // namespace korvane_detect
