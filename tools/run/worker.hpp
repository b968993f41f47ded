// The worker process's side of a pool run.
#pragma once

#include <vector>

#include "call/detector.hpp"
#include "rules/file_job.hpp"
#include "rules/settings.hpp"
#include "rules/task_plan.hpp"

namespace korvane_detect {

// Runs in a child forked from the tool's started detector: the interpreter
// is ready, so the worker says so on socket `fd`, then runs the tasks it is
// given and sends their events until the socket closes.
[[noreturn]] void worker_main(int fd, const std::vector<FileJob>& files,
                              const std::vector<Task>& tasks, const Settings& settings,
                              Detector& detector);

}  // namespace korvane_detect
