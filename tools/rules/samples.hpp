// Decoded samples as they go from the reader through the cutter to the
// analysis: a vector whose growth leaves the new doubles unset, because the
// decoder writes each of them at once. std::vector<double> would zero them
// first, a second pass over every block. One type for every reader.
#pragma once

#include "rules/audio_types.hpp"

namespace korvane_detect {

using korvane_input::Samples;

}  // namespace korvane_detect
