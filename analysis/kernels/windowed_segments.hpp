// The part of the spectrogram done natively: the segments of the signal,
// detrended and windowed, and the density scale, in NumPy's operation order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "strided.hpp"

namespace korvane {

// The `segments` segments of `x`, `step` samples apart and as long as the
// window, each less its mean and times the window, into `out` (row after
// row); and the density scale 1 / (fs * sum(win * win)). NumPy's order
// throughout: each mean is the pairwise sum divided by the count, the sum of
// squares pairwise over the squared window. Returns false when any of it
// raised a floating-point exception, which NumPy would have reported, or
// when a segment holds a NaN. The caller's exception flags are kept.
bool windowed_segments(const StridedVector& x, const std::vector<double>& win,
                       std::ptrdiff_t segments, std::ptrdiff_t step, int32_t fs, double* out,
                       double& scale);

}  // namespace korvane
