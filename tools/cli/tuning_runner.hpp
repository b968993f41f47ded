// A tuning run (--tune LABELS): every labelled block's cells once, the
// search for thresholds, then the labelled blocks analysed again at the
// thresholds found, so that the verdicts reported are the library's.
#pragma once

#include <string>
#include <vector>

#include "output/output.hpp"
#include "rules/labels.hpp"
#include "rules/settings.hpp"

namespace korvane_detect {

struct TuningJob {
  std::string name;  // the labels file, as given
  std::vector<Label> labels;
  std::vector<std::string> paths;  // each label's file, absolute
};

// Reads and parses the labels file; file names are taken relative to its
// directory. Throws std::runtime_error (std::invalid_argument for a line
// that is not a label) naming the file.
TuningJob read_tuning_job(const std::string& name);

// In the bundle as working directory. Returns the exit status: 0, or 1
// when an input could not be read or analysed, or no block is labelled.
// `picture`: a PNG to draw the sweeps into; empty for none.
int run_tuning(const TuningJob& job, const Settings& settings, Output& out,
               const std::string& picture, bool show_progress);

}  // namespace korvane_detect
