// The tool's own output: JSON Lines or an aligned table, per block and per
// file, and the events of silent and noise stretches.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rules/audio_types.hpp"
#include "rules/block_result.hpp"
#include "rules/event_format.hpp"
#include "rules/summary.hpp"

namespace korvane_detect {

class Output;
struct AnalysisParams;

enum class Format { jsonl, table, events };

struct ReportOptions {
  Format format = Format::jsonl;
  // No block lines: a summary of each file instead (of each of its channels
  // with per_channel) in jsonl, the table's summaries alone.
  bool summary_only = false;
  // jsonl: the events too, each right after the line of the block that
  // decided it. Format::events writes the events alone.
  bool events = false;
  // Each channel analysed on its own: records, events and summaries name
  // their channel.
  bool per_channel = false;
  // Table: each block line starts with its file's name, for inputs read at
  // once, whose lines interleave.
  bool name_lines = false;
  // Table: the thresholds, named under each file's heading in the units of
  // its columns.
  const AnalysisParams* analysis = nullptr;
};

struct FileView {
  const std::string& name;
  const AudioInfo& info;
};

class Report {
 public:
  virtual ~Report() = default;
  virtual void begin_file(const FileView& file) = 0;
  virtual void block(const FileView& file, const BlockResult& result) = 0;
  // An event of the file; `channel` 0-based with per_channel, -1 otherwise.
  virtual void event(const FileView& file, int channel, const EventLine& event) = 0;
  // `summaries`: the file's one, or one per channel with per_channel.
  // `problems`: what went wrong with the file, as told on standard error.
  virtual void end_file(const FileView& file, const std::vector<FileSummary>& summaries,
                        const std::vector<std::string>& problems) = 0;
};

std::unique_ptr<Report> make_report(const ReportOptions& options, Output& out);

}  // namespace korvane_detect
