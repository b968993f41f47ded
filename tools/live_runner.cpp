// The runner for a run with live inputs: every input is read at once, each
// by a thread of its own (live_input.*), which cuts its blocks and queues
// them; this thread, the interpreter's, analyses them in the order they come
// and reports. A quiet or stalled input thus never holds the others back.
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "detector.hpp"
#include "live_input.hpp"
#include "runner.hpp"
#include "stop.hpp"

namespace korvane_detect {

RunOutcome run_live(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                    const Settings& settings, TaskEvents& events) {
  RunOutcome outcome;
  const StatsClock::time_point start = StatsClock::now();
  Detector detector(settings.analysis);
  try {
    detector.start();
  } catch (const std::exception& e) {
    outcome.fatal = e.what();
    return outcome;
  }
  const double ready_after = seconds_since(start);
  LiveQueue queue(tasks.size());
  std::vector<char> done(tasks.size(), 0);
  std::vector<int> rate(tasks.size(), 1);
  size_t running = 0;
  long long blocks = 0;
  double last_block_after = 0.0;
  {
    std::vector<std::unique_ptr<LiveInput>> inputs;
    for (size_t i = 0; i < tasks.size(); ++i) {
      const FileJob& file = files[tasks[i].file];
      if (!file.error.empty()) {
        done[i] = 1;
        events.finished(i, file.error, {});
        continue;
      }
      ++running;
      inputs.push_back(std::make_unique<LiveInput>(i, file, tasks[i], settings, queue));
    }
    LiveItem item;
    while (running > 0 && !stop_signal() && !events.broken()) {
      // Wakes now and then to see a stop.
      if (!queue.pop(item, std::chrono::milliseconds(50))) continue;
      const size_t t = item.task;
      switch (item.type) {
        case LiveItem::opened:
          rate[t] = item.info.samplerate;
          events.opened(t, item.info);
          break;
        case LiveItem::block:
          events.block(t, detector.analyse(item.samples, rate[t]));
          ++blocks;
          last_block_after = seconds_since(start);
          break;
        case LiveItem::stalled:
          events.stalled(t, item.frame, item.wall);
          break;
        case LiveItem::resumed:
          events.resumed(t, item.frame, item.wall);
          break;
        case LiveItem::finished:
          done[t] = 1;
          --running;
          events.finished(t, item.error, item.truncation);
          break;
      }
    }
    // Stopped early: the readers end where they are.
    queue.stop();
    for (const auto& input : inputs) input->stop_feed();
    inputs.clear();  // joins
  }
  if (running > 0) {
    const std::string why = stop_signal() ? stop_reason() : "stopped: the output cannot be written";
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (!done[i]) events.finished(i, why, {});
    }
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  outcome.workers.push_back({getpid(), blocks, usage.ru_maxrss, ready_after, last_block_after});
  return outcome;
}

}  // namespace korvane_detect
