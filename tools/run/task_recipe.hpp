// One task's recipe, the same for every runner: its input opened, checked
// against the settings, cut into blocks from the task's first on, each
// block handed to the runner's steps, the input's truncation told at the
// end of its file. Runners differ only in their steps: analysing here and
// reporting at once, sending to the tool, or queueing for another thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "input/audio_reader.hpp"
#include "rules/blocks.hpp"
#include "rules/settings.hpp"
#include "rules/task_plan.hpp"

namespace korvane_detect {

class TaskSteps {
 public:
  virtual ~TaskSteps() = default;
  // The input is open and usable; false: the task ends here.
  virtual bool opened(const AudioInfo& info) = 0;
  // Whether to read another block (checked before each).
  virtual bool more() { return true; }
  // The next block; false: the task ends here.
  virtual bool block(Block& block, const AudioInfo& info) = 0;
  // Where to keep the count of frames read so far, for another thread.
  virtual std::atomic<long long>* position() { return nullptr; }
};

struct TaskEnd {
  // A step ended the task: whoever ended it tells why.
  bool cut_short = false;
  // Why the input could not be read on (or not at all); empty otherwise.
  std::string error;
  // The input holds less than its header announced (last task of a file).
  std::string truncation;
};

using OpenReader = std::function<std::unique_ptr<SoundReader>()>;

// Runs the task over the reader `open` gives (which may throw AudioError;
// none: the input was stopped before it opened, and the task is cut short).
// `live`: each block as soon as its last frame is in.
TaskEnd run_recipe(const OpenReader& open, const Task& task, const Settings& settings, bool live,
                   TaskSteps& steps);

}  // namespace korvane_detect
