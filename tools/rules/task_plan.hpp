// The run's tasks: each file is one task, or, when long and splittable,
// several runs of consecutive blocks that workers analyse at once.
#pragma once

#include <cstddef>
#include <vector>

#include "rules/blocks.hpp"
#include "rules/file_job.hpp"
#include "rules/settings.hpp"

namespace korvane_detect {

struct Task {
  size_t file = 0;
  long long first = 0;   // first block
  long long limit = -1;  // blocks; -1 up to the end
  bool first_of_file = true;
  bool last_of_file = true;
};

// How much there is to analyse, from the probed files.
struct Workload {
  double seconds = 0.0;  // of audio; negative when some length is unknown
  long long blocks = 0;  // in the files whose length is known
};

Workload measure(const std::vector<FileJob>& files, const Settings& settings);

// The blocks per task for `jobs` workers (0, one task per file, for one):
// a few tasks per worker even out files of different lengths; tasks of at
// least a few blocks keep the per-task cost (open, seek) small.
long long blocks_per_task(long long total_blocks, int jobs);

// Tasks in output order. A file of known length that can be entered at any
// frame exactly is cut into runs of `blocks_per_task` blocks (0: one task
// per file), so that splitting does not change the results.
std::vector<Task> plan_tasks(const std::vector<FileJob>& files, const Settings& settings,
                             long long blocks_per_task);

// The tasks of file `file`, `count` blocks long, in runs of `per_task`
// blocks (one task when they fit in one run); the last run goes on to the
// end, whatever the header said. The one rule of splitting a file, also
// for the Python package's corpus runs.
std::vector<Task> file_runs(size_t file, long long count, long long per_task);

// The most blocks whose span stays within `seconds` of audio at
// `samplerate`, at least one: the Python package's task size.
long long blocks_within(const BlockPlan& plan, int samplerate, double seconds);

}  // namespace korvane_detect
