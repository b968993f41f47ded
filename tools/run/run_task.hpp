// Running one task in this process: its file opened, its blocks cut and
// analysed, each step reported as it happens.
#pragma once

#include <cstddef>

#include "call/detector.hpp"
#include "rules/file_job.hpp"
#include "rules/settings.hpp"
#include "rules/task_events.hpp"
#include "rules/task_plan.hpp"
#include "run/runner.hpp"

namespace korvane_detect {

// Reports as task number `index`; stops early once `events` is broken.
// Counts its blocks in `stats` where given.
void run_task(const FileJob& job, size_t index, const Task& task, const Settings& settings,
              const Detector& detector, TaskEvents& events, ProcessStats* stats = nullptr);

}  // namespace korvane_detect
