// The picture of a tuning run: how the verdicts move with each threshold,
// drawn by the package's plot_tuning in the tool's interpreter.
#pragma once

#include <string>

#include "output/tuning_report.hpp"

namespace korvane_detect {

// Returns why the picture could not be made; empty when it was.
std::string draw_tuning(const TuningOutcome& outcome, const std::string& path);

}  // namespace korvane_detect
