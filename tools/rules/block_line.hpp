// The JSON Lines object of one analysed block, as korvane-detect writes it:
// {"file", "block", "start", "end", "samplerate", "channels", "partial",
// "result"} ("channel" after "file" when each channel is analysed on its
// own, "error" after a null result). The Python package writes its records
// with this very function.
#pragma once

#include <string>

#include "rules/block_result.hpp"

namespace korvane_detect {

// The line, ending in a newline; `r.json` is the Result record's text as
// the detector made it.
std::string block_line(const std::string& name, int samplerate, int channels,
                       const BlockResult& r);

}  // namespace korvane_detect
