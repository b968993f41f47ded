// One run of the command line, the same in a process of its own and in a
// request served by the warm server.
#include "cli/command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "call/bundle.hpp"
#include "output/collector.hpp"
#include "call/console.hpp"
#include "call/environment.hpp"
#include "rules/in_order.hpp"
#include "input/inputs.hpp"
#include "output/line_flush.hpp"
#include "cli/options.hpp"
#include "output/messages.hpp"
#include "output/output.hpp"
#include "output/plotter.hpp"
#include "output/progress.hpp"
#include "output/report.hpp"
#include "run/runner.hpp"
#include "process/standard_streams.hpp"
#include "process/stop.hpp"
#include "rules/task_plan.hpp"
#include "cli/tuning_runner.hpp"

namespace korvane_detect {

namespace {

// Where the run reads and writes, resolved while the caller's working
// directory is still the tool's.
struct Places {
  std::vector<FileJob> files;
  std::optional<TuningJob> tuning;  // --tune
  int out = -1;              // the --output file; -1 for standard output
  std::string plot_dir;      // --plot, absolute; empty without pictures
  std::string bundle;
};

// File names are the caller's, relative to the caller's directory; the
// library then needs the bundle as working directory. Returns the Failure
// that keeps the run from starting.
std::optional<Failure> resolve(const Options& options, Places& places) {
  try {
    if (!options.tune.empty()) places.tuning = read_tuning_job(options.tune);
    for (const std::string& name : options.files) {
      FileJob job;
      job.name = name;
      // A URL names no file here; anything else is the caller's path.
      job.path = is_url_input(name) ? name : absolute_path(name);
      places.files.push_back(std::move(job));
    }
    if (!options.output.empty()) {
      places.out = open(absolute_path(options.output).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (places.out < 0) {
        return Failure{"cannot write " + options.output + ": " + std::strerror(errno)};
      }
    }
    if (!options.plot.empty()) {
      places.plot_dir = absolute_path(options.plot);
      prepare_picture_dir(places.plot_dir, options.plot);
    }
    places.bundle = find_bundle();
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
  return std::nullopt;
}

Format format_for(const std::string& name, bool out_is_terminal) {
  if (name == "jsonl") return Format::jsonl;
  if (name == "table") return Format::table;
  if (name == "events") return Format::events;
  return out_is_terminal ? Format::table : Format::jsonl;
}

// Standard output is the library's from here on; the tool writes its own
// output to what standard output was, unless it goes to a file. Returns
// the descriptor to write to.
Result<int> take_output(int file, bool show_library) {
  if (file < 0 && standard_stream_closed(STDOUT_FILENO)) {
    return Failure{"cannot write the output: standard output is closed"};
  }
  const int own_stdout = divert_library_output(show_library);
  if (own_stdout < 0) {
    Failure failed{std::string("cannot redirect standard output: ") + std::strerror(errno)};
    if (file >= 0) close(file);
    return failed;
  }
  if (file >= 0) {
    close(own_stdout);
    return file;
  }
  return own_stdout;
}

// Probes every file and cuts the work into tasks for `jobs` workers.
std::vector<Task> plan(std::vector<FileJob>& files, const Settings& settings,
                           int jobs, Workload& workload) {
  for (FileJob& job : files) probe(job, settings);
  workload = measure(files, settings);
  return plan_tasks(files, settings, blocks_per_task(workload.blocks, jobs));
}

void report_statistics(const std::vector<WorkerStats>& workers) {
  for (const WorkerStats& w : workers) {
    if (w.ready_after < 0) {
      tellf("process %d: stopped before its interpreter was ready", static_cast<int>(w.pid));
      continue;
    }
    tellf("process %d: ready after %.2f s, last block after %.2f s, %lld blocks, max RSS %.1f MiB",
          static_cast<int>(w.pid), w.ready_after, w.last_block_after, w.blocks,
          w.max_rss_kb / 1024.0);
  }
}

}  // namespace

int run_command(const Options& options) {
  const Settings& settings = options.settings;
  // More interpreters than cores only cost memory (some 100 MiB each).
  const int jobs = options.jobs == 0 ? cores() : std::min(options.jobs, cores());

  Places places;
  if (const std::optional<Failure> failed = resolve(options, places)) return tell(*failed);
  const bool out_is_terminal = isatty(places.out >= 0 ? places.out : STDOUT_FILENO);
  const Format format = format_for(options.format, out_is_terminal);
  const bool show_library = options.verbose || settings.analysis.debug;
  const Result<int> out_fd = take_output(places.out, show_library);
  if (!out_fd) return tell(out_fd.failure());
  Output out(*out_fd, places.out >= 0 ? options.output : std::string("standard output"),
             out_is_terminal);

  prepare_environment(show_library);
  if (chdir(places.bundle.c_str()) != 0) {
    return tell(Failure{"cannot enter the bundle " + places.bundle + ": " + std::strerror(errno)});
  }

  // From here on a stop signal ends the run cleanly.
  install_stop_handlers();
  if (places.tuning) {
    const std::string picture = places.plot_dir.empty() ? "" : places.plot_dir + "/tuning.png";
    int status = run_tuning(*places.tuning, settings, out, picture,
                            !options.quiet && isatty(STDERR_FILENO));
    if (stop_signal()) status = stop_status();
    if (!out.close()) {
      tell(out.failure());
      status = 1;
    }
    return status;
  }
  std::vector<FileJob>& files = places.files;
  Workload workload;
  const std::vector<Task> tasks = plan(files, settings, jobs, workload);

  Progress progress(!options.quiet && isatty(STDERR_FILENO));
  progress.set_total(workload.seconds);
  const bool per_channel = settings.channel == kEachChannel;
  // Inputs read at once (a live one among them) interleave their lines.
  const bool at_once = files.size() > 1 && std::any_of(files.begin(), files.end(),
                                                       [](const FileJob& f) { return f.live; });
  auto report = make_report(
      {format, options.summary, options.events, per_channel, at_once, &settings.analysis}, out);
  CollectorOptions collecting;
  collecting.out_shares_terminal = progress.enabled() && out_is_terminal;
  collecting.block_output = !options.summary || options.events || format == Format::events;
  collecting.per_channel = per_channel;
  collecting.min_duration = options.min_duration;
  collecting.min_return = options.min_return;
  Collector collector(files, tasks, *report, progress, out, collecting);
  // Progress as blocks arrive, the report in task order.
  ProgressFeed feed(progress, tasks.size());
  // Live tasks are not held in order, and their lines go out at once.
  std::vector<char> live(tasks.size(), 0), flushed(tasks.size(), 0);
  for (size_t t = 0; t < tasks.size(); ++t) {
    live[t] = files[tasks[t].file].live;
    flushed[t] = live[t] || settings.line_buffered;
  }
  LineFlush line_flush(collector, out, flushed);
  // Pictures after each file's report, from the records in task order.
  const bool plot = !places.plot_dir.empty();
  std::optional<Plotter> plotter;
  std::optional<BothEvents> reported_then_drawn;
  if (plot) {
    plotter.emplace(files, tasks, settings, places.plot_dir, collector);
    reported_then_drawn.emplace(line_flush, *plotter);
  }
  InOrder in_order(tasks.size(),
                       plot ? static_cast<TaskEvents&>(*reported_then_drawn) : line_flush,
                       live);
  BothEvents events(feed, in_order);
  const RunOutcome outcome =
      run_tasks(files, tasks, settings, jobs, events, {out.fd()}, plot);
  progress.clear();

  int status = collector.failed() ? 1 : 0;
  if (stop_signal()) status = stop_status();
  if (!outcome.fatal.empty()) {
    tell("cannot start the analysis in " + places.bundle + ": " + outcome.fatal);
    status = 1;
  }
  if (options.verbose) report_statistics(outcome.workers);
  if (!out.close()) {
    tell(out.failure());
    status = 1;
  }
  return status;
}

}  // namespace korvane_detect
