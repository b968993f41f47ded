// The runner for a run with live inputs: every input is read at once, each
// by a thread of its own (live_input.*: a live one through a feed that watches its
// bytes arrive), which cuts its blocks and queues them; this thread, the
// interpreter's, analyses them in the order they come and reports. A quiet
// or stalled input thus never holds the others back.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "call/detector.hpp"
#include "process/stop.hpp"
#include "run/live_input.hpp"
#include "run/runner.hpp"

namespace korvane_detect {

RunOutcome run_live(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                    const Settings& settings, TaskEvents& events) {
  RunOutcome outcome;
  ProcessStats stats(StatsClock::now());
  Detector detector(settings.analysis);
  if (!start_detector(detector, outcome)) return outcome;
  stats.ready();
  LiveQueue queue(tasks.size());
  std::vector<char> done(tasks.size(), 0);
  std::vector<int> rate(tasks.size(), 1);
  size_t running = 0;
  {
    std::vector<std::unique_ptr<LiveInput>> inputs;
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (!runnable(files, tasks, i, events)) {
        done[i] = 1;
        continue;
      }
      ++running;
      inputs.push_back(std::make_unique<LiveInput>(i, files[tasks[i].file], tasks[i], settings, queue));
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
        case LiveItem::block: {
          const BlockResult result = detector.analyse(item.samples, rate[t]);
          stats.block();
          events.block(t, result);
          break;
        }
        case LiveItem::stalled:
          events.stalled(t, item.frame, item.wall);
          break;
        case LiveItem::resumed:
          events.resumed(t, item.frame, item.wall);
          break;
        case LiveItem::down:
          events.down(t, item.frame, item.wall, item.error);
          break;
        case LiveItem::up:
          events.up(t, item.frame, item.wall);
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
  outcome.workers.push_back(stats.of_this_process());
  return outcome;
}

}  // namespace korvane_detect
