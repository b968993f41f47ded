#include "windowed_segments.hpp"

#include <cfenv>

#include "pairwise_sum.hpp"

namespace korvane {

namespace {

constexpr int kFloatErrors = FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW;

}  // namespace

bool windowed_segments(const StridedVector& x, const std::vector<double>& win,
                       std::ptrdiff_t segments, std::ptrdiff_t step, int32_t fs, double* out,
                       double& scale) {
  std::fexcept_t saved;
  std::fegetexceptflag(&saved, FE_ALL_EXCEPT);
  std::feclearexcept(FE_ALL_EXCEPT);

  const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(win.size());
  std::vector<double> squares(win.size());
  for (std::ptrdiff_t j = 0; j < len; ++j) squares[j] = win[j] * win[j];
  const double sum_squares = pairwise_sum([&](std::ptrdiff_t j) { return squares[j]; }, len);
  // Through a volatile, so that the compiler cannot move the division past
  // the test of the exception flags below.
  volatile double density_scale = 1.0 / (static_cast<double>(fs) * sum_squares);
  scale = density_scale;

  const double count = static_cast<double>(len);
  // A NaN can only come from the signal; which of several NaNs survives a
  // sum depends on the order of its operands, so those signals go to SciPy.
  bool nan = false;
  auto segment = [&](auto sample, std::ptrdiff_t s) {
    // add.reduce starts from its identity, 0.0.
    const double mean = (0.0 + pairwise_sum(sample, len)) / count;
    double* row = out + s * len;
    bool row_nan = false;
    for (std::ptrdiff_t j = 0; j < len; ++j) {
      row[j] = win[j] * (sample(j) - mean);
      row_nan |= row[j] != row[j];
    }
    nan |= row_nan;
  };
  const std::ptrdiff_t stride = x.stride;
  if (x.packed()) {
    const double* samples = reinterpret_cast<const double*>(x.data);
    for (std::ptrdiff_t s = 0; s < segments; ++s) {
      const double* seg = samples + s * step;
      segment([seg](std::ptrdiff_t j) { return seg[j]; }, s);
    }
  } else {
    for (std::ptrdiff_t s = 0; s < segments; ++s) {
      const char* seg = x.data + s * step * stride;
      segment([seg, stride](std::ptrdiff_t j) { return load(seg + j * stride); }, s);
    }
  }

  const bool clean = !nan && !std::fetestexcept(kFloatErrors);
  std::fesetexceptflag(&saved, FE_ALL_EXCEPT);
  return clean;
}

}  // namespace korvane
