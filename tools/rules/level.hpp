// Amplitude levels as people write them: a linear peak amplitude (0.003)
// or decibels relative to full scale (-50dBFS).
#pragma once

#include <optional>
#include <string>

namespace korvane_detect {

// The linear amplitude of `dbfs`: 10^(dbfs/20). The one conversion, used for
// what the user writes and for what the tool prints, so that a level read
// back is the level written.
double amplitude_of_dbfs(double dbfs);

// 20·log10(amplitude); -inf for 0.
double dbfs_of_amplitude(double amplitude);

// "0.003" as it is, "-50dBFS" (also "-50 dBFS", any case) converted; nullopt
// for anything else or a value that is not finite.
std::optional<double> parse_amplitude(const std::string& text);

// The shortest decimal text of `value` that reads back as the same double.
std::string shortest_text(double value);

}  // namespace korvane_detect
