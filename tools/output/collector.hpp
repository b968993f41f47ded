// Turns the tasks' events, in task order, into the report, the lines on
// standard error and the exit status.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rules/absence.hpp"
#include "rules/file_job.hpp"
#include "output/output.hpp"
#include "output/progress.hpp"
#include "output/report.hpp"
#include "rules/summary.hpp"
#include "rules/task_events.hpp"
#include "rules/task_plan.hpp"

namespace korvane_detect {

struct CollectorOptions {
  // The report goes to the terminal that also shows the progress bar,
  // which then steps aside for each write (for what a block writes only
  // when `block_output`).
  bool out_shares_terminal = false;
  bool block_output = true;
  // Each channel analysed on its own: its own summary and stretches.
  bool per_channel = false;
  // Of the silent and noise stretches, in seconds (see StretchTracker).
  double min_duration = 0.0;
  double min_return = 0.0;
};

class Collector : public TaskEvents {
 public:
  Collector(const std::vector<FileJob>& files, const std::vector<Task>& tasks, Report& report,
            Progress& progress, Output& out, const CollectorOptions& options);

  void opened(size_t task, const AudioInfo& info) override;
  void block(size_t task, const BlockResult& result) override;
  // At the end of a file, also when its task stopped early, the stretches
  // still open are closed (cut off) before its summary.
  void finished(size_t task, const std::string& error, const std::string& truncation) override;
  // A `stalled` and a `resumed` event (one per channel with per_channel);
  // the time the input is away counts towards no stretch and no break.
  void stalled(size_t task, long long frame, std::chrono::system_clock::time_point wall) override;
  void resumed(size_t task, long long frame, std::chrono::system_clock::time_point wall) override;
  // A `down` and an `up` event: as a stall and its end, which they take in
  // (a stall that a down follows ends with the up).
  void down(size_t task, long long frame, std::chrono::system_clock::time_point wall,
            const std::string& reason) override;
  void up(size_t task, long long frame, std::chrono::system_clock::time_point wall) override;

  // One line on standard error, naming the file.
  void complain(size_t file, const std::string& reason);
  bool failed() const { return failed_; }

 private:
  struct FileState {
    bool begun = false;
    AudioInfo info;
    // One, or one per channel with per_channel; made when the file begins.
    std::vector<FileSummary> summaries;
    long long blocks = 0;  // of all channels
    long long failed = 0;
    Absence absence;  // its stalls and a URL's outages
    std::vector<std::string> problems;
    std::set<std::string> told;
  };

  void begin(size_t file);
  void before_output();
  void after_output();
  // The stall events of `file` at `frame`, one per channel with per_channel.
  void stall_event(size_t file, const char* name, long long frame,
                   std::chrono::system_clock::time_point wall,
                   const std::optional<std::string>& reason = std::nullopt);
  int samplerate_of(size_t task) const;

  const std::vector<FileJob>& files_;
  const std::vector<Task>& tasks_;
  Report& report_;
  Progress& progress_;
  Output& out_;
  CollectorOptions options_;
  std::vector<FileState> state_;
  bool failed_ = false;
};

}  // namespace korvane_detect
