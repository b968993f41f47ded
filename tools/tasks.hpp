// What to analyse: the files named on the command line, each split into
// tasks (runs of consecutive blocks), and how one task is run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "audio_reader.hpp"
#include "blocks.hpp"
#include "detector.hpp"

namespace korvane_detect {

struct Settings {
  double block_seconds = 1.0;
  double hop_seconds = 1.0;
  bool whole = false;
  int channel = -1;  // 0-based; -1 mixes all channels
  AnalysisParams analysis;
};

struct FileJob {
  std::string name;  // as given on the command line
  std::string path;  // absolute, or "-"
  // Filled in by probe() for files (not for standard input, which can be
  // read only once).
  bool probed = false;
  std::string error;  // why the file cannot be analysed at all
  AudioInfo info;
};

struct Task {
  size_t file = 0;
  long long first = 0;  // first block
  long long limit = -1;  // blocks; -1 up to the end
  bool first_of_file = true;
  bool last_of_file = true;
};

// Opens a file to learn its format and length; records the reason when it
// cannot be analysed.
void probe(FileJob& job, const Settings& settings);

// Tasks in output order. A file of known length that can be entered at any
// frame exactly is cut into runs of `blocks_per_task` blocks (0: one task
// per file), so that splitting does not change the results.
std::vector<Task> plan_tasks(const std::vector<FileJob>& jobs, const Settings& settings,
                             long long blocks_per_task);

// Where a running task reports to.
struct TaskSink {
  virtual ~TaskSink() = default;
  virtual void opened(const AudioInfo& info) = 0;
  virtual void block(const BlockResult& result) = 0;
  // `error`: why the task stopped early (or did not start); `truncation`:
  // the input holds less than its header announced.
  virtual void finished(const std::string& error, const std::string& truncation) = 0;
  // True once what the sink reports to is gone: the task stops early.
  virtual bool broken() const { return false; }
};

void run_task(const FileJob& job, const Task& task, const Settings& settings,
              const Detector& detector, TaskSink& sink);

}  // namespace korvane_detect
