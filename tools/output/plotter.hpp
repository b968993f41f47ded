// --plot DIR: a picture of each input, drawn by the Python package
// korvane_detect (its plot()) in this process's interpreter from the records
// that --format jsonl writes, once the input's last task has finished. The
// package, and matplotlib with it, is imported at the first picture only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rules/file_job.hpp"
#include "output/output.hpp"
#include "output/report.hpp"
#include "rules/settings.hpp"
#include "rules/task_events.hpp"
#include "rules/task_plan.hpp"

namespace korvane_detect {

class Collector;

// The picture of each file in `dir`: <stem>.png, the stem being the file
// name without directory and last suffix ("stdin" for standard input); a
// stem met before gets -2, -3, ... (the first free one), in input order.
std::vector<std::string> picture_paths(const std::vector<FileJob>& files, const std::string& dir);

// Makes `dir` (absolute) and its parents where missing. Throws
// std::runtime_error naming `shown` when it cannot hold pictures.
void prepare_picture_dir(const std::string& dir, const std::string& shown);

// Takes the events in task order (after InOrder); the interpreter must be
// running in this process while they come, as it is during a run here and
// in the parent of a pool that keeps its interpreter. A picture that cannot
// be made is told through `collector`, as a problem of its file.
class Plotter : public TaskEvents {
 public:
  Plotter(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
          const Settings& settings, const std::string& dir, Collector& collector);
  ~Plotter() override;
  Plotter(const Plotter&) = delete;
  Plotter& operator=(const Plotter&) = delete;

  void opened(size_t task, const AudioInfo& info) override;
  void block(size_t task, const BlockResult& result) override;
  void finished(size_t task, const std::string& error, const std::string& truncation) override;

 private:
  // One file's records, as JSON Lines in memory. Files can be under way
  // together (live inputs are not held in order), so each has its own.
  struct Records {
    Records() = default;
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    AudioInfo info;
    Output records;
    std::unique_ptr<Report> report;
    long long blocks = 0;
  };

  void draw(size_t file, const std::string& text);

  const std::vector<FileJob>& files_;
  const std::vector<Task>& tasks_;
  const Settings& settings_;
  Collector& collector_;
  std::vector<std::string> pictures_;
  std::map<size_t, Records> records_;  // by file, until its last task ends
};

}  // namespace korvane_detect
