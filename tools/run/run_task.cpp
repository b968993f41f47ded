/*
 * Runs a task wholly on the calling thread: the recipe opens the file and cuts it, and the steps
 * here analyse each block and report it before returning. The closing `finished` is sent once,
 * after the recipe has returned.
 */
#include "run/run_task.hpp"

#include "input/inputs.hpp"
#include "process/stop.hpp"
#include "run/task_recipe.hpp"

namespace korvane_detect {
namespace {

// Analyses each block here and reports it at once.
class AnalyseHere : public TaskSteps {
 public:
  AnalyseHere(size_t index, const Detector& detector, TaskEvents& events, ProcessStats* stats)
      : index_(index), detector_(detector), events_(events), stats_(stats) {}
  bool opened(const AudioInfo& info) override {
    events_.opened(index_, info);
    return true;
  }
  // Since opened() and block() always return true, an early end is asked for here alone.
  bool more() override { return !events_.broken() && !stop_signal(); }
  bool block(Block& block, const AudioInfo& info) override {
    const BlockResult result = detector_.analyse(block, info.samplerate);
    if (stats_) stats_->block();
    events_.block(index_, result);
    return true;
  }

 private:
  size_t index_;
  const Detector& detector_;
  TaskEvents& events_;
  ProcessStats* stats_;
};

}  // namespace

void run_task(const FileJob& job, size_t index, const Task& task, const Settings& settings,
              const Detector& detector, TaskEvents& events, ProcessStats* stats) {
  AnalyseHere steps(index, detector, events, stats);
  TaskEnd end = run_recipe([&] { return open_audio(job.path, open_options(settings)); },
                           task, settings, false, steps);
  // A stop becomes the task's error only if it has none of its own; the truncation is then
  // dropped, as the stop explains the missing rest.
  if (end.error.empty() && stop_signal()) {
    end.error = stop_reason();
    end.truncation.clear();
  }
  events.finished(index, end.error, end.truncation);
}

}  // namespace korvane_detect
