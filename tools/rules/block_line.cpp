#include "rules/block_line.hpp"

#include "rules/json_text.hpp"

namespace korvane_detect {

std::string block_line(const std::string& name, int samplerate, int channels,
                       const BlockResult& r) {
  // Written by hand to keep the fields in this order; the Result record
  // is the library's JSON as it came.
  std::string line = "{" + file_members(name);
  if (r.channel >= 0) line += ",\"channel\":" + std::to_string(r.channel + 1);
  line += ",\"block\":" + std::to_string(r.index) +
          ",\"start\":" + json_text(seconds(r.start, samplerate)) +
          ",\"end\":" + json_text(seconds(r.end, samplerate)) +
          ",\"samplerate\":" + std::to_string(samplerate) +
          ",\"channels\":" + std::to_string(channels) +
          ",\"partial\":" + (r.partial ? "true" : "false") + ",\"result\":";
  if (r.error.empty()) {
    line += r.json;
  } else {
    line += "null,\"error\":" + json_text(r.error);
  }
  line += "}\n";
  return line;
}

}  // namespace korvane_detect
