// One run of the tool's command line: resolve the names, analyse, report.
#pragma once

#include "cli/options.hpp"

namespace korvane_detect {

// Runs the parsed command line with the caller's working directory and
// standard streams; leaves the bundle as the working directory. Returns the
// exit status.
int run_command(const Options& options);

}  // namespace korvane_detect
