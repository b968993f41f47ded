// The tool's own output: JSON Lines or an aligned table, per block and per
// file.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio_reader.hpp"
#include "block_result.hpp"
#include "summary.hpp"

namespace korvane_detect {

enum class Format { jsonl, table };

struct FileView {
  const std::string& name;
  const AudioInfo& info;
};

class Report {
 public:
  virtual ~Report() = default;
  virtual void begin_file(const FileView& file) = 0;
  virtual void block(const FileView& file, const BlockResult& result) = 0;
  // `problems`: what went wrong with the file, as told on standard error.
  virtual void end_file(const FileView& file, const FileSummary& summary,
                        const std::vector<std::string>& problems) = 0;
};

// With `summary_only`, blocks are not written, only each file's summary.
std::unique_ptr<Report> make_report(Format format, bool summary_only, std::FILE* out);

}  // namespace korvane_detect
