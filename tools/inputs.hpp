// The files named on the command line: what each holds, learnt by opening
// it once before the run, and whether it can be analysed at all.
#pragma once

#include <string>

#include "audio_reader.hpp"
#include "input/open_audio.hpp"
#include "settings.hpp"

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

// How the settings open an input (see open_audio).
OpenOptions open_options(const Settings& settings);

// Opens a file to learn its format and length; records the reason when it
// cannot be analysed. A live input is not opened: it can be read only once
// (and a FIFO's open would wait for its writer).
void probe(FileJob& job, const Settings& settings);

// Why audio of this format cannot be analysed with `settings`; empty when
// it can.
std::string unusable(const AudioInfo& info, const Settings& settings);

}  // namespace korvane_detect
