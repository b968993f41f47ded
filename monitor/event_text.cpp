/*
 * Builds an event's JSON by letting format_event write it with the station as its file, then
 * replacing that opening with a "station" member and adding further members before the closing
 * brace.
 */
#include "event_text.hpp"

#include <cmath>

#include "rules/json_text.hpp"

namespace korvane_monitor {

using korvane_detect::json_text;

std::string event_json(const std::string& station, std::optional<int> channel,
                       const korvane_detect::EventLine& line, int samplerate,
                       const std::optional<BlockFacts>& block, const std::string& reason) {
  // Channel 0 becomes 1; an event of the whole station stays without a number.
  const std::optional<int> numbered = channel ? std::optional<int>(*channel + 1) : std::nullopt;
  std::string text = korvane_detect::format_event(station, numbered, line, samplerate);
  // The tool's members after its "file" ones, then ours.
  const size_t head = 1 + korvane_detect::file_members(station).size();
  std::string out = "{\"station\":" + json_text(station);
  out.append(text, head, text.size() - head - 2);  // without "}\n"
  if (!reason.empty()) out += ",\"reason\":" + json_text(reason);
  if (block) {
    // A peak of 1.0 gives 0 and 0.1 gives -20; a peak of 0 gives minus infinity, which JSON cannot
    // hold, so null is written.
    const double dbfs = 20.0 * std::log10(block->peak);
    out += ",\"peak_dbfs\":" + (std::isfinite(dbfs) ? json_text(dbfs) : std::string("null"));
    out += ",\"above_db_val_percentage\":" +
           (std::isfinite(block->above) ? json_text(block->above) : std::string("null"));
    out += ",\"cv\":" + (std::isfinite(block->cv) ? json_text(block->cv) : std::string("null"));
  }
  out += "}";
  return out;
}

}  // namespace korvane_monitor
