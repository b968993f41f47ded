// The files named on the command line: what each holds, learnt by opening
// it once before the run, and whether it can be analysed at all.
#pragma once

#include <string>

#include "input/audio_reader.hpp"
#include "rules/settings.hpp"

namespace korvane_detect {

struct FileJob {
  std::string name;  // as given on the command line
  std::string path;  // absolute, or "-"
  // Standard input, a FIFO or another input that is not a regular file:
  // read as it comes (set by probe()).
  bool live = false;
  // Filled in by probe() for files (not for standard input, which can be
  // read only once).
  bool probed = false;
  std::string error;  // why the file cannot be analysed at all
  AudioInfo info;
};

// Opens a file to learn its format and length; records the reason when it
// cannot be analysed. A live input is not opened: it can be read only once
// (and a FIFO's open would wait for its writer).
void probe(FileJob& job, const Settings& settings);

// Why audio of this format cannot be analysed with `settings`; empty when
// it can.
std::string unusable(const AudioInfo& info, const Settings& settings);

}  // namespace korvane_detect
