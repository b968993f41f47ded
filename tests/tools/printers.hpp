// How GoogleTest shows the tool's values in failure messages.
#pragma once

#include <ostream>

#include "rules/stretches.hpp"

namespace korvane_detect {

inline void PrintTo(const Interval& i, std::ostream* os) {
  *os << "[" << i.start << ", " << i.end << ")";
}

inline void PrintTo(const StretchEvent& e, std::ostream* os) {
  *os << event_name(e.type) << "(time " << e.time << ", at " << e.detected_at;
  if (e.duration) *os << ", duration " << e.duration;
  if (e.cut_off) *os << ", cut off";
  *os << ")";
}

}  // namespace korvane_detect
