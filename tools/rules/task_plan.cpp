/*
 * Turns probed files into tasks. measure() totals audio and blocks, blocks_per_task() derives a
 * run length from a block total and a worker count, and plan_tasks() cuts the files with it
 * through file_runs(). A run length of 0 means no splitting all the way down.
 */
#include "rules/task_plan.hpp"

#include <algorithm>
#include <cmath>

#include "rules/blocks.hpp"

namespace korvane_detect {

Workload measure(const std::vector<FileJob>& files, const Settings& settings) {
  Workload w;
  for (const FileJob& job : files) {
    if (!job.probed) {
      if (job.path == "-") w.seconds = -1.0;
      continue;
    }
    if (job.info.frames < 0) w.seconds = -1.0;
    // Once negative, the total stays so: later files of known length no longer add to it.
    if (w.seconds >= 0) w.seconds += double(job.info.frames) / job.info.samplerate;
    if (job.error.empty() && !settings.whole) {
      w.blocks += block_count(
          make_plan(settings.block_seconds, settings.hop_seconds, false, job.info.samplerate),
          job.info.frames);
    }
  }
  return w;
}

long long blocks_per_task(long long total_blocks, int jobs) {
  if (jobs <= 1) return 0;
  const long long runs = 4LL * jobs;
  // Rounded up: 1000 blocks for 4 workers give (1000 + 15) / 16 = 63 per task.
  return std::max(8LL, (total_blocks + runs - 1) / runs);
}

std::vector<Task> plan_tasks(const std::vector<FileJob>& files, const Settings& settings,
                             long long blocks_per_task) {
  std::vector<Task> tasks;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileJob& job = files[i];
    Task whole_file;
    whole_file.file = i;
    // A file that cannot be split still gets its one task, so every file index appears in the
    // result.
    if (blocks_per_task <= 0 || !job.probed || !job.error.empty() || settings.whole ||
        !job.info.exact_seek || job.info.frames < 0) {
      tasks.push_back(whole_file);
      continue;
    }
    const BlockPlan plan = make_plan(settings.block_seconds, settings.hop_seconds, false,
                                     job.info.samplerate);
    const std::vector<Task> runs =
        file_runs(i, block_count(plan, job.info.frames), blocks_per_task);
    tasks.insert(tasks.end(), runs.begin(), runs.end());
  }
  return tasks;
}

std::vector<Task> file_runs(size_t file, long long count, long long per_task) {
  std::vector<Task> tasks;
  Task whole_file;
  whole_file.file = file;
  if (per_task <= 0 || count <= per_task) {
    tasks.push_back(whole_file);
    return tasks;
  }
  for (long long first = 0; first < count; first += per_task) {
    Task t;
    t.file = file;
    t.first = first;
    t.first_of_file = first == 0;
    t.last_of_file = first + per_task >= count;
    // 20 blocks in runs of 8 start at 0, 8 and 16, with limits 8, 8 and -1.
    t.limit = t.last_of_file ? -1 : per_task;
    tasks.push_back(t);
  }
  return tasks;
}

long long blocks_within(const BlockPlan& plan, int samplerate, double seconds) {
  const double frames = seconds * samplerate;
  if (plan.whole || frames <= double(plan.length)) return 1;
  // The first block takes a full length, each further one a hop: 220 frames at length 100, hop 50
  // hold floor(120 / 50) + 1 = 3.
  return static_cast<long long>(std::floor((frames - double(plan.length)) / double(plan.hop))) + 1;
}

}  // namespace korvane_detect
