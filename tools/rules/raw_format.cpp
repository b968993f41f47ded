/*
 * Looks up raw encodings in one table, by name or by value. The names accepted, the names listed
 * and the sample sizes all come from its rows, so they cannot drift apart.
 */
#include "rules/raw_format.hpp"

#include <stdexcept>

namespace korvane_detect {
namespace {

struct Named {
  const char* name;
  RawEncoding encoding;
  int bytes;  // per sample
};

constexpr Named kRawEncodings[] = {
    {"s16le", RawEncoding::s16le, 2}, {"s24le", RawEncoding::s24le, 3},
    {"s32le", RawEncoding::s32le, 4}, {"u8", RawEncoding::u8, 1},
    {"f32le", RawEncoding::f32le, 4}, {"f64le", RawEncoding::f64le, 8},
};

}  // namespace

RawEncoding parse_raw_format(const std::string& name) {
  for (const Named& e : kRawEncodings) {
    // The match is exact, case included: "S16LE" is unknown.
    if (name == e.name) return e.encoding;
  }
  throw std::invalid_argument("unknown raw format '" + name + "' (one of " + raw_format_names() +
                              ")");
}

std::string raw_format_names() {
  std::string names;
  for (const Named& e : kRawEncodings) {
    if (!names.empty()) names += ", ";
    names += e.name;
  }
  return names;
}

int raw_sample_bytes(RawEncoding encoding) {
  for (const Named& e : kRawEncodings) {
    if (e.encoding == encoding) return e.bytes;
  }
  // Reached by a value that has no row, such as an enumerator added without one.
  throw std::invalid_argument("unknown raw encoding");
}

}  // namespace korvane_detect
