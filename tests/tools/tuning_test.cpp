#include "rules/tuning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "rules/level.hpp"

namespace korvane_detect {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The verdict by the library's definition, counted on the cells: the share
// of cells above db as a percentage, the coefficient of variation of the
// 0/1 marks of the cells above cv as standard deviation over mean.
Verdict counted(double peak, bool steady, const std::vector<double>& cells, const Thresholds& t) {
  if (peak < t.silence) return Verdict::silent;
  const double n = static_cast<double>(cells.size());
  double above = 0, marked = 0;
  for (double c : cells) {
    above += c > t.db;
    marked += c > t.cv;
  }
  const double percentage = above / n * 100.0;
  double cv = 0.0;
  if (marked > 0) {
    const double mean = marked / n;
    double squares = 0;
    for (double c : cells) squares += std::pow((c > t.cv ? 1.0 : 0.0) - mean, 2);
    cv = std::sqrt(squares / n) / mean;
  }
  return steady && percentage >= 30.0 && cv <= 1.0 ? Verdict::noise : Verdict::signal;
}

// Small matrices with ties, -inf and NaN cells, against every threshold at,
// just below and just above each cell level: the three levels of a block
// tell its verdict exactly as counting does.
TEST(BlockFacts, VerdictEqualsCountingTheCells) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> level(-6, 6), size(1, 23), kind(0, 9);
  for (int round = 0; round < 400; ++round) {
    std::vector<double> cells(static_cast<size_t>(size(random)));
    for (double& c : cells) {
      const int k = kind(random);
      c = k == 0 ? -kInf : k == 1 ? kNaN : level(random);
    }
    const bool steady = round % 5 != 0;
    const BlockFacts f = block_facts(0.5, {steady ? 0.5 : 1.5}, cells);
    for (int a = -8; a <= 8; ++a) {
      for (int b = -8; b <= 8; ++b) {
        for (double da : {-1e-9, 0.0, 1e-9}) {
          const Thresholds t{0.1, a + da, b - da};
          ASSERT_EQ(verdict_of(f, t), counted(0.5, steady, cells, t))
              << "round " << round << " db " << t.db << " cv " << t.cv;
        }
      }
    }
  }
}

TEST(BlockFacts, SilenceByPeakAndNaNPeakNeverSilent) {
  const BlockFacts f = block_facts(0.01, {0.5}, {1.0, 2.0});
  EXPECT_EQ(verdict_of(f, {0.01, 0, 0}), Verdict::noise);  // a peak equal to the threshold is not silent
  EXPECT_EQ(verdict_of(f, {std::nextafter(0.01, 1.0), 0, 0}), Verdict::silent);
  const BlockFacts nan = block_facts(kNaN, {0.5}, {1.0});
  EXPECT_NE(verdict_of(nan, {1e9, 0, 0}), Verdict::silent);
}

BlockFacts facts(double peak, double loud, double even, double top, bool steady = true) {
  BlockFacts f;
  f.peak = peak;
  f.steady = steady;
  f.loud_edge = loud;
  f.even_edge = even;
  f.top = top;
  return f;
}

std::vector<LabelledBlock> repeat(const LabelledBlock& b, int n) { return std::vector<LabelledBlock>(n, b); }

long long agreeing_at(const std::vector<LabelledBlock>& blocks, const Thresholds& t) {
  long long n = 0;
  for (const auto& b : blocks) n += verdict_of(b.facts, t) == b.expected;
  return n;
}

