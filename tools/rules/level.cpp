/*
 * Converts levels between text, decibels and linear amplitude. parse_amplitude() looks for the
 * unit at the end of the text, and the number in front of it must then be valid as a whole.
 */
#include "rules/level.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace korvane_detect {

double amplitude_of_dbfs(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

double dbfs_of_amplitude(double amplitude) { return 20.0 * std::log10(amplitude); }

namespace {

std::optional<double> finite_number(const std::string& text) {
  // strtod would skip leading blanks, so they are refused first.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool ends_with_unit(const std::string& text, size_t& number_end) {
  static const char unit[] = "dbfs";
  const size_t n = sizeof unit - 1;
  if (text.size() <= n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != unit[i]) return false;
  }
  // Set only when the unit is found. In "-50 dBFS" it goes from 4 to 3, past the blank; for "
  // dBFS" it reaches 0, and the empty number is refused.
  number_end = text.size() - n;
  while (number_end > 0 && text[number_end - 1] == ' ') --number_end;
  return true;
}

}  // namespace

std::optional<double> parse_amplitude(const std::string& text) {
  size_t number_end = 0;
  if (!ends_with_unit(text, number_end)) return finite_number(text);
  const std::optional<double> dbfs = finite_number(text.substr(0, number_end));
  if (!dbfs) return std::nullopt;
  return amplitude_of_dbfs(*dbfs);
}

std::string shortest_text(double value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars writes no terminating zero, so the length comes from r.ptr.
  return std::string(buf, r.ptr);
}

}  // namespace korvane_detect
