/*
 * Checks input files, cuts them into tasks and runs a single task. probe() opens a file and leaves
 * its format, or the reason for refusing it, in the FileJob; plan_tasks() uses those fields to
 * choose between one task and several. run_task() opens the file again, passes blocks from the
 * cutter through the detector and reports to the sink. Each normal return from run_task() follows
 * one call of finished().
 */
#include "tasks.hpp"

#include <algorithm>
#include <stdexcept>

namespace korvane_detect {
namespace {

// Why `info` cannot be analysed with `settings`; empty when it can.
std::string unusable(const AudioInfo& info, const Settings& settings) {
  // The message counts channels from 1: index 2 on a stereo file gives "has 2 channels, no channel
  // 3".
  if (settings.channel >= info.channels) {
    return "has " + std::to_string(info.channels) + " channel" +
           (info.channels == 1 ? "" : "s") + ", no channel " +
           std::to_string(settings.channel + 1);
  }
  try {
    // The plan itself is dropped; the call is made for the exception that tells when the settings
    // do not fit this sample rate.
    make_plan(settings.block_seconds, settings.hop_seconds, settings.whole, info.samplerate);
  } catch (const std::invalid_argument& e) {
    return std::string(e.what()) + " at " + std::to_string(info.samplerate) + " Hz";
  }
  return {};
}

}  // namespace

void probe(FileJob& job, const Settings& settings) {
  if (job.path == "-") return;
  try {
    AudioReader reader(job.path);
    job.info = reader.info();
    job.probed = true;
    job.error = unusable(job.info, settings);
  } catch (const AudioError& e) {
    job.error = e.what();
  }
}

std::vector<Task> plan_tasks(const std::vector<FileJob>& jobs, const Settings& settings,
                             long long blocks_per_task) {
  std::vector<Task> tasks;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const FileJob& job = jobs[i];
    Task whole_file;
    whole_file.file = i;
    // A file with an error still gets a task, so that the error is reported in its turn among the
    // others.
    if (blocks_per_task <= 0 || !job.probed || !job.error.empty() || settings.whole ||
        !job.info.exact_seek || job.info.frames < 0) {
      tasks.push_back(whole_file);
      continue;
    }
    const BlockPlan plan = make_plan(settings.block_seconds, settings.hop_seconds, false,
                                     job.info.samplerate);
    const long long count = block_count(plan, job.info.frames);
    if (count <= blocks_per_task) {
      tasks.push_back(whole_file);
      continue;
    }
    // With 10 blocks in runs of 4, tasks start at 0, 4 and 8; the last is known by 8 + 4 >= 10.
    for (long long first = 0; first < count; first += blocks_per_task) {
      Task t;
      t.file = i;
      t.first = first;
      t.first_of_file = first == 0;
      t.last_of_file = first + blocks_per_task >= count;
      // The last run goes on to the end, whatever the header said.
      t.limit = t.last_of_file ? -1 : blocks_per_task;
      tasks.push_back(t);
    }
  }
  return tasks;
}

void run_task(const FileJob& job, const Task& task, const Settings& settings,
              const Detector& detector, TaskSink& sink) {
  std::string truncation;
  try {
    AudioReader reader(job.path);
    const AudioInfo& info = reader.info();
    // Standard input has not been through probe(), and a file may have changed since, so the check
    // is repeated.
    const std::string problem = unusable(info, settings);
    if (!problem.empty()) {
      sink.finished(problem, {});
      return;
    }
    sink.opened(info);
    const BlockPlan plan =
        make_plan(settings.block_seconds, settings.hop_seconds, settings.whole, info.samplerate);
    BlockCutter cutter(reader, plan, settings.channel, task.first, task.limit);
    Block block;
    while (!sink.broken() && cutter.next(block)) sink.block(detector.analyse(block, info.samplerate));
    // A file's truncation is known from the start; it is told once, at the
    // end of the file.
    if (task.last_of_file) truncation = reader.truncation();
  } catch (const AudioError& e) {
    sink.finished(e.what(), {});
    return;
  }
  sink.finished({}, truncation);
}

}  // namespace korvane_detect
