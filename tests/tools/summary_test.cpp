// A file's summary: blocks counted by kind, silent and noise stretches
// merged into intervals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rules/summary.hpp"

namespace kd = korvane_detect;

namespace {

// Takes the end as well as the start, so that a test can make a last block shorter than the
// others. Letters other than S, N and F give a signal block.
kd::BlockResult result(long long index, long long start, long long end, char kind) {
  kd::BlockResult r;
  r.index = index;
  r.start = start;
  r.end = end;
  switch (kind) {
    case 'S':
      r.silent = true;
      break;
    case 'N':
      r.noise = true;
      break;
    case 'F':
      // A failed block may carry flags from nowhere; the error decides.
      r.error = "analysis failed";
      r.silent = true;
      break;
    default:
      break;  // signal
  }
  return r;
}

using Intervals = std::vector<std::pair<long long, long long>>;

// Turns intervals into standard pairs, which GoogleTest can compare and print without further
// help.
Intervals pairs(const std::vector<kd::Interval>& v) {
  Intervals out;
  for (const kd::Interval& i : v) out.emplace_back(i.start, i.end);
  return out;
}

struct SummaryCase {
  const char* name;
  std::string kinds;  // one letter per block: S silent, N noise, s signal, F failed
  long long length, hop;
  Intervals silent, noise;
};

class Summary : public testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, CountsAndIntervals) {
  const SummaryCase& c = GetParam();
  kd::FileSummary s;
  long long counts[4] = {0, 0, 0, 0};
  for (size_t k = 0; k < c.kinds.size(); ++k) {
    const long long start = static_cast<long long>(k) * c.hop;
    s.add(result(static_cast<long long>(k), start, start + c.length, c.kinds[k]));
    // The position in "SNsF" is the counter's index: S is 0, N 1, s 2 and F 3. A case may use only
    // these letters, as find() would return npos for another and index outside the array.
    ++counts[std::string("SNsF").find(c.kinds[k])];
  }
  EXPECT_EQ(s.blocks, static_cast<long long>(c.kinds.size()));
  EXPECT_EQ(s.silent, counts[0]);
  EXPECT_EQ(s.noise, counts[1]);
  EXPECT_EQ(s.signal, counts[2]);
  EXPECT_EQ(s.failed, counts[3]);
  EXPECT_EQ(pairs(s.silent_intervals), c.silent);
  EXPECT_EQ(pairs(s.noise_intervals), c.noise);
  // An empty case has no last block, and size() - 1 would wrap around. For "SSSs" with length 10
  // and hop 5 the end is 3 * 5 + 10 = 25.
  if (!c.kinds.empty()) {
    EXPECT_EQ(s.last_end, static_cast<long long>(c.kinds.size() - 1) * c.hop + c.length);
  }
}

// The hop against the length decides what merges: with length 10, a hop of 5 joins 0 to 10, 5 to
// 15 and 10 to 20 into 0 to 20, while a hop of 15 leaves 5 frames between blocks and keeps them
// apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, Summary,
    testing::Values(
        SummaryCase{"empty", "", 10, 10, {}, {}},
        SummaryCase{"touching_blocks_merge", "SSSNNs", 10, 10, {{0, 30}}, {{30, 50}}},
        SummaryCase{"overlapping_blocks_merge", "SSSs", 10, 5, {{0, 20}}, {}},
        SummaryCase{"other_kind_between_ends_a_stretch", "SsSNSN", 10, 10,
                    {{0, 10}, {20, 30}, {40, 50}}, {{30, 40}, {50, 60}}},
        SummaryCase{"failed_block_ends_a_stretch", "SFS", 10, 10, {{0, 10}, {20, 30}}, {}},
        SummaryCase{"skipped_audio_ends_a_stretch", "SSNN", 10, 15,
                    {{0, 10}, {15, 25}}, {{30, 40}, {45, 55}}},
        SummaryCase{"signal_only", "sss", 10, 10, {}, {}}),
    [](const testing::TestParamInfo<SummaryCase>& info) { return std::string(info.param.name); });

TEST(Summary, PartialLastBlockEndsTheInterval) {
  kd::FileSummary s;
  s.add(result(0, 0, 10, 'N'));
  // Only 4 frames long: the merged interval must take this block's real end, 14, and not a full
  // block's 20.
  s.add(result(1, 10, 14, 'N'));
  EXPECT_EQ(pairs(s.noise_intervals), (Intervals{{0, 14}}));
  EXPECT_EQ(s.last_end, 14);
}

TEST(Summary, KindOfABlock) {
  EXPECT_EQ(kd::kind_of(result(0, 0, 1, 'S')), kd::Kind::silent);
  EXPECT_EQ(kd::kind_of(result(0, 0, 1, 'N')), kd::Kind::noise);
  EXPECT_EQ(kd::kind_of(result(0, 0, 1, 's')), kd::Kind::signal);
  EXPECT_EQ(kd::kind_of(result(0, 0, 1, 'F')), kd::Kind::failed);
  // Silent wins over a noise flag: a silent block has no noise verdict.
  kd::BlockResult both = result(0, 0, 1, 'S');
  both.noise = true;
  EXPECT_EQ(kd::kind_of(both), kd::Kind::silent);
}

}  // namespace
