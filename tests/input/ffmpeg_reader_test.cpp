// The FFmpeg reader on media that make_media.sh makes with ffmpeg: its
// samples against ffmpeg's own decoding of each file to doubles (the same
// decoder, so equal bit for bit), and against libsndfile's for what both
// read.
#include "ffmpeg_reader.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace korvane_input {
namespace {

// Called from inside the tests and not while the parameter tables are built, so an unset variable
// shows up as failing tests with this message.
std::string media(const std::string& name) {
  const char* dir = std::getenv("KORVANE_INPUT_MEDIA");
  if (!dir) throw std::runtime_error("KORVANE_INPUT_MEDIA is not set (ctest sets it)");
  return std::string(dir) + "/" + name;
}

// The file is a bare run of doubles in the machine's own byte order, with no header. Leftover
// bytes that do not fill a double are dropped: 20 bytes give 2 values.
std::vector<double> doubles_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> out(bytes.size() / sizeof(double));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
  return out;
}

// Everything the reader gives, in blocks of an odd size, so that blocks
// cut decoded frames.
std::vector<double> read_all(FfmpegReader& reader, int channel) {
  // Never cleared between calls, since read appends to it. With 2 channels and kEachChannel, a
  // full block of 1001 frames adds 2002 doubles.
  Samples out;
  while (reader.read(out, 1001, channel) > 0) {
  }
  return std::vector<double>(out.begin(), out.end());
}

// Stricter than ==: 0.0 and -0.0 differ here, and a NaN equals another with the same bits. The
// sizes are compared first so that memcmp stays within both vectors.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// One audio stream of one media file and what the reader must report for it. The reference holds
// the channels interleaved, so sample ch of frame i is at i * channels + ch.
struct FileCase {
  const char* file;
  int stream;              // -1: the first audio stream
  int index;               // the stream read
  const char* reference;   // ffmpeg's decoding, per channel
  int channels;
  int samplerate;
  const char* format;      // part of info().format
  bool exact;  // exact_seek, and info().frames is what decoding gives
};

// GoogleTest uses this to print the parameter when a test fails; without it, the struct would
// appear as raw bytes.
std::ostream& operator<<(std::ostream& os, const FileCase& c) {
  return os << c.file << " stream " << c.stream;
}

// Rows with exact set to true must stay together at the top, because the seek tests take the rows
// before the first false one. An exact row placed lower would get no seek test. video.mkv is
// listed twice, once with the default stream and once with stream 2.
const FileCase kFiles[] = {
    {"source.wav", -1, 0, "source.wav.f64", 2, 44100, "WAV / WAVE (Waveform Audio), PCM signed 16-bit little-endian", true},
    {"s24.wav", -1, 0, "s24.wav.f64", 2, 44100, "PCM signed 24-bit", true},
    {"float.wav", -1, 0, "float.wav.f64", 2, 44100, "PCM 32-bit floating point", true},
    {"u8.wav", -1, 0, "u8.wav.f64", 2, 44100, "PCM unsigned 8-bit", true},
    {"flac16.flac", -1, 0, "flac16.flac.f64", 2, 44100, "raw FLAC, FLAC", true},
    {"flac24.flac", -1, 0, "flac24.flac.f64", 2, 44100, "FLAC", true},
    {"mp3.mp3", -1, 0, "mp3.mp3.f64", 2, 44100, "MP3 (MPEG audio layer 3)", false},
    {"vorbis.ogg", -1, 0, "vorbis.ogg.f64", 2, 44100, "Ogg, Vorbis", false},
    {"opus.opus", -1, 0, "opus.opus.f64", 2, 48000, "Ogg, Opus", false},
    {"aac.m4a", -1, 0, "aac.m4a.f64", 2, 44100, "QuickTime / MOV, AAC", false},
    {"adts.aac", -1, 0, "adts.aac.f64", 2, 44100, "raw ADTS AAC", false},
    {"ac3.ac3", -1, 0, "ac3.ac3.f64", 2, 44100, "raw AC-3, ATSC A/52A (AC-3)", false},
    {"video.mp4", -1, 1, "video.mp4.f64", 2, 44100, "QuickTime / MOV, AAC", false},
    {"video.mkv", -1, 1, "video.mkv.f64", 2, 44100, "Matroska / WebM, AAC", false},
    {"video.mkv", 2, 2, "video.mkv.2.f64", 1, 44100, "Matroska / WebM, AAC", false},
    {"video.ts", -1, 1, "video.ts.f64", 2, 44100, "MPEG-TS (MPEG-2 Transport Stream), MP2",
     false},
};

