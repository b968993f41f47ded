// How korvane-detect writes values into JSON Lines: file names that need
// not be UTF-8, and times as seconds.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace korvane_detect {

inline std::string json_text(const nlohmann::json& value) {
  // File names need not be UTF-8; JSON text must be.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline double seconds(long long frames, int samplerate) {
  return static_cast<double>(frames) / samplerate;
}

}  // namespace korvane_detect
