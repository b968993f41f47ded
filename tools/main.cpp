// korvane-detect: reads sound files, cuts them into blocks and reports, for
// each block, what libkorvane makes of it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "bundle.hpp"
#include "collector.hpp"
#include "console.hpp"
#include "environment.hpp"
#include "in_order.hpp"
#include "inputs.hpp"
#include "line_flush.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "report.hpp"
#include "runner.hpp"
#include "stop.hpp"
#include "task_plan.hpp"

namespace kd = korvane_detect;

namespace {

// Where the run reads and writes, resolved while the caller's working
// directory is still the tool's.
struct Places {
  std::vector<kd::FileJob> files;
  std::FILE* out = nullptr;  // the --output file; null for standard output
  std::string bundle;
};

// File names are the caller's, relative to the caller's directory; the
// library then needs the bundle as working directory. Returns false after
// telling why on standard error.
bool resolve(const kd::Options& options, Places& places) {
  try {
    for (const std::string& name : options.files) {
      kd::FileJob job;
      job.name = name;
      job.path = kd::absolute_path(name);
      places.files.push_back(std::move(job));
    }
    if (!options.output.empty()) {
      places.out = std::fopen(kd::absolute_path(options.output).c_str(), "w");
      if (!places.out) {
        std::fprintf(stderr, "korvane-detect: cannot write %s: %s\n", options.output.c_str(),
                     std::strerror(errno));
        return false;
      }
    }
    places.bundle = kd::find_bundle();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-detect: %s\n", e.what());
    return false;
  }
  return true;
}

kd::Format format_for(const std::string& name, bool out_is_terminal) {
  if (name == "jsonl") return kd::Format::jsonl;
  if (name == "table") return kd::Format::table;
  if (name == "events") return kd::Format::events;
  return out_is_terminal ? kd::Format::table : kd::Format::jsonl;
}

// Standard output is the library's from here on; the tool writes its own
// output to what standard output was, unless it goes to a file. Null after
// telling why on standard error.
std::FILE* take_output(std::FILE* file, bool out_is_terminal, bool show_library) {
  const int own_stdout = kd::divert_library_output(show_library);
  if (own_stdout < 0) {
    std::fprintf(stderr, "korvane-detect: cannot redirect standard output: %s\n",
                 std::strerror(errno));
    return nullptr;
  }
  if (file) {
    close(own_stdout);
    return file;
  }
  std::FILE* out = fdopen(own_stdout, "w");
  if (out && out_is_terminal) std::setvbuf(out, nullptr, _IOLBF, 0);
  return out;
}

// Probes every file and cuts the work into tasks for `jobs` workers.
std::vector<kd::Task> plan(std::vector<kd::FileJob>& files, const kd::Settings& settings,
                           int jobs, kd::Workload& workload) {
  for (kd::FileJob& job : files) kd::probe(job, settings);
  workload = kd::measure(files, settings);
  return kd::plan_tasks(files, settings, kd::blocks_per_task(workload.blocks, jobs));
}

void report_statistics(const std::vector<kd::WorkerStats>& workers) {
  for (const kd::WorkerStats& w : workers) {
    if (w.ready_after < 0) {
      std::fprintf(stderr, "korvane-detect: process %d: stopped before its interpreter was ready\n",
                   static_cast<int>(w.pid));
      continue;
    }
    std::fprintf(stderr,
                 "korvane-detect: process %d: ready after %.2f s, last block after %.2f s, %lld "
                 "blocks, max RSS %.1f MiB\n",
                 static_cast<int>(w.pid), w.ready_after, w.last_block_after, w.blocks,
                 w.max_rss_kb / 1024.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kd::Options options;
  if (const int status = kd::parse_options(argc, argv, options); status >= 0) return status;
  const kd::Settings& settings = options.settings;
  // More interpreters than cores only cost memory (some 100 MiB each).
  const int jobs = options.jobs == 0 ? kd::cores() : std::min(options.jobs, kd::cores());

  Places places;
  if (!resolve(options, places)) return 1;
  const bool out_is_terminal = places.out ? isatty(fileno(places.out)) : isatty(STDOUT_FILENO);
  const kd::Format format = format_for(options.format, out_is_terminal);
  const bool show_library = options.verbose || settings.analysis.debug;
  std::FILE* out = take_output(places.out, out_is_terminal, show_library);
  if (!out) return 1;

  kd::prepare_environment(show_library);
  if (chdir(places.bundle.c_str()) != 0) {
    std::fprintf(stderr, "korvane-detect: cannot enter the bundle %s: %s\n",
                 places.bundle.c_str(), std::strerror(errno));
    return 1;
  }

  // From here on a stop signal ends the run cleanly.
  kd::install_stop_handlers();
  std::vector<kd::FileJob>& files = places.files;
  kd::Workload workload;
  const std::vector<kd::Task> tasks = plan(files, settings, jobs, workload);

  kd::Progress progress(!options.quiet && isatty(STDERR_FILENO));
  progress.set_total(workload.seconds);
  const bool per_channel = settings.channel == kd::kEachChannel;
  auto report = kd::make_report({format, options.summary, options.events, per_channel}, out);
  kd::CollectorOptions collecting;
  collecting.out_shares_terminal = progress.enabled() && out_is_terminal;
  collecting.block_output = !options.summary || options.events || format == kd::Format::events;
  collecting.per_channel = per_channel;
  collecting.min_duration = options.min_duration;
  collecting.min_return = options.min_return;
  kd::Collector collector(files, tasks, *report, progress, out, collecting);
  // Progress as blocks arrive, the report in task order.
  kd::ProgressFeed feed(progress, tasks.size());
  // Live tasks are not held in order, and their lines go out at once.
  std::vector<char> live(tasks.size(), 0), flushed(tasks.size(), 0);
  for (size_t t = 0; t < tasks.size(); ++t) {
    live[t] = files[tasks[t].file].live;
    flushed[t] = live[t] || settings.line_buffered;
  }
  kd::LineFlush line_flush(collector, out, flushed);
  kd::InOrder in_order(tasks.size(), line_flush, live);
  kd::BothEvents events(feed, in_order);
  const kd::RunOutcome outcome =
      kd::run_tasks(files, tasks, settings, jobs, events, {fileno(out)});
  progress.clear();

  int status = collector.failed() ? 1 : 0;
  if (kd::stop_signal()) status = kd::stop_status();
  if (!outcome.fatal.empty()) {
    std::fprintf(stderr, "korvane-detect: cannot start the analysis in %s: %s\n",
                 places.bundle.c_str(), outcome.fatal.c_str());
    status = 1;
  }
  if (options.verbose) report_statistics(outcome.workers);
  if (std::fflush(out) != 0 || std::ferror(out)) {
    std::fprintf(stderr, "korvane-detect: cannot write the output: %s\n", std::strerror(errno));
    status = 1;
  }
  std::fclose(out);
  return status;
}