class ReaderFile : public testing::TestWithParam<FileCase> {
 protected:
  // Only the stream comes from the row; the other options keep their defaults, so no sample rate
  // is requested.
  ReadOptions options() const {
    ReadOptions o;
    o.stream = GetParam().stream;
    return o;
  }
};

TEST_P(ReaderFile, InfoTellsWhatIsThere) {
  const FileCase& c = GetParam();
  FfmpegReader reader(media(c.file), options());
  EXPECT_EQ(reader.info().channels, c.channels);
  EXPECT_EQ(reader.info().samplerate, c.samplerate);
  // A substring is enough, so a row can name just the codec or the container and codec together.
  EXPECT_NE(reader.info().format.find(c.format), std::string::npos) << reader.info().format;
  EXPECT_TRUE(reader.info().seekable);
  EXPECT_EQ(reader.info().exact_seek, c.exact);
  EXPECT_FALSE(reader.live());
  EXPECT_EQ(reader.stream_index(), c.index);
  // Taken before anything is read, so this is what the reader announces on opening and not a count
  // it gathered while decoding.
  const long long announced = reader.info().frames;
  // Channel -1 gives the mean, one double per frame, so the size of the result is the number of
  // frames.
  const long long decoded = static_cast<long long>(read_all(reader, -1).size());
  // Where the count is not exact the reader must say -1 and not offer an estimate.
  EXPECT_EQ(announced, c.exact ? decoded : -1);
}

TEST_P(ReaderFile, EveryChannelAsFfmpegDecodesIt) {
  const FileCase& c = GetParam();
  FfmpegReader reader(media(c.file), options());
  const std::vector<double> got = read_all(reader, kEachChannel);
  const std::vector<double> want = doubles_of(media(c.reference));
  // Without this, an empty reference and a reader that gives nothing would compare as equal.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(same_bits(got, want));
}

TEST_P(ReaderFile, MeanAndOneChannelFromTheSameSamples) {
  const FileCase& c = GetParam();
  const std::vector<double> want = doubles_of(media(c.reference));
  const size_t frames = want.size() / c.channels;
  std::vector<double> mean(frames), last(frames);
  for (size_t i = 0; i < frames; ++i) {
    // Starts from the first channel and not from 0, because 0.0 + -0.0 is 0.0: a mono sample of
    // -0.0 would lose its sign and fail the bitwise comparison. The channels are then added in
    // order, since another order can round differently.
    double sum = want[i * c.channels];
    for (int ch = 1; ch < c.channels; ++ch) sum += want[i * c.channels + ch];
    mean[i] = sum / c.channels;
    last[i] = want[i * c.channels + c.channels - 1];
  }
  FfmpegReader mixed(media(c.file), options());
  EXPECT_TRUE(same_bits(read_all(mixed, -1), mean));
  // A new reader is needed because the first has been read to its end. For a mono file the channel
  // picked is 0, and for stereo it is 1.
  FfmpegReader picked(media(c.file), options());
  EXPECT_TRUE(same_bits(read_all(picked, c.channels - 1), last));
}

// Where seeking is exact.
class ReaderSeek : public ReaderFile {};

