// The files named on the command line: what each holds, learnt by opening
// it once before the run.
#pragma once

#include "input/open_audio.hpp"
#include "rules/file_job.hpp"
#include "rules/settings.hpp"

namespace korvane_detect {

// How the settings open an input (see open_audio).
OpenOptions open_options(const Settings& settings);

// Opens a file to learn its format and length; records the reason when it
// cannot be analysed. A live input is not opened: it can be read only once
// (and a FIFO's open would wait for its writer).
void probe(FileJob& job, const Settings& settings);

}  // namespace korvane_detect
