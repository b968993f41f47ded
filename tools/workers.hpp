// Running the tasks: here, one after another, or in worker processes forked
// from this one once its interpreter has started, each then with a copy of
// its own, with their events handed on in task order.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tasks.hpp"

namespace korvane_detect {

// The events of each task, delivered in task order (`arrived` excepted).
struct TaskEvents {
  virtual ~TaskEvents() = default;
  // A block as soon as it is analysed, in any order (for progress).
  virtual void arrived(size_t task, const BlockResult& result) = 0;
  virtual void opened(size_t task, const AudioInfo& info) = 0;
  virtual void block(size_t task, const BlockResult& result) = 0;
  virtual void finished(size_t task, const std::string& error, const std::string& truncation) = 0;
};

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

// With `jobs` <= 1 in this process; otherwise in min(jobs, tasks) worker
// processes forked after this process started its interpreter (which then
// does no analysis itself). A task with a file that failed its probe is
// finished at once, without a worker.
// `close_in_workers`: descriptors the workers must not keep open.
RunOutcome run_tasks(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                     const Settings& settings, int jobs, TaskEvents& events,
                     const std::vector<int>& close_in_workers);

}  // namespace korvane_detect
