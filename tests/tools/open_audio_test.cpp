// Which library a stream's first bytes pick.
#include "input/open_audio.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct HeadCase {
  const char* name;
  // A std::string, with the s suffix on the literals below, because several headers contain zero
  // bytes; a plain C string would cut the AIFF one down to "FORM".
  std::string head;
  bool sndfile;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class StreamHeaders : public ::testing::TestWithParam<HeadCase> {};

TEST_P(StreamHeaders, PickTheLibrary) {
  const HeadCase& c = GetParam();
  EXPECT_EQ(korvane_detect::sndfile_stream_header(
                reinterpret_cast<const unsigned char*>(c.head.data()), c.head.size()),
            c.sndfile);
}

// The MPEG rows differ in the layer bits of the second byte, mask 0x06: 0xfb gives 01 (Layer III),
// 0xfd gives 10 (Layer II) and 0xf1 gives 00, which marks ADTS and must not count as a header for
// libsndfile.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamHeaders,
    ::testing::Values(
        HeadCase{"wav", "RIFF\xff\xff\xff\xffWAVE"s, true},
        HeadCase{"aiff", "FORM\0\0\0\0AIFF"s, true}, HeadCase{"flac", "fLaC\0\0\0\x22"s, true},
        HeadCase{"ogg", "OggS\0\x02"s, true}, HeadCase{"mp3_tagged", "ID3\x04\0\0"s, true},
        HeadCase{"mp3_frame", "\xff\xfb\x90\x64"s, true},
        HeadCase{"mp2_frame", "\xff\xfd\x90\x64"s, true},
        // ADTS has the same sync, with layer bits 00.
        HeadCase{"adts", "\xff\xf1\x50\x80"s, false},
        HeadCase{"mpeg_ts", "\x47\x40\x00\x10"s, false}, HeadCase{"ac3", "\x0b\x77\x00\x00"s, false},
        HeadCase{"matroska", "\x1a\x45\xdf\xa3"s, false}, HeadCase{"text", "not audio"s, false},
        // Too short to tell: a header cut inside its magic is no header.
        HeadCase{"short_riff", "RI"s, false}, HeadCase{"one_byte", "\xff"s, false}),
    [](const ::testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

}  // namespace
