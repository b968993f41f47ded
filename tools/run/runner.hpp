// Running the tasks: here, one after another, all at once with live inputs, or in a pool of worker
// processes forked from this one once its interpreter has started, each
// then with a copy of its own. Either way the events go to one TaskEvents
// as they happen: in order within each task; between tasks, in the pool,
// in any order (InOrder restores the task order).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "call/detector.hpp"
#include "rules/file_job.hpp"
#include "rules/settings.hpp"
#include "rules/task_events.hpp"
#include "rules/task_plan.hpp"

namespace korvane_detect {

struct WorkerStats {
  pid_t pid = 0;
  long long blocks = 0;
  long max_rss_kb = 0;
  double ready_after = -1.0;  // seconds from the start of the run to a ready interpreter; < 0: never
  double last_block_after = 0.0;  // ... to its last analysed block (0 without blocks)
};

struct RunOutcome {
  // Why the analysis could not run at all; empty when it ran.
  std::string fatal;
  std::vector<WorkerStats> workers;
};

// A task with a file that failed its probe is finished at once, without
// starting anything for it.
RunOutcome run_in_process(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                          const Settings& settings, TaskEvents& events);

// In min(jobs, tasks) worker processes forked after this process started
// its interpreter (which then does no analysis itself).
// `close_in_workers`: descriptors the workers must not keep open.
// `keep_interpreter`: this process's interpreter runs until the last task
// has finished (for events that call into it, --plot), rather than being
// shut down once every task is handed out.
RunOutcome run_in_pool(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                       const Settings& settings, int jobs, TaskEvents& events,
                       const std::vector<int>& close_in_workers, bool keep_interpreter);

// With a live input among the files: all of them read at once, each by a
// thread of its own, analysed here as their blocks come in.
RunOutcome run_live(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                    const Settings& settings, TaskEvents& events);

inline RunOutcome run_tasks(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                            const Settings& settings, int jobs, TaskEvents& events,
                            const std::vector<int>& close_in_workers, bool keep_interpreter) {
  for (const FileJob& f : files) {
    if (f.live && f.error.empty()) return run_live(files, tasks, settings, events);
  }
  if (jobs <= 1) return run_in_process(files, tasks, settings, events);
  return run_in_pool(files, tasks, settings, jobs, events, close_in_workers, keep_interpreter);
}

// For the statistics of every runner.
using StatsClock = std::chrono::steady_clock;
inline double seconds_since(StatsClock::time_point t) {
  return std::chrono::duration<double>(StatsClock::now() - t).count();
}

// One analysing process's statistics, counted the same way by every
// runner: from the start of the run to its ready interpreter and to its
// last block.
class ProcessStats {
 public:
  explicit ProcessStats(StatsClock::time_point run_start) : start_(run_start) {}
  void ready() { ready_after_ = seconds_since(start_); }
  bool is_ready() const { return ready_after_ >= 0; }
  void block() {
    ++blocks_;
    last_block_after_ = seconds_since(start_);
  }
  // With the resources of the process `pid` (getrusage, wait4).
  WorkerStats of(pid_t pid, const struct rusage& usage) const;
  // This process's, so far.
  WorkerStats of_this_process() const;

 private:
  StatsClock::time_point start_;
  double ready_after_ = -1.0;
  long long blocks_ = 0;
  double last_block_after_ = 0.0;
};

// Starts the detector for a runner; false, with why in `outcome.fatal`,
// when it cannot start.
bool start_detector(Detector& detector, RunOutcome& outcome);

// Whether task `t` can run; if not (its file failed its probe), it is
// finished at once with the reason.
bool runnable(const std::vector<FileJob>& files, const std::vector<Task>& tasks, size_t t,
              TaskEvents& events);

}  // namespace korvane_detect
