/*
 * Reads the text line by line, taking a verdict, perhaps two numbers, and the rest as the file
 * name. The first bad line throws with its number, so callers get all labels or none. covers()
 * later compares a label with a block in frames, and label_text() names it in messages.
 */
#include "rules/labels.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "rules/level.hpp"

namespace korvane_detect {
namespace {

// The whole word must be a number. "inf" and "nan" are refused too, so an infinite end comes only
// from the default in Label.
std::optional<double> seconds(const std::string& word) {
  if (word.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(word.c_str(), &end);
  if (*end != '\0' || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The next word of `line` from `at`, skipping blanks; `at` moves past it.
std::string word(const std::string& line, size_t& at) {
  at = line.find_first_not_of(" \t", at);
  if (at == std::string::npos) {
    at = line.size();
    return {};
  }
  const size_t end = std::min(line.find_first_of(" \t", at), line.size());
  std::string w = line.substr(at, end - at);
  at = end;
  return w;
}

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r") + 1 - a);
}

}  // namespace

std::vector<Label> parse_labels(const std::string& text, const std::string& name) {
  std::vector<Label> labels;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    auto fail = [&](const std::string& why) {
      throw std::invalid_argument(name + ":" + std::to_string(number) + ": " + why);
    };
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A '#' starts a comment only as the first character after blanks; further on it belongs to
    // the file name.
    if (trimmed(line).empty() || trimmed(line)[0] == '#') continue;
    size_t at = 0;
    Label label;
    label.line = number;
    const std::string verdict = word(line, at);
    const std::optional<Verdict> expected = verdict_named(verdict);
    if (!expected) fail("expected silent, noise or signal, got '" + verdict + "'");
    label.expected = *expected;
    // Two numbers after the verdict are a stretch.
    size_t after = at;
    // Read with a copy of the position, which is kept only when both numbers are there. "noise 2.5
    // talk.wav" has one, so the file is "2.5 talk.wav".
    const std::optional<double> start = seconds(word(line, after));
    size_t after_end = after;
    const std::optional<double> end = start ? seconds(word(line, after_end)) : std::nullopt;
    if (start && end) {
      if (*start < 0 || *end <= *start) {
        fail("the stretch " + shortest_text(*start) + " to " + shortest_text(*end) +
             " s is empty or starts before 0");
      }
      label.start = *start;
      label.end = *end;
      at = after_end;
    }
    label.file = trimmed(line.substr(at));
    if (label.file.empty()) fail("no file named");
    for (const Label& other : labels) {
      // Ends are exclusive: 0 to 2 and 2 to 5 of one file may stand together. A label for the
      // whole file ends at infinity and so clashes with any other for that name.
      if (other.file == label.file && other.start < label.end && label.start < other.end) {
        fail("overlaps line " + std::to_string(other.line) + " (" + label_text(other) + ")");
      }
    }
    labels.push_back(label);
  }
  // Text with nothing but comments and blank lines ends here.
  if (labels.empty()) throw std::invalid_argument(name + ": no labels");
  return labels;
}

// The bounds are rounded to whole frames, so that a product a hair off a whole number does not
// shut out a block that starts or ends exactly on the bound. At 1000 Hz, 2.5 to 8 s takes blocks
// within frames 2500 to 8000.
bool covers(const Label& label, long long start, long long end, int rate) {
  const double r = static_cast<double>(rate);
  return static_cast<double>(start) >= std::round(label.start * r) &&
         (std::isinf(label.end) || static_cast<double>(end) <= std::round(label.end * r));
}

std::string label_text(const Label& label) {
  if (label.start == 0.0 && std::isinf(label.end)) return label.file;
  return label.file + " " + shortest_text(label.start) + "-" + shortest_text(label.end);
}

}  // namespace korvane_detect
