/*
 * Turns decoded FFmpeg sample buffers into interleaved doubles, then reduces those to the channels
 * a reader asked for. The format switch picks a sample type and a layout, and the two copy
 * templates scale each sample through the matching overload of value(). Integer formats land in -1
 * to 1, while floating-point ones pass unscaled and may go beyond it. Nothing here keeps state
 * between calls.
 */
#include "sample_convert.hpp"

#include <cstring>

#include "rules/audio_types.hpp"

namespace korvane_input {
namespace {

// Unsigned bytes have their silence at 128, so that is taken off first: 0 gives -1, 128 gives 0
// and 255 gives 0.9921875.
inline double value(uint8_t v) { return (static_cast<int>(v) - 128) * (1.0 / 128); }
inline double value(int16_t v) { return v * (1.0 / 32768); }
inline double value(int32_t v) { return v * (1.0 / 2147483648.0); }
// A double holds 53 significant bits, so large 64-bit samples are rounded; the highest one becomes
// exactly 1.
inline double value(int64_t v) { return static_cast<double>(v) * (1.0 / 9223372036854775808.0); }
inline double value(float v) { return v; }
inline double value(double v) { return v; }

template <class T>
void packed(const uint8_t* data, long long values, double* dst) {
  T v;
  for (long long i = 0; i < values; ++i) {
    // Copying the bytes out lets the buffer have any alignment.
    std::memcpy(&v, data + i * sizeof(T), sizeof(T));
    dst[i] = value(v);
  }
}

template <class T>
void planar(const uint8_t* const* data, int channels, long long frames, double* dst) {
  T v;
  for (int c = 0; c < channels; ++c) {
    const uint8_t* plane = data[c];
    for (long long i = 0; i < frames; ++i) {
      std::memcpy(&v, plane + i * sizeof(T), sizeof(T));
      // With 2 channels, frame 3 of channel 1 goes to index 3 * 2 + 1 = 7.
      dst[i * channels + c] = value(v);
    }
  }
}

}  // namespace

bool append_interleaved(const uint8_t* const* data, AVSampleFormat format, int channels,
                        int frames, std::vector<double>& out) {
  const size_t base = out.size();
  const long long values = static_cast<long long>(frames) * channels;
  out.resize(base + static_cast<size_t>(values));
  // Taken after the resize, which may move the storage.
  double* dst = out.data() + base;
  switch (format) {
    case AV_SAMPLE_FMT_U8: packed<uint8_t>(data[0], values, dst); break;
    case AV_SAMPLE_FMT_S16: packed<int16_t>(data[0], values, dst); break;
    case AV_SAMPLE_FMT_S32: packed<int32_t>(data[0], values, dst); break;
    case AV_SAMPLE_FMT_S64: packed<int64_t>(data[0], values, dst); break;
    case AV_SAMPLE_FMT_FLT: packed<float>(data[0], values, dst); break;
    case AV_SAMPLE_FMT_DBL: packed<double>(data[0], values, dst); break;
    case AV_SAMPLE_FMT_U8P: planar<uint8_t>(data, channels, frames, dst); break;
    case AV_SAMPLE_FMT_S16P: planar<int16_t>(data, channels, frames, dst); break;
    case AV_SAMPLE_FMT_S32P: planar<int32_t>(data, channels, frames, dst); break;
    case AV_SAMPLE_FMT_S64P: planar<int64_t>(data, channels, frames, dst); break;
    case AV_SAMPLE_FMT_FLTP: planar<float>(data, channels, frames, dst); break;
    case AV_SAMPLE_FMT_DBLP: planar<double>(data, channels, frames, dst); break;
    default:
      // An unknown format leaves the earlier values as they were.
      out.resize(base);
      return false;
  }
  return true;
}

void take_channels(const double* src, long long frames, int channels, int channel, double* dst) {
  // Mono input is copied whichever channel is asked for.
  if (channels == 1 || channel == kEachChannel) {
    const long long values = channel == kEachChannel ? frames * channels : frames;
    std::memcpy(dst, src, static_cast<size_t>(values) * sizeof(double));
  } else if (channel >= 0) {
    // `channel` must be below `channels`, or the index runs into the next frame.
    for (long long i = 0; i < frames; ++i) dst[i] = src[i * channels + channel];
  } else {
    for (long long i = 0; i < frames; ++i) {
      const double* frame = src + i * channels;
      double sum = frame[0];
      for (int c = 1; c < channels; ++c) sum += frame[c];
      dst[i] = sum / channels;
    }
  }
}

}  // namespace korvane_input
