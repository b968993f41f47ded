#include "rules/absence.hpp"

#include <algorithm>

namespace korvane_detect {

bool Absence::go_away(long long frame, Summaries& summaries) {
  if (away_) return false;
  away_ = true;
  // A block analysed already may end past where the feed stopped.
  for (FileSummary& summary : summaries) summary.stall(std::max(frame, summary.last_end));
  return true;
}

bool Absence::come_back(Summaries& summaries) {
  if (!away_) return false;
  away_ = false;
  // A block from beyond the stall may have ended it in a summary already.
  for (FileSummary& summary : summaries) {
    if (summary.stalled()) summary.resume();
  }
  return true;
}

// While down the input is away already: a stall then is no news.
bool Absence::stalled(long long frame, Summaries& summaries) { return go_away(frame, summaries); }

// Only the up ends an outage.
bool Absence::resumed(Summaries& summaries) { return !down_ && come_back(summaries); }

bool Absence::down(long long frame, Summaries& summaries) {
  if (down_) return false;
  down_ = true;
  // Stalled already: the stall goes on as the outage.
  go_away(frame, summaries);
  return true;
}

bool Absence::up(Summaries& summaries) {
  if (!down_) return false;
  down_ = false;
  come_back(summaries);
  return true;
}

}  // namespace korvane_detect
