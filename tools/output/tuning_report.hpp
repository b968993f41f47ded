// What a tuning run prints: the options to use, expected against found
// verdicts per label, the blocks that still disagree, and how far each
// threshold can move.
#pragma once

#include <string>
#include <vector>

#include "output/output.hpp"
#include "rules/labels.hpp"
#include "rules/tuning.hpp"
#include "rules/settings.hpp"

namespace korvane_detect {

struct TunedBlock {
  size_t label = 0;
  double start = 0.0, end = 0.0;  // seconds
  Verdict found = Verdict::signal;  // by the library at the tuned setting
  std::string error;  // the analysis failed
  double peak = 0.0, above = 0.0, cv = 0.0;
};

struct TuningOutcome {
  std::vector<Label> labels;
  std::vector<LabelledBlock> blocks;  // as searched
  std::vector<TunedBlock> tuned;      // the same blocks, analysed again
  Tuning tuning;
  AnalysisParams params;  // with the tuned thresholds
};

void write_tuning_report(const TuningOutcome& outcome, const Settings& settings, Output& out);

}  // namespace korvane_detect
