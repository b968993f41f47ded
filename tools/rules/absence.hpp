// An input's absences: a stall (nothing came for a while) and an outage
// (the stream away: a URL's feed reconnecting, a station's input tried
// again). The one rule of what they do to the input's summaries, and of
// which of them are news, for the tool and the monitor alike.
//
// While the input is away its stream time stands still: each summary
// stalls where the input stopped (or where its last block ended, when
// later), so that an open stretch stays open and the time away counts
// towards no stretch and no break; it resumes when the input is back. A
// stall is told once until it resumes, and not while the stream is down; a
// stall that is on when the stream goes down goes on as the outage, which
// the up ends. An outage is told once until it is up.
#pragma once

#include <vector>

#include "rules/summary.hpp"

namespace korvane_detect {

class Absence {
 public:
  // One summary, or one per channel; may be empty before the input's
  // header, and made anew while away (a new run of a station).
  using Summaries = std::vector<FileSummary>;

  // Each returns whether the event is news, to be told.
  bool stalled(long long frame, Summaries& summaries);
  bool resumed(Summaries& summaries);
  bool down(long long frame, Summaries& summaries);
  bool up(Summaries& summaries);

 private:
  // The input is away from `frame` on; false when it already was.
  bool go_away(long long frame, Summaries& summaries);
  // The input is back; false when it was not away.
  bool come_back(Summaries& summaries);

  bool away_ = false;  // stalled, or down
  bool down_ = false;
};

}  // namespace korvane_detect
