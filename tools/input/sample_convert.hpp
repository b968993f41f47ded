// Decoded samples to doubles, as libsndfile gives them: floats as they are,
// integers divided by their full scale (32768 for 16 bits, 2^31 for 32,
// 128 around 128 for unsigned 8 bits), every division by a power of two and
// hence exact.
#pragma once

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <cstdint>
#include <vector>

namespace korvane_input {

// Appends `frames` frames of `data` (AVFrame::extended_data: one plane per
// channel when `format` is planar) to `out`, interleaved. Returns false for
// a sample format it does not know.
bool append_interleaved(const uint8_t* const* data, AVSampleFormat format, int channels,
                        int frames, std::vector<double>& out);

// `frames` interleaved frames into `dst`: every value with `channel` ==
// kEachChannel, channel N alone for N >= 0, or for -1 the mean of all
// channels, summed in channel order and then divided, as the libsndfile
// reader mixes.
void take_channels(const double* src, long long frames, int channels, int channel, double* dst);

}  // namespace korvane_input
