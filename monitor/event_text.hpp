// An event of a station as one JSON object: the tool's event text, with the
// station in place of the file, and what the monitor knows beside it.
#pragma once

#include <optional>
#include <string>

#include "rules/event_format.hpp"

namespace korvane_monitor {

// The block that decided an event: its level and statistics.
struct BlockFacts {
  double peak = 0.0;   // linear, 0..1
  double above = 0.0;  // per cent of cells above the dB threshold
  double cv = 0.0;
};

// {"station", ["channel",] "event", "time", "detected_at", ["duration",]
// ["cut_off",] "wall_time", ["reason",] ["peak_dbfs", "above_db_val_percentage",
// "cv"]}: `channel` 0-based here, written as the tool numbers channels;
// NaN and infinities as null.
std::string event_json(const std::string& station, std::optional<int> channel,
                       const korvane_detect::EventLine& line, int samplerate,
                       const std::optional<BlockFacts>& block, const std::string& reason);

}  // namespace korvane_monitor
