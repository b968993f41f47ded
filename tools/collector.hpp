// Turns the tasks' events, in task order, into the report, the lines on
// standard error and the exit status.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "inputs.hpp"
#include "progress.hpp"
#include "report.hpp"
#include "summary.hpp"
#include "task_events.hpp"
#include "task_plan.hpp"

namespace korvane_detect {

class Collector : public TaskEvents {
 public:
  // `out_shares_terminal`: the report goes to the terminal that also shows
  // the progress bar, which then steps aside for each write (of a block
  // line only when `block_lines`).
  Collector(const std::vector<FileJob>& files, const std::vector<Task>& tasks, Report& report,
            Progress& progress, std::FILE* out, bool out_shares_terminal, bool block_lines);

  void opened(size_t task, const AudioInfo& info) override;
  void block(size_t task, const BlockResult& result) override;
  void finished(size_t task, const std::string& error, const std::string& truncation) override;

  // One line on standard error, naming the file.
  void complain(size_t file, const std::string& reason);
  bool failed() const { return failed_; }

 private:
  struct FileState {
    bool begun = false;
    AudioInfo info;
    FileSummary summary;
    std::vector<std::string> problems;
    std::set<std::string> told;
  };

  void begin(size_t file);
  void before_output();
  void after_output();
  bool block_lines_;
  int samplerate_of(size_t task) const;

  const std::vector<FileJob>& files_;
  const std::vector<Task>& tasks_;
  Report& report_;
  Progress& progress_;
  std::FILE* out_;
  bool out_shares_terminal_;
  std::vector<FileState> state_;
  bool failed_ = false;
};

}  // namespace korvane_detect
