// The labels file of a tuning run: which stretches of which files should
// get which verdict.
//
//   # comment; blank lines are skipped
//   noise   hiss.wav                  the whole file
//   silent  2.5 8   talk.wav          seconds 2.5 to 8 of it
//
// A line is the expected verdict (silent, noise or signal), optionally a
// start and an end in seconds, and the file: the rest of the line, relative
// to the labels file's directory.
#pragma once

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "rules/tuning.hpp"

namespace korvane_detect {

struct Label {
  std::string file;  // as written
  double start = 0.0;  // seconds
  double end = std::numeric_limits<double>::infinity();
  Verdict expected = Verdict::signal;
  int line = 0;
};

// Throws std::invalid_argument "NAME:LINE: reason" (`name` as shown to the
// user) for a line that is not a label, stretches of one file that overlap,
// and a file without labels.
std::vector<Label> parse_labels(const std::string& text, const std::string& name);

// Whether the block of frames [start, end) at `rate` lies inside the label.
bool covers(const Label& label, long long start, long long end, int rate);

// "talk.wav" or "talk.wav 2.5-8".
std::string label_text(const Label& label);

}  // namespace korvane_detect
