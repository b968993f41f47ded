/*
 * Carries one task from opening its input to its last block, calling the steps in a fixed order:
 * opened, position, then more before each read and block after it. An AudioError from any of these
 * stages becomes the error text of the returned TaskEnd.
 */
#include "run/task_recipe.hpp"

#include "input/block_source.hpp"
#include "rules/file_job.hpp"

namespace korvane_detect {

TaskEnd run_recipe(const OpenReader& open, const Task& task, const Settings& settings, bool live,
                   TaskSteps& steps) {
  TaskEnd end;
  try {
    const std::unique_ptr<SoundReader> reader = open();
    if (!reader) {
      end.cut_short = true;
      return end;
    }
    const AudioInfo& info = reader->info();
    end.error = unusable(info, settings);
    if (!end.error.empty()) return end;
    if (!steps.opened(info)) {
      end.cut_short = true;
      return end;
    }
    const BlockPlan plan =
        make_plan(settings.block_seconds, settings.hop_seconds, settings.whole, info.samplerate);
    BlockSource blocks(*reader, plan, settings.channel, task.first, task.limit, live);
    blocks.publish_position(steps.position());
    Block block;
    // Leaving the loop because more() says no is an ordinary end: cut_short stays false and the
    // truncation may still be told.
    while (steps.more() && blocks.next(block)) {
      if (!steps.block(block, info)) {
        end.cut_short = true;
        return end;
      }
    }
    // A file's truncation is known from the start; it is told once, at the
    // end of the file.
    if (task.last_of_file) end.truncation = reader->truncation();
  } catch (const AudioError& e) {
    end.error = e.what();
  }
  return end;
}

}  // namespace korvane_detect
