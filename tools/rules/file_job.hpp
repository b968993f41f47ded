// A file named on the command line: what it holds, once probed, and
// whether its audio can be analysed with the run's settings.
#pragma once

#include <string>

#include "rules/audio_types.hpp"
#include "rules/settings.hpp"

namespace korvane_detect {

struct FileJob {
  std::string name;  // as given on the command line
  std::string path;  // absolute, or "-"
  // Standard input, a FIFO, a URL or another input that is not a regular
  // file: read as it comes (set by probe()).
  bool live = false;
  bool url = false;
  // Filled in by probe() for files (not for standard input, which can be
  // read only once).
  bool probed = false;
  std::string error;  // why the file cannot be analysed at all
  AudioInfo info;
};

// Why audio of this format cannot be analysed with `settings`; empty when
// it can.
std::string unusable(const AudioInfo& info, const Settings& settings);

}  // namespace korvane_detect
