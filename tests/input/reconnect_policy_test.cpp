#include "reconnect_policy.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace korvane_input {
namespace {

// A random source that returns `value` every time.
ReconnectPolicy::Random fixed(double value) {
  return [value] { return value; };
}

TEST(ReconnectPolicy, DoublesFromOneSecondToTheMaximum) {
  ReconnectPolicy policy(60, fixed(0));
  std::vector<double> delays;
  for (int i = 0; i < 9; ++i) delays.push_back(policy.next_delay());
  EXPECT_EQ(delays, (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(policy.attempts(), 9);
}

struct JitterCase {
  double random;
  double first_delay;  // with a back-off of 1 s
  double fourth_delay;  // with a back-off of 8 s
};

class ReconnectJitter : public testing::TestWithParam<JitterCase> {};

// The jitter only ever shortens a delay, by up to a quarter: a reconnect
// comes within the back-off, and many readers spread over its last quarter.
TEST_P(ReconnectJitter, ShortensByUpToAQuarter) {
  const JitterCase c = GetParam();
  ReconnectPolicy policy(60, fixed(c.random));
  EXPECT_DOUBLE_EQ(policy.next_delay(), c.first_delay);
  policy.next_delay();
  policy.next_delay();
  EXPECT_DOUBLE_EQ(policy.next_delay(), c.fourth_delay);
}

INSTANTIATE_TEST_SUITE_P(Values, ReconnectJitter,
                         testing::Values(JitterCase{0.0, 1.0, 8.0}, JitterCase{0.5, 0.875, 7.0},
                                         JitterCase{0.999, 1 - 0.25 * 0.999, 8 * (1 - 0.25 * 0.999)},
                                         // A source out of range is kept in range.
                                         JitterCase{7.0, 0.75, 6.0}, JitterCase{-1.0, 1.0, 8.0}));

TEST(ReconnectPolicy, AudioFlowingStartsOver) {
  ReconnectPolicy policy(60, fixed(0));
  for (int i = 0; i < 5; ++i) policy.next_delay();
  EXPECT_EQ(policy.backoff(), 32);
  policy.audio_flowing();
  EXPECT_EQ(policy.attempts(), 0);
  EXPECT_EQ(policy.next_delay(), 1);
  EXPECT_EQ(policy.next_delay(), 2);
}

TEST(ReconnectPolicy, MaximumBelowADoubling) {
  // 5 s is no power of two: the back-off stops there, not at 4 or 8.
  ReconnectPolicy policy(5, fixed(0));
  std::vector<double> delays;
  for (int i = 0; i < 5; ++i) delays.push_back(policy.next_delay());
  EXPECT_EQ(delays, (std::vector<double>{1, 2, 4, 5, 5}));
}

TEST(ReconnectPolicy, DefaultSourceStaysWithinTheBackoff) {
  ReconnectPolicy policy;
  for (double backoff : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 60.0, 60.0}) {
    const double d = policy.next_delay();
    EXPECT_GT(d, 0.75 * backoff - 1e-12);
    EXPECT_LE(d, backoff);
  }
}

TEST(ReconnectPolicy, RefusesDelaysOutOfOrder) {
  EXPECT_THROW(ReconnectPolicy(0.5), std::invalid_argument);
  EXPECT_THROW(ReconnectPolicy(60, {}, 0), std::invalid_argument);
  EXPECT_THROW(ReconnectPolicy(60, {}, -1), std::invalid_argument);
  EXPECT_NO_THROW(ReconnectPolicy(1));
}

}  // namespace
}  // namespace korvane_input