// Quiet steady noise, louder uneven signal, digital silence and faint hiss
// expected silent: one setting gives each its verdict, in the middle of
// the levels that separate them.
TEST(Tune, SeparatesWhatCanBeSeparatedInTheMiddle) {
  std::vector<LabelledBlock> blocks;
  for (auto b : repeat({facts(0.01, -60, -64, -40), Verdict::noise}, 5)) blocks.push_back(b);
  for (auto b : repeat({facts(0.3, -100, -110, -20), Verdict::signal}, 4)) blocks.push_back(b);
  blocks.push_back({facts(0.0, -kInf, -kInf, -kInf), Verdict::silent});
  blocks.push_back({facts(0.0001, -120, -125, -115), Verdict::silent});
  const Tuning t = tune(blocks);
  EXPECT_EQ(t.total, 11);
  EXPECT_EQ(t.agreeing, 11);
  EXPECT_EQ(agreeing_at(blocks, t.thresholds), 11);
  // Silence between -80 and -40 dBFS, at -60.
  EXPECT_DOUBLE_EQ(t.silence.low, 0.0001);
  EXPECT_DOUBLE_EQ(t.silence.high, 0.01);
  EXPECT_EQ(t.thresholds.silence, amplitude_of_dbfs(-60.0));
  // db between the signal's 30 % edge and the noise's, [-100, -60); as the
  // signal fails the cv test there too, nothing changes below -100.
  EXPECT_EQ(t.thresholds.db, -80);
  EXPECT_EQ(t.db.low, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(t.db.high, -60);
  EXPECT_NEAR(margin_db(t, Knob::db), 20.0, 1e-12);
  // The noise passes the cv test; the signal's fails or the db test does.
  EXPECT_EQ(verdict_of(blocks[0].facts, t.thresholds), Verdict::noise);
}

// Two blocks that nothing tells apart, expected to differ: the best
// setting leaves one of them wrong and says so.
TEST(Tune, ReportsWhenNoSettingSeparates) {
  const BlockFacts same = facts(0.3, -50, -55, -10);
  std::vector<LabelledBlock> blocks = {{same, Verdict::noise}, {same, Verdict::signal},
                                       {same, Verdict::signal}};
  const Tuning t = tune(blocks);
  EXPECT_EQ(t.total, 3);
  EXPECT_EQ(t.agreeing, 2);
  EXPECT_EQ(agreeing_at(blocks, t.thresholds), 2);
}

// Not steady: noise is out of reach, whatever the levels; expecting it is
// one block lost, and the rest still agree.
TEST(Tune, UnsteadyBlockCannotBeNoise) {
  std::vector<LabelledBlock> blocks = {{facts(0.3, -50, -55, -10, false), Verdict::noise},
                                       {facts(0.3, -50, -55, -10, true), Verdict::noise},
                                       {facts(0.001, -90, -95, -70, true), Verdict::silent}};
  const Tuning t = tune(blocks);
  EXPECT_EQ(t.agreeing, 2);
  EXPECT_EQ(verdict_of(blocks[1].facts, t.thresholds), Verdict::noise);
  EXPECT_EQ(verdict_of(blocks[2].facts, t.thresholds), Verdict::silent);
}

TEST(Tune, WithoutBlocksTheDefaults) {
  const Tuning t = tune({});
  EXPECT_EQ(t.total, 0);
  EXPECT_EQ(t.thresholds.db, -70.0);
  EXPECT_EQ(t.thresholds.cv, -70.0);
  EXPECT_EQ(t.thresholds.silence, 0.003);
}

// Random sets against every setting made of the blocks' own levels and
// their neighbours: the search finds the most agreeing blocks there are,
// and its setting has as many.
TEST(Tune, FindsTheBestSettingThereIs) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> level(-12, 0), count(1, 9), expected(0, 2), coin(0, 3);
  for (int round = 0; round < 150; ++round) {
    std::vector<LabelledBlock> blocks;
    const int n = count(random);
    for (int i = 0; i < n; ++i) {
      const double top = level(random) * 5.0;
      const double loud = top - std::abs(level(random)) * 2.0;
      const double even = loud - std::abs(level(random)) * 2.0;
      blocks.push_back({facts(std::pow(10.0, level(random) / 4.0), loud, even, top, coin(random) != 0),
                        static_cast<Verdict>(expected(random))});
    }
    std::vector<double> s_values{0.0}, levels{-kInf};
    for (const auto& b : blocks) {
      for (double x : {b.facts.peak}) {
        for (double v : {x, std::nextafter(x, kInf), std::nextafter(x, 0.0)}) s_values.push_back(v);
      }
      for (double x : {b.facts.loud_edge, b.facts.even_edge, b.facts.top}) {
        for (double v : {x, std::nextafter(x, kInf), std::nextafter(x, -kInf)}) levels.push_back(v);
      }
    }
    levels.push_back(1e9);
    long long best = 0;
    for (double s : s_values) {
      for (double d : levels) {
        for (double c : levels) best = std::max(best, agreeing_at(blocks, {s, d, c}));
      }
    }
    const Tuning t = tune(blocks);
    ASSERT_EQ(t.agreeing, best) << "round " << round;
    ASSERT_EQ(agreeing_at(blocks, t.thresholds), best) << "round " << round;
  }
}

// Past each end of the spans at least one block changes its verdict; inside
// none does.
TEST(Tune, SpansEndWhereAVerdictChanges) {
  std::vector<LabelledBlock> blocks = {{facts(0.01, -60, -64, -40), Verdict::noise},
                                       {facts(0.3, -100, -30, -20), Verdict::signal},
                                       {facts(0.0001, -120, -125, -115), Verdict::silent}};
  const Tuning t = tune(blocks);
  ASSERT_EQ(t.agreeing, 3);
  for (Knob k : {Knob::silence, Knob::db, Knob::cv}) {
    for (bool above : {false, true}) {
      const Span& s = t.span(k);
      if (std::isinf(above ? s.high : s.low)) continue;
      EXPECT_LT(agreeing_at(blocks, beyond(t, k, above)), 3)
          << static_cast<int>(k) << (above ? " above" : " below");
    }
  }
}

// Blocks that only the share above db_threshold tells apart.
TEST(Sweep, CountsFollowOneThreshold) {
  std::vector<LabelledBlock> blocks = {{facts(0.01, -60, -64, -40), Verdict::noise},
                                       {facts(0.3, -100, -64, -40), Verdict::signal}};
  const Tuning t = tune(blocks);
  const std::vector<SweepPoint> db = sweep(blocks, t, Knob::db);
  ASSERT_EQ(db.size(), 3u);  // below -100, from -100, from -60
  EXPECT_EQ(db[0].noise, 2);
  EXPECT_EQ(db[1].noise, 1);
  EXPECT_EQ(db[1].agreeing, 2);
  EXPECT_EQ(db[2].noise, 0);
  EXPECT_EQ(db[2].value, -60);
  const std::vector<SweepPoint> s = sweep(blocks, t, Knob::silence);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].silent, 0);
  EXPECT_EQ(s[1].silent, 1);
  EXPECT_EQ(s[2].silent, 2);
}

}  // namespace
}  // namespace korvane_detect
