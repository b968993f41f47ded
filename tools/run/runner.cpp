/*
 * Helpers shared by the runners: they turn process usage into statistics, a failed start into a
 * fatal outcome, and a file's error into a finished task.
 */
#include "run/runner.hpp"

#include <unistd.h>

#include <exception>

namespace korvane_detect {

WorkerStats ProcessStats::of(pid_t pid, const struct rusage& usage) const {
  return {pid, blocks_, usage.ru_maxrss, ready_after_, last_block_after_};
}

WorkerStats ProcessStats::of_this_process() const {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return of(getpid(), usage);
}

bool start_detector(Detector& detector, RunOutcome& outcome) {
  try {
    detector.start();
    return true;
  } catch (const std::exception& e) {
    outcome.fatal = e.what();
    return false;
  }
}

// On false the task's `finished` has already been sent, so the caller must count it as done and
// not report it again.
bool runnable(const std::vector<FileJob>& files, const std::vector<Task>& tasks, size_t t,
              TaskEvents& events) {
  const FileJob& file = files[tasks[t].file];
  if (file.error.empty()) return true;
  events.finished(t, file.error, {});
  return false;
}

}  // namespace korvane_detect
