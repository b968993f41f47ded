// One block's cells for the threshold search, from the package's
// korvane_detect._tuning.block_cells in the tool's interpreter.
#pragma once

#include <vector>

#include "rules/samples.hpp"
#include "rules/settings.hpp"

namespace korvane_detect {

struct BlockCells {
  double peak = 0.0;
  std::vector<double> ratios;  // fluctuation ratios
  std::vector<double> cells;   // the dB spectrogram, all cells
};

// Needs the started interpreter (the lock is taken here). Throws
// std::runtime_error with the first line of the Python error.
BlockCells block_cells(const Samples& samples, int samplerate, const AnalysisParams& params);

}  // namespace korvane_detect
