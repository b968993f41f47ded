/*
 * Tests the two sample conversions on small buffers: append_interleaved, which appends FFmpeg
 * sample formats to a vector as interleaved doubles, and take_channels, which averages, picks or
 * copies the channels of such doubles. Packed input goes through the convert helper; the planar
 * and unknown-format tests call append_interleaved themselves, to control the plane pointers and
 * what the vector already holds. Results are compared exactly, so a change in rounding fails here.
 */
#include "sample_convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "rules/audio_types.hpp"

namespace korvane_input {
namespace {

template <class T>
std::vector<double> convert(const std::vector<T>& values, AVSampleFormat format, int channels) {
  // The frame count is an integer division: a values.size() that is no multiple of channels would
  // leave its tail out.
  std::vector<double> out;
  const uint8_t* data[] = {reinterpret_cast<const uint8_t*>(values.data())};
  EXPECT_TRUE(append_interleaved(data, format, channels,
                                 static_cast<int>(values.size()) / channels, out));
  return out;
}

TEST(SampleConvert, IntegersByTheirFullScale) {
  EXPECT_EQ(convert<int16_t>({-32768, -1, 0, 1, 32767}, AV_SAMPLE_FMT_S16, 1),
            (std::vector<double>{-1, -1.0 / 32768, 0, 1.0 / 32768, 32767.0 / 32768}));
  EXPECT_EQ(convert<int32_t>({std::numeric_limits<int32_t>::min(), 256, 2147483647},
                             AV_SAMPLE_FMT_S32, 1),
            (std::vector<double>{-1, 256.0 / 2147483648.0, 2147483647.0 / 2147483648.0}));
  // Unsigned bytes are centred on 128: 255 gives (255 - 128) / 128 = 127/128.
  EXPECT_EQ(convert<uint8_t>({0, 128, 255}, AV_SAMPLE_FMT_U8, 1),
            (std::vector<double>{-1, 0, 127.0 / 128}));
}

TEST(SampleConvert, FloatsAsTheyAre) {
  // -1.5 lies beyond full scale and has to come through unclipped.
  const std::vector<float> f = {-1.5f, -0.0f, 1e-30f, 0.1f};
  const std::vector<double> d = convert(f, AV_SAMPLE_FMT_FLT, 2);
  ASSERT_EQ(d.size(), 4u);
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(d[i], static_cast<double>(f[i]));
  // -0.0 == 0.0 holds, so the loop above can't tell a lost sign.
  EXPECT_TRUE(std::signbit(d[1]));
}

TEST(SampleConvert, PlanarComesOutInterleaved) {
  const std::vector<float> left = {0.25f, 0.5f, 0.75f};
  const std::vector<float> right = {-0.25f, -0.5f, -0.75f};
  const uint8_t* planes[] = {reinterpret_cast<const uint8_t*>(left.data()),
                             reinterpret_cast<const uint8_t*>(right.data())};
  std::vector<double> out = {9};  // appended after what is there
  ASSERT_TRUE(append_interleaved(planes, AV_SAMPLE_FMT_FLTP, 2, 3, out));
  EXPECT_EQ(out, (std::vector<double>{9, 0.25, -0.25, 0.5, -0.5, 0.75, -0.75}));
}

TEST(SampleConvert, UnknownFormatAddsNothing) {
  std::vector<double> out = {1};
  const uint8_t* data[] = {nullptr};
  EXPECT_FALSE(append_interleaved(data, AV_SAMPLE_FMT_NONE, 1, 4, out));
  EXPECT_EQ(out.size(), 1u);
}

TEST(TakeChannels, MeanSumsInChannelOrderThenDivides) {
  // 0.1 + 0.2 + 0.3 in this order, then / 3: another order or a
  // multiplication by 1/3 rounds otherwise.
  const double src[] = {0.1, 0.2, 0.3, 1, 2, 4};
  double mean[2];
  take_channels(src, 2, 3, -1, mean);
  EXPECT_EQ(mean[0], (0.1 + 0.2 + 0.3) / 3);
  EXPECT_EQ(mean[1], 7.0 / 3);
  double one[2];
  // A channel of 0 or more is a zero-based index: 2 takes 0.3 and 4, the last of each frame.
  take_channels(src, 2, 3, 2, one);
  EXPECT_EQ(one[0], 0.3);
  EXPECT_EQ(one[1], 4);
  double each[6];
  take_channels(src, 2, 3, kEachChannel, each);
  EXPECT_EQ(std::memcmp(each, src, sizeof src), 0);
}

}  // namespace
}  // namespace korvane_input
