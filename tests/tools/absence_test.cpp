// An input's stalls and outages: which are told, and what the summaries
// see of them, for sequences of events as the feeds may send them.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rules/absence.hpp"

namespace kd = korvane_detect;

namespace {

kd::BlockResult silent_block(long long index, long long start, long long end) {
  kd::BlockResult r;
  r.index = index;
  r.start = start;
  r.end = end;
  r.silent = true;
  return r;
}

struct AbsenceCase {
  const char* name;
  // s stalled, r resumed, d down, u up, each where the last block ended;
  // b the next block of 10 frames (silent), in each summary.
  std::string steps;
  // After each step: 1 told, 0 not, . a block (nothing to tell).
  std::string told;
  // After each step, in every summary: S stalled, - not.
  std::string stalled;
};

void PrintTo(const AbsenceCase& c, std::ostream* os) { *os << c.name; }

class Absences : public testing::TestWithParam<AbsenceCase> {};

TEST_P(Absences, ToldAndSeenByTheSummaries) {
  const AbsenceCase& c = GetParam();
  kd::Absence absence;
  // Two channels, each with its own summary.
  kd::Absence::Summaries summaries(2, kd::FileSummary(10, 0.0, 0.0));
  long long blocks = 0;
  std::string told, stalled;
  for (const char step : c.steps) {
    const long long frame = blocks * 10;
    switch (step) {
      case 's':
        told += absence.stalled(frame, summaries) ? '1' : '0';
        break;
      case 'r':
        told += absence.resumed(summaries) ? '1' : '0';
        break;
      case 'd':
        told += absence.down(frame, summaries) ? '1' : '0';
        break;
      case 'u':
        told += absence.up(summaries) ? '1' : '0';
        break;
      case 'b':
        for (kd::FileSummary& s : summaries) s.add(silent_block(blocks, frame, frame + 10));
        ++blocks;
        told += '.';
        break;
      default:
        FAIL() << "unknown step " << step;
    }
    EXPECT_EQ(summaries[0].stalled(), summaries[1].stalled()) << "after step " << told.size();
    stalled += summaries[0].stalled() ? 'S' : '-';
  }
  EXPECT_EQ(told, c.told);
  EXPECT_EQ(stalled, c.stalled);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Absences,
    testing::Values(
        AbsenceCase{"stall_and_resume", "bsr", ".11", "-S-"},
        AbsenceCase{"stall_told_once_until_it_resumes", "bssrs", ".1011", "-SS-S"},
        AbsenceCase{"resumed_without_a_stall_is_no_news", "br", ".0", "--"},
        AbsenceCase{"outage_told_once_until_up", "bddu", ".101", "-SS-"},
        AbsenceCase{"up_without_an_outage_is_no_news", "bu", ".0", "--"},
        // Neither told nor ending anything while the stream is away.
        AbsenceCase{"stall_and_resume_while_down_are_no_news", "bdsru", ".1001", "-SSS-"},
        AbsenceCase{"stall_goes_on_as_the_outage", "bsdur", ".1110", "-SS--"},
        AbsenceCase{"up_without_an_outage_leaves_a_stall_on", "bsur", ".101", "-SS-"},
        AbsenceCase{"stall_after_up_is_news", "bsdus", ".1111", "-SS-S"},
        // Audio from beyond the stall ends it in the summaries; the
        // resumption told later is still the one news of it.
        AbsenceCase{"block_past_the_stall", "bsbsr", ".1.01", "-S---"},
        AbsenceCase{"before_any_block", "sdbu", "11.1", "SS--"}),
    [](const testing::TestParamInfo<AbsenceCase>& info) { return std::string(info.param.name); });

TEST(Absence, StallsWhereTheLastBlockEndedWhenLater) {
  // The feed stopped at frame 20; a block up to 40 was analysed already.
  kd::Absence absence;
  kd::Absence::Summaries summaries(1, kd::FileSummary(10, 0.0, 0.0));
  summaries[0].add(silent_block(0, 0, 40));
  EXPECT_TRUE(absence.stalled(20, summaries));
  EXPECT_TRUE(summaries[0].stalled());
  summaries[0].add(silent_block(1, 30, 40));  // delivered before the stall
  EXPECT_TRUE(summaries[0].stalled());
  summaries[0].add(silent_block(2, 40, 50));
  EXPECT_FALSE(summaries[0].stalled());
}

TEST(Absence, SummariesMadeWhileDownAreNotStalled) {
  // A station's input tried again: down before its header, its summaries
  // made anew when it opens, then up.
  kd::Absence absence;
  kd::Absence::Summaries summaries;
  EXPECT_TRUE(absence.down(0, summaries));
  summaries.assign(2, kd::FileSummary(10, 0.0, 0.0));
  EXPECT_FALSE(absence.stalled(0, summaries));
  EXPECT_TRUE(absence.up(summaries));
  EXPECT_FALSE(summaries[0].stalled());
  EXPECT_TRUE(absence.stalled(0, summaries));
  EXPECT_TRUE(summaries[1].stalled());
}

}  // namespace
