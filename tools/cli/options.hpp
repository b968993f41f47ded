// The command line: its options, their help, and the checks between them.
#pragma once

#include <string>
#include <vector>

#include "rules/failure.hpp"
#include "rules/settings.hpp"

namespace korvane_detect {

struct Options {
  std::vector<std::string> files;
  Settings settings;
  std::string format;  // "jsonl", "table", "events", or empty: by where the output goes
  bool summary = false;
  bool events = false;  // the events among the jsonl lines
  double min_duration = 0.0;  // seconds, of silent and noise stretches
  double min_return = 0.0;
  std::string output;  // empty: standard output
  int jobs = 1;        // as given; 0 is one per core
  bool quiet = false;
  bool verbose = false;
  std::string plot;  // --plot DIR; empty: no pictures
  std::string tune;  // --tune LABELS: search thresholds instead of a run
  // The warm server (tools/server.*).
  std::string server;         // "start", "stop", "status", or empty: a run
  bool no_server = false;     // run in this process, and start no server
  double server_idle = -1.0;  // seconds; < 0: KORVANE_DETECT_SERVER_IDLE or the default
};

// Parses and checks the command line. A Failure when the tool is to end at
// once, for its caller to tell: status 2 after a usage error, status 0
// with the help or the version as its answer.
Result<Options> parse_options(int argc, char** argv);

}  // namespace korvane_detect
