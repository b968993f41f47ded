/*
 * Runs one task in the calling thread, from opening the file to analysing each block, and reports
 * through TaskEvents. Each return follows a call to finished, with opened before it only if the
 * input was usable.
 */
#include "run_task.hpp"

#include "block_source.hpp"
#include "stop.hpp"

namespace korvane_detect {

void run_task(const FileJob& job, size_t index, const Task& task, const Settings& settings,
              const Detector& detector, TaskEvents& events) {
  std::string truncation;
  try {
    const std::unique_ptr<SoundReader> reader = open_audio(job.path, open_options(settings));
    const AudioInfo& info = reader->info();
    const std::string problem = unusable(info, settings);
    if (!problem.empty()) {
      events.finished(index, problem, {});
      return;
    }
    events.opened(index, info);
    const BlockPlan plan =
        make_plan(settings.block_seconds, settings.hop_seconds, settings.whole, info.samplerate);
    BlockSource blocks(*reader, plan, settings.channel, task.first, task.limit);
    Block block;
    while (!events.broken() && !stop_signal() && blocks.next(block)) {
      events.block(index, detector.analyse(block, info.samplerate));
    }
    // Checked again because the loop also ends when the blocks run out: a stop during the last
    // block still makes the stop reason the outcome, and the truncation is left out.
    if (stop_signal()) {
      events.finished(index, stop_reason(), {});
      return;
    }
    // A file's truncation is known from the start; it is told once, at the
    // end of the file.
    if (task.last_of_file) truncation = reader->truncation();
  } catch (const AudioError& e) {
    events.finished(index, e.what(), {});
    return;
  }
  events.finished(index, {}, truncation);
}

}  // namespace korvane_detect
