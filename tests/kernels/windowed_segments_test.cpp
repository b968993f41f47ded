// Segmenting, detrending and windowing of the native spectrogram, and what
// makes it leave a signal to SciPy.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "kernels/windowed_segments.hpp"

namespace korvane {
namespace {

// The view points into x without owning it, so the vector has to outlive every use of the view.
StridedVector packed(const std::vector<double>& x) {
  return {reinterpret_cast<const char*>(x.data()), static_cast<std::ptrdiff_t>(x.size()),
          sizeof(double)};
}

struct Result {
  bool clean;
  std::vector<double> rows;
  double scale;
};

// Needs at least one full window of samples and a positive step. With 6 samples, a window of 4 and
// a step of 2 there are (6 - 4) / 2 + 1 = 2 segments; trailing samples that fill no window are
// left out.
Result run(const StridedVector& x, const std::vector<double>& win, std::ptrdiff_t step,
           int32_t fs = 2) {
  const auto len = static_cast<std::ptrdiff_t>(win.size());
  const std::ptrdiff_t segments = (x.size - len) / step + 1;
  Result r{false, std::vector<double>(static_cast<size_t>(segments * len)), 0.0};
  r.clean = windowed_segments(x, win, segments, step, fs, r.rows.data(), r.scale);
  return r;
}

TEST(WindowedSegments, EachSegmentLessItsMeanTimesTheWindow) {
  const std::vector<double> x = {1.0, 3.0, 5.0, 7.0, 2.0, 2.0};
  const std::vector<double> win = {1.0, 2.0, 0.5, 1.0};
  const Result r = run(packed(x), win, 2);
  ASSERT_TRUE(r.clean);
  // Segments [1 3 5 7] (mean 4) and [5 7 2 2] (mean 4).
  EXPECT_EQ(r.rows, (std::vector<double>{-3.0, -2.0, 0.5, 3.0, 1.0, 6.0, -1.0, -2.0}));
  EXPECT_EQ(r.scale, 1.0 / (2.0 * 6.25));  // 1 / (fs * sum(win * win))
}

TEST(WindowedSegments, StridedInputGivesThePackedResult) {
  std::vector<double> x(64), every_other(128, 99.0);
  // The slots between the samples hold 99.0, so a read that ignores the stride changes the result.
  for (size_t i = 0; i < x.size(); ++i) every_other[2 * i] = x[i] = std::sin(0.3 * i);
  const std::vector<double> win(16, 0.5);
  const StridedVector strided{reinterpret_cast<const char*>(every_other.data()), 64,
                              2 * sizeof(double)};
  const Result expected = run(packed(x), win, 5);
  const Result got = run(strided, win, 5);
  ASSERT_TRUE(expected.clean && got.clean);
  // Exact equality: the stride must not change the order or rounding of the sums.
  EXPECT_EQ(got.rows, expected.rows);
}

// Left to SciPy: a NaN (whose survival depends on the order of a sum) and
// any floating-point exception NumPy would have reported.
struct Unclean {
  const char* name;
  double fill;    // every sample
  double sample;  // but two neighbours
};

class LeftToScipy : public testing::TestWithParam<Unclean> {};

TEST_P(LeftToScipy, AndTheCallersFlagsAreKept) {
  std::vector<double> x(32, GetParam().fill);
  // Two neighbours, because a single largest double plus small values would not overflow. With a
  // window of 8 and a step of 4, samples 5 and 6 both fall in segments 0-7 and 4-11.
  x[5] = x[6] = GetParam().sample;
  const std::vector<double> win(8, 0.3);
  std::feclearexcept(FE_ALL_EXCEPT);
  // Stands for a flag the caller had raised before the call. Afterwards it must still be set, and
  // the exceptions raised while computing must not show.
  std::feraiseexcept(FE_INEXACT);
  EXPECT_FALSE(run(packed(x), win, 4).clean);
  EXPECT_TRUE(std::fetestexcept(FE_INEXACT));
  EXPECT_FALSE(std::fetestexcept(FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW | FE_DIVBYZERO));
  // Keeps the flags from reaching later tests in the same process.
  std::feclearexcept(FE_ALL_EXCEPT);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, LeftToScipy,
    testing::Values(Unclean{"NaN", 0.25, std::numeric_limits<double>::quiet_NaN()},
                    Unclean{"Infinity", 0.25, std::numeric_limits<double>::infinity()},  // inf - inf
                    Unclean{"SumOverflows", 0.25, std::numeric_limits<double>::max()},
                    Unclean{"Underflow", 1e-310, 3e-310}),
    [](const testing::TestParamInfo<Unclean>& info) { return std::string(info.param.name); });

TEST(WindowedSegments, ZeroWindowDividesByZero) {
  // The samples are constant and their mean is exact, so what raises the flag is the scale, 1 /
  // (fs * 0).
  const std::vector<double> x(16, 0.5);
  EXPECT_FALSE(run(packed(x), std::vector<double>(4, 0.0), 4).clean);
}

}  // namespace
}  // namespace korvane