TEST_P(ReaderSeek, LandsOnTheFrame) {
  const FileCase& c = GetParam();
  const std::vector<double> want = doubles_of(media(c.reference));
  FfmpegReader reader(media(c.file), options());
  // The positions go forward, back near the start, then forward again on the same reader, so
  // anything left over from an earlier position would show. Each file needs at least 70777 frames
  // for the last slice.
  for (long long at : {30011LL, 5LL, 70000LL}) {
    reader.seek(at);
    Samples out;
    ASSERT_EQ(reader.read(out, 777, kEachChannel), 777);
    // Positions count frames while the reference counts samples. With 2 channels, frame 30011
    // starts at index 60022 and the slice ends before 61576.
    const std::vector<double> slice(want.begin() + at * c.channels,
                                    want.begin() + (at + 777) * c.channels);
    EXPECT_TRUE(same_bits(std::vector<double>(out.begin(), out.end()), slice)) << at;
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within a suite. The stream suffix keeps the two video.mkv rows apart: video_mkv and
// video_mkv_stream2.
std::string case_name(const testing::TestParamInfo<FileCase>& info) {
  std::string name = info.param.file;
  for (char& ch : name) {
    // The cast matters because isalnum is undefined for negative values other than EOF, which a
    // plain char can hold.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  if (info.param.stream >= 0) name += "_stream" + std::to_string(info.param.stream);
  return name;
}

INSTANTIATE_TEST_SUITE_P(Media, ReaderFile, testing::ValuesIn(kFiles), case_name);
// The range ends at the first row that is not exact, which leaves the six WAV and FLAC rows.
INSTANTIATE_TEST_SUITE_P(Media, ReaderSeek,
                         testing::ValuesIn(kFiles, std::find_if(std::begin(kFiles), std::end(kFiles),
                                                                [](const FileCase& c) { return !c.exact; })),
                         case_name);

// What libsndfile reads too: the evidence for which library reads what.
struct SndfileCase {
  const char* file;
  bool identical;  // FFmpeg's doubles are libsndfile's, bit for bit
};

class AgainstSndfile : public testing::TestWithParam<SndfileCase> {};

// The expectation works both ways: a row marked false fails if the two libraries come to agree bit
// for bit, so the table must then be updated.
TEST_P(AgainstSndfile, SameDoublesWhereTheDecodersAgree) {
  const SndfileCase& c = GetParam();
  // libsndfile wants the format field to be zero when it opens a file for reading, hence the
  // braces.
  SF_INFO sfinfo{};
  SNDFILE* file = sf_open(media(c.file).c_str(), SFM_READ, &sfinfo);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // Room for 65536 frames beyond the announced count, so a file that decodes to more than its
  // header says is not cut off here. The resize below then trims the buffer to what was really
  // read.
  std::vector<double> theirs(static_cast<size_t>(sfinfo.frames + 65536) * sfinfo.channels);
  const sf_count_t n = sf_readf_double(file, theirs.data(), sfinfo.frames + 65536);
  sf_close(file);
  theirs.resize(static_cast<size_t>(n) * sfinfo.channels);

  FfmpegReader reader(media(c.file));
  const std::vector<double> ours = read_all(reader, kEachChannel);
  // The lengths can differ, so the largest difference covers only the part both have. It is
  // printed for passing rows too; the verdict comes from same_bits, which also counts a length
  // mismatch as different.
  const size_t common = std::min(ours.size(), theirs.size());
  double max_diff = 0;
  for (size_t i = 0; i < common; ++i) max_diff = std::max(max_diff, std::fabs(ours[i] - theirs[i]));
  std::cout << c.file << ": FFmpeg " << ours.size() / sfinfo.channels << " frames, libsndfile "
            << n << " frames, largest difference " << max_diff << "\n";
  EXPECT_EQ(same_bits(ours, theirs), c.identical) << "largest difference " << max_diff;
}

INSTANTIATE_TEST_SUITE_P(Media, AgainstSndfile,
                         testing::Values(SndfileCase{"source.wav", true},
                                         SndfileCase{"s24.wav", true},
                                         SndfileCase{"float.wav", true},
                                         SndfileCase{"u8.wav", true},
                                         SndfileCase{"flac16.flac", true},
                                         SndfileCase{"flac24.flac", true},
                                         SndfileCase{"mp3.mp3", false},
                                         SndfileCase{"vorbis.ogg", false},
                                         SndfileCase{"opus.opus", false}),
                         [](const testing::TestParamInfo<SndfileCase>& info) {
                           // Same replacement as in case_name, which takes another parameter type
                           // and so cannot be used here.
                           std::string name = info.param.file;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// An input the constructor must refuse, with the full message expected. The name becomes part of
// the test's name, so it is limited to letters, digits and underscores.
struct RefusalCase {
  const char* name;
  std::string input;
  int stream;
  const char* reason;
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, SaysWhy) {
  const RefusalCase& c = GetParam();
  ReadOptions o;
  o.stream = c.stream;
  try {
    FfmpegReader reader(c.input.empty() ? std::string() : media(c.input), o);
    // Reached only if the constructor did not throw. An exception of a type other than AudioError
    // is not caught here, and GoogleTest reports it as a failure.
    ADD_FAILURE() << "opened";
  } catch (const AudioError& e) {
    EXPECT_EQ(std::string(e.what()), c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Refusal,
    testing::Values(
        RefusalCase{"video_only", "silent_video.mp4", -1, "not audio (no audio stream)"},
        RefusalCase{"video_stream", "video.mkv", 0, "stream 0 is video, not audio"},
        RefusalCase{"no_such_stream", "video.mkv", 9, "there is no stream 9 (the input has 3, from 0)"},
        // Text: FFmpeg reads it as a terminal's video.
        RefusalCase{"text", "garbage.bin", -1, "not audio (no audio stream)"},
        RefusalCase{"missing", "no such file.wav", -1, "cannot open: No such file or directory"},
        RefusalCase{"directory", ".", -1, "is a directory"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(Reader, EmptyFile) {
  char name[] = "/tmp/korvane-empty-XXXXXX.wav";
  // The 4 is the length of ".wav", which mkstemps leaves in place while it replaces the six X's
  // before it. The file it creates is already empty, so closing it is enough.
  const int fd = mkstemps(name, 4);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string path = name;
  // The inner catch checks the text and rethrows, so that EXPECT_THROW still sees the exception.
  // If nothing is thrown, the outer check fails.
  EXPECT_THROW(
      {
        try {
          FfmpegReader reader(path);
        } catch (const AudioError& e) {
          EXPECT_STREQ(e.what(), "empty file");
          throw;
        }
      },
      AudioError);
  unlink(name);
}

// A stream through a pipe: not seekable, and the same samples.
TEST(Reader, PipeGivesTheSameSamples) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Writing has to happen on another thread: a pipe holds a limited amount, so writing a larger
  // file before anyone reads would block for good.
  std::thread writer([w = fds[1]] {
    std::ifstream in(media("adts.aac"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at < bytes.size()) {
      // write may accept fewer bytes than offered, so the position moves on by what it returned.
      const ssize_t n = write(w, bytes.data() + at, std::min<size_t>(4096, bytes.size() - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // Closing the write end is what tells the reader that the stream is over; otherwise it would
    // keep waiting for more.
    close(w);
  });
  FfmpegReader reader(fds[0]);
  EXPECT_FALSE(reader.info().seekable);
  EXPECT_EQ(reader.info().frames, -1);
  // The reference is the one used when the same file is opened by path, so the way the bytes
  // arrive must not change the samples.
  EXPECT_TRUE(same_bits(read_all(reader, kEachChannel), doubles_of(media("adts.aac.f64"))));
  EXPECT_THROW(reader.seek(100), AudioError);
  writer.join();
}

// A quiet pipe holds the reader until the stop flag is set from elsewhere.
TEST(Reader, StopFlagEndsAWait) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<bool> stop{false};
  ReadOptions o;
  o.stop = &stop;
  // The delay gives the constructor time to start waiting. Nothing is written and the write end
  // stays open, so neither data nor an end of stream can end that wait in place of the flag.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  try {
    FfmpegReader reader(fds[0], o);
    ADD_FAILURE() << "opened a quiet pipe";
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "stopped");
  }
  stopper.join();
  // Closed only after the reader has given up, since closing earlier would end the stream and
  // could change the reason.
  close(fds[1]);
}

TEST(Reader, ResamplesOnlyWhenAsked) {
  ReadOptions o;
  o.samplerate = 48000;
  FfmpegReader reader(media("source.wav"), o);
  EXPECT_EQ(reader.info().samplerate, 48000);
  // Asking for another rate gives up exact seeking, even though the WAV file has it at its own
  // rate.
  EXPECT_FALSE(reader.info().exact_seek);
  const std::vector<double> left = read_all(reader, 0);
  // Two seconds, give or take the filter's edges.
  EXPECT_NEAR(static_cast<double>(left.size()), 96000, 64);
  // The tone keeps its level: RMS of a sine of amplitude 1/8.
  double sum = 0;
  // Leaves out about 1000 samples at each end, where the resampling filter has not settled. That
  // makes 94000 values, and the expected RMS is 0.125 / sqrt(2), about 0.0884.
  for (size_t i = 1000; i < 95000; ++i) sum += left[i] * left[i];
  EXPECT_NEAR(std::sqrt(sum / 94000), 0.125 / std::sqrt(2.0), 1e-3);

  // Asking for the rate the file already has must change nothing: seeking stays exact and the
  // samples are still equal bit for bit.
  ReadOptions same;
  same.samplerate = 44100;
  FfmpegReader unchanged(media("source.wav"), same);
  EXPECT_TRUE(unchanged.info().exact_seek);
  EXPECT_TRUE(same_bits(read_all(unchanged, kEachChannel), doubles_of(media("source.wav.f64"))));
}

}  // namespace
}  // namespace korvane_input
