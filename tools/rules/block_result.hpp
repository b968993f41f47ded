// What the analysis of one block gives: its place in the audio and the
// library's verdicts. Made by the detector, carried between processes by the
// wire codec, read by summaries and reports.
#pragma once

#include <limits>
#include <string>

namespace korvane_detect {

struct BlockResult {
  long long index = 0;
  long long start = 0;  // frames
  long long end = 0;
  bool partial = false;
  int channel = -1;  // 0-based with each channel analysed on its own; -1 otherwise
  std::string error;  // why the analysis failed; empty when it ran
  std::string json;   // the Result record as compact JSON
  // From the Result record, for tables and summaries; NaN where it has none.
  double peak = std::numeric_limits<double>::quiet_NaN();
  bool silent = false;
  double above = std::numeric_limits<double>::quiet_NaN();
  double cv = std::numeric_limits<double>::quiet_NaN();
  bool noise = false;
};

}  // namespace korvane_detect
