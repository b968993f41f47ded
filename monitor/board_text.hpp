// The stations' state written out: the Prometheus text format for
// /metrics, JSON for /status.json and the page.
#pragma once

#include <string>
#include <vector>

#include "station_state.hpp"

namespace korvane_monitor {

std::string metrics_text(const std::vector<StationStatus>& stations, Wall now);
std::string status_json(const std::vector<StationStatus>& stations, Wall now);

}  // namespace korvane_monitor
