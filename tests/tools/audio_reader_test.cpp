/*
 * Checks AudioReader on headerless samples and on 16-bit PCM by comparing its output with a second
 * way of reading the same audio: a WAV twin, a regular file beside a FIFO, or libsndfile's own
 * double decoding. Generated sample bytes go into a temporary directory, are drained through the
 * reader in small reads and are then compared bit for bit. Channel -1 asks for the mono mix, 0 and
 * up for a single channel. The remaining tests pin down known sample values, the truncation
 * messages, the format names and the errors for bad arguments.
 */
#include "input/audio_reader.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane_detect {
namespace {

using Bytes = std::vector<unsigned char>;

// A directory of its own for a test, deleted with its contents at the end of the scope. Declare it
// before the readers and writers that use its paths: locals are destroyed in reverse order, so it
// then goes last.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char name[] = "/tmp/korvane-reader-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name, const Bytes& bytes) const {
    const std::string p = path_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before its path is handed to a reader. An existing file of that name is overwritten.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Appends the lowest `bytes` bytes of `value`, least significant first, and drops the rest:
// put(out, 0x1234, 2) appends 0x34, 0x12. samples() relies on the cut when it passes a whole
// 64-bit random number for a narrower sample.
void put(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

struct Encoding {
  const char* name;
  RawEncoding encoding;
  int bytes;
  bool floating;
};

// The order matters: RawStream picks its entry by the numeric value of RawEncoding, and
// RawTruncation takes the first one as s16le. An entry added or moved here has to keep in step
// with the enum.
const Encoding kEncodings[] = {
    {"s16le", RawEncoding::s16le, 2, false}, {"s24le", RawEncoding::s24le, 3, false},
    {"s32le", RawEncoding::s32le, 4, false}, {"u8", RawEncoding::u8, 1, false},
    {"f32le", RawEncoding::f32le, 4, true},  {"f64le", RawEncoding::f64le, 8, true},
};

// `frames` frames of samples covering the encoding's range: random bytes
// for integers (every pattern is a sample), for floats values from -1.5 to
// 1.5 with zero, minus zero and a tiny one among them.
Bytes samples(const Encoding& e, int frames, int channels) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937_64 random(11);
  Bytes out;
  const int n = frames * channels;
  for (int i = 0; i < n; ++i) {
    if (!e.floating) {
      put(out, random(), e.bytes);
      continue;
    }
    // The peaks go beyond full scale, so clipping on one of the two compared paths would show as a
    // difference.
    double v = std::sin(i * 0.37) * 1.5;
    // These indices count samples, not frames: with three channels, 1 and 2 lie in the first frame
    // and 3 opens the second.
    if (i == 1) v = 0.0;
    if (i == 2) v = -0.0;
    if (i == 3) v = 1e-30;
    uint64_t bits = 0;
    if (e.bytes == 4) {
      // Narrowed to a float before its bits are taken, since the file holds the 32-bit pattern;
      // 1e-30 is still a normal number there.
      const float f = static_cast<float>(v);
      uint32_t b32;
      std::memcpy(&b32, &f, 4);
      bits = b32;
    } else {
      std::memcpy(&bits, &v, 8);
    }
    put(out, bits, e.bytes);
  }
  return out;
}

// The same sample bytes as a WAV file.
Bytes wav(const Encoding& e, int channels, int rate, const Bytes& data) {
  Bytes out;
  auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  tag("RIFF");
  // The RIFF size leaves out its own 8-byte header: 4 bytes of WAVE, 24 of the fmt chunk and 8 of
  // the data header make 36, plus the samples.
  put(out, 36 + data.size(), 4);
  tag("WAVE");
  tag("fmt ");
  put(out, 16, 4);
  put(out, e.floating ? 3 : 1, 2);  // IEEE float or PCM
  put(out, channels, 2);
  put(out, rate, 4);
  // Bytes per second, then bytes per frame and bits per sample: s24le with 3 channels at 8000 Hz
  // gives 72000, 9 and 24.
  put(out, static_cast<uint64_t>(rate) * channels * e.bytes, 4);
  put(out, channels * e.bytes, 2);
  put(out, 8 * e.bytes, 2);
  tag("data");
  // RIFF wants a pad byte after a chunk of odd length and none is written here, so callers must
  // pass an even number of bytes. RawTwin's 1000 frames do so for every encoding.
  put(out, data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Relies on read() appending to `out` and returning 0 at the end. Since 97 doesn't divide the
// usual lengths, the last read comes up short: 1000 frames are ten reads of 97 and one of 30.
std::vector<double> read_all(AudioReader& reader, int channel) {
  Samples out;
  while (reader.read(out, 97, channel) > 0) {
  }
  return {out.begin(), out.end()};
}

// Bit for bit, so that minus zero is told from zero.
void expect_same(const std::vector<double>& a, const std::vector<double>& b) {
  // A failed ASSERT leaves only this helper; the calling test runs on. The size check has to come
  // first, as the loop indexes both vectors by the length of `a`.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(double)), 0) << "sample " << i << ": " << a[i]
                                                            << " vs " << b[i];
  }
}

struct TwinCase {
  Encoding encoding;
  int channels;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.encoding.name << " x" << c.channels; }

class RawTwin : public ::testing::TestWithParam<TwinCase> {};

TEST_P(RawTwin, ReadsAsItsWavTwin) {
  const TwinCase& c = GetParam();
  const int rate = 8000, frames = 1000;
  const Bytes data = samples(c.encoding, frames, c.channels);
  TempDir dir;
  const std::string raw_path = dir.file("a.raw", data);
  const std::string wav_path = dir.file("a.wav", wav(c.encoding, c.channels, rate, data));
  // Starts at -1 to cover the mono mix before each single channel. Both readers are opened anew in
  // each round because read_all leaves them at the end.
  for (int channel = -1; channel < c.channels; ++channel) {
    AudioReader raw(raw_path, RawFormat{c.encoding.encoding, rate, c.channels});
    AudioReader twin(wav_path);
    EXPECT_EQ(raw.info().samplerate, rate);
    EXPECT_EQ(raw.info().channels, c.channels);
    EXPECT_EQ(raw.info().frames, frames);
    EXPECT_TRUE(raw.info().seekable);
    EXPECT_TRUE(raw.info().exact_seek);
    EXPECT_EQ(raw.truncation(), "");
    expect_same(read_all(raw, channel), read_all(twin, channel));
  }
  // From a seek point as from the start.
  AudioReader raw(raw_path, RawFormat{c.encoding.encoding, rate, c.channels});
  AudioReader twin(wav_path);
  // Frame 333 leaves 667 to read, so the reads after the seek fall on other boundaries than those
  // from the start.
  raw.seek(frames / 3);
  twin.seek(frames / 3);
  expect_same(read_all(raw, -1), read_all(twin, -1));
}

std::vector<TwinCase> twin_cases() {
  std::vector<TwinCase> cases;
  for (const Encoding& e : kEncodings) {
    cases.push_back({e, 1});
    cases.push_back({e, 3});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Encodings, RawTwin, ::testing::ValuesIn(twin_cases()),
                         [](const ::testing::TestParamInfo<TwinCase>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, hence forms like s24le_3ch.
                           return std::string(info.param.encoding.name) + "_" +
                                  std::to_string(info.param.channels) + "ch";
                         });

// Little-endian and scaled as WAV is: one known sample of each integer kind.
TEST(RawSamples, KnownValues) {
  TempDir dir;
  struct Known {
    RawEncoding encoding;
    Bytes bytes;
    double value;
  };
  // The bytes 00 80 are 0x8000, or -32768, and divided by 32768 give -1.0. 00 00 C0 is -4194304
  // out of 8388608, so -0.5. u8 is centred on 128, which makes 0x80 silence and 0x00 the lowest
  // value.
  for (const Known& k : {Known{RawEncoding::s16le, {0x00, 0x80}, -1.0},
                         Known{RawEncoding::s16le, {0x00, 0x40}, 0.5},
                         Known{RawEncoding::s24le, {0x00, 0x00, 0xC0}, -0.5},
                         Known{RawEncoding::s32le, {0x00, 0x00, 0x00, 0x40}, 0.5},
                         Known{RawEncoding::u8, {0x80}, 0.0},
                         Known{RawEncoding::u8, {0x00}, -1.0}}) {
    AudioReader reader(dir.file("k.raw", k.bytes), RawFormat{k.encoding, 100, 1});
    Samples out;
    // Ten frames are asked for and the file has one, so the count returned is what was there, not
    // what was wanted.
    ASSERT_EQ(reader.read(out, 10, -1), 1);
    EXPECT_EQ(out[0], k.value);
  }
}

// 100 stereo frames of 4 bytes plus 3 make 403 bytes: the frame count stays at 100, and the tail
// is reported but must not reach the samples.
TEST(RawTruncation, FileEndingInsideAFrame) {
  TempDir dir;
  const Encoding& s16 = kEncodings[0];
  Bytes data = samples(s16, 100, 2);
  const Bytes whole = data;
  data.insert(data.end(), {1, 2, 3});
  AudioReader reader(dir.file("cut.raw", data), RawFormat{RawEncoding::s16le, 8000, 2});
  // Known at once, before any read.
  EXPECT_EQ(reader.truncation(),
            "truncated: the file ends with 3 bytes of an incomplete frame (4 bytes per frame)");
  EXPECT_EQ(reader.info().frames, 100);
  AudioReader complete(dir.file("whole.raw", whole), RawFormat{RawEncoding::s16le, 8000, 2});
  expect_same(read_all(reader, -1), read_all(complete, -1));
}

// Writes `bytes` into a FIFO in uneven pieces, as a live source would.
class FifoWriter {
 public:
  // The FIFO is made before the thread starts, so its path exists once the constructor returns.
  // The thread's open() then blocks until a reader opens the other end.
  FifoWriter(const std::string& path, Bytes bytes) : path_(path), bytes_(std::move(bytes)) {
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    thread_ = std::thread([this] {
      const int fd = open(path_.c_str(), O_WRONLY);
      // The pieces grow as 1, 4, 13, 40 and so on to 3280, then start again from 7, so that writes
      // end inside samples and frames as well as between them.
      size_t at = 0, piece = 1;
      while (fd >= 0 && at < bytes_.size()) {
        const size_t n = std::min(piece, bytes_.size() - at);
        const ssize_t w = write(fd, bytes_.data() + at, n);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
        piece = piece * 3 + 1;
        if (piece > 5000) piece = 7;
      }
      if (fd >= 0) close(fd);
    });
  }
  // Waits until everything is written or a write fails, so a reader must have opened the FIFO by
  // then. The tests declare the writer before the reader, which makes the reader go first.
  ~FifoWriter() { thread_.join(); }

 private:
  std::string path_;
  Bytes bytes_;
  std::thread thread_;
};

struct StreamCase {
  const char* name;
  RawEncoding encoding;
  int channels;
  int extra_bytes;  // after the whole frames
  const char* truncation;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class RawStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RawStream, ReadsAsTheFileAndTellsAnIncompleteFrameAtTheEnd) {
  const StreamCase& c = GetParam();
  // Should the reader go away early, write() then fails with EPIPE and the writer's loop ends,
  // instead of the signal killing the whole test program.
  signal(SIGPIPE, SIG_IGN);
  const Encoding& e = kEncodings[static_cast<int>(c.encoding)];
  const Bytes whole = samples(e, 5000, c.channels);
  Bytes data = whole;
  for (int i = 0; i < c.extra_bytes; ++i) data.push_back(0x55);
  TempDir dir;
  const RawFormat format{c.encoding, 8000, c.channels};
  AudioReader file(dir.file("whole.raw", whole), format);
  const std::vector<double> expected = read_all(file, -1);

  FifoWriter writer(dir.path("live"), data);
  AudioReader stream(dir.path("live"), format);
  EXPECT_FALSE(stream.info().seekable);
  EXPECT_EQ(stream.info().frames, -1);
  Samples got;
  // 5000 frames are no whole number of reads: a full read is not the end.
  while (stream.read(got, 333, -1) == 333) {
    // 5000 frames are 15 reads of 333 and one of 5, so this runs only after full reads, while
    // frames are still to come.
    EXPECT_EQ(stream.truncation(), "") << "told before the end";
  }
  // Reads on until nothing comes, because the incomplete frame is only certain once the stream has
  // ended.
  while (stream.read(got, 333, -1) > 0) {
  }
  expect_same({got.begin(), got.end()}, expected);
  EXPECT_EQ(stream.truncation(), c.truncation);
}

// The message counts bytes, not samples: 8 bytes of f32le are two whole samples, yet with three
// channels a frame takes 12. The last case also covers the singular "1 byte".
INSTANTIATE_TEST_SUITE_P(
    Ends, RawStream,
    ::testing::Values(
        StreamCase{"whole_frames", RawEncoding::s16le, 2, 0, ""},
        StreamCase{"part_of_a_sample", RawEncoding::s24le, 1, 2,
                   "truncated: the stream ends with 2 bytes of an incomplete frame (3 bytes per "
                   "frame)"},
        StreamCase{"whole_samples_of_a_frame", RawEncoding::f32le, 3, 8,
                   "truncated: the stream ends with 8 bytes of an incomplete frame (12 bytes per "
                   "frame)"},
        StreamCase{"one_byte", RawEncoding::f64le, 1, 1,
                   "truncated: the stream ends with 1 byte of an incomplete frame (8 bytes per "
                   "frame)"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// The writer opens and closes without a byte. A stream's emptiness shows only on reading, so it
// gives 0 frames here, whereas an empty regular file throws AudioError.
TEST(RawStream, EmptyIsNoAudioAndNoTruncation) {
  TempDir dir;
  FifoWriter writer(dir.path("live"), {});
  AudioReader stream(dir.path("live"), RawFormat{RawEncoding::u8, 8000, 1});
  Samples got;
  EXPECT_EQ(stream.read(got, 100, -1), 0);
  EXPECT_EQ(stream.truncation(), "");
}

// 16-bit PCM is read as shorts and scaled by the reader; it must give what
// libsndfile's own double decoding gives, for every container that takes
// that path, every sample pattern (both ends of the range among them) and
// every way of making mono.
struct ShortCase {
  const char* name;
  int format;  // major format; PCM_16 is added
  int channels;
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name << " x" << c.channels; }

class ShortPcm : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortPcm, ReadsAsLibsndfileDecodesDoubles) {
  const ShortCase& c = GetParam();
  const int frames = 3000;
  std::mt19937 random(5);
  std::vector<short> written(static_cast<size_t>(frames) * c.channels);
  for (short& v : written) v = static_cast<short>(random());
  // The ends of the range tell the scale: dividing by 32768 makes -32768 exactly -1.0 and keeps
  // 32767 just below 1.0.
  written[0] = -32768;
  written[1] = 32767;
  written[2] = 0;
  TempDir dir;
  const std::string path = dir.path(std::string("a.") + c.name);
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = c.channels;
  info.format = c.format | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_writef_short(out, written.data(), frames), frames);
  // Closing completes the header and flushes the samples, so it must come before the file is
  // opened again.
  sf_close(out);

  SF_INFO in_info{};
  // Raw data has no header to learn from, so libsndfile must be told rate, channels and format;
  // for the other containers it wants the format field zero.
  if (c.format == SF_FORMAT_RAW) in_info = info;
  SNDFILE* in = sf_open(path.c_str(), SFM_READ, &in_info);
  ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
  std::vector<double> decoded(written.size());
  ASSERT_EQ(sf_readf_double(in, decoded.data(), frames), frames);
  sf_close(in);

  for (int channel = -1; channel < c.channels; ++channel) {
    std::vector<double> expected(frames);
    for (int i = 0; i < frames; ++i) {
      const double* frame = decoded.data() + static_cast<size_t>(i) * c.channels;
      if (channel >= 0) {
        expected[i] = frame[channel];
        continue;
      }
      // The comparison is by bits, so the mix must round as the reader's does: one sum, divided
      // once. Multiplying by a rounded 1/3, or adding up thirds, could differ in the last bit.
      double sum = frame[0];
      for (int k = 1; k < c.channels; ++k) sum += frame[k];
      expected[i] = sum / c.channels;
    }
    const std::optional<RawFormat> raw =
        c.format == SF_FORMAT_RAW ? std::optional<RawFormat>(RawFormat{RawEncoding::s16le, 8000,
                                                                       c.channels})
                                  : std::nullopt;
    AudioReader reader(path, raw);
    expect_same(read_all(reader, channel), expected);
  }
}

std::vector<ShortCase> short_cases() {
  const ShortCase formats[] = {{"wav", SF_FORMAT_WAV, 0},   {"wavex", SF_FORMAT_WAVEX, 0},
                               {"rf64", SF_FORMAT_RF64, 0}, {"w64", SF_FORMAT_W64, 0},
                               {"aiff", SF_FORMAT_AIFF, 0}, {"au", SF_FORMAT_AU, 0},
                               {"caf", SF_FORMAT_CAF, 0},   {"raw", SF_FORMAT_RAW, 0},
                               {"flac", SF_FORMAT_FLAC, 0}};
  std::vector<ShortCase> cases;
  // Taken by value so that the channel count can be filled in for each case: nine formats with 1,
  // 2 and 3 channels give 27.
  for (ShortCase f : formats) {
    for (int channels : {1, 2, 3}) {
      f.channels = channels;
      cases.push_back(f);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Containers, ShortPcm, ::testing::ValuesIn(short_cases()),
                         [](const ::testing::TestParamInfo<ShortCase>& info) {
                           return std::string(info.param.name) + "_" +
                                  std::to_string(info.param.channels) + "ch";
                         });

TEST(RawFormatNames, Parsed) {
  for (const Encoding& e : kEncodings) EXPECT_EQ(parse_raw_format(e.name), e.encoding) << e.name;
  EXPECT_EQ(raw_format_names(), "s16le, s24le, s32le, u8, f32le, f64le");
}

// Matching is exact: upper case, a trailing space and the empty name are refused, and the message
// quotes the name as given.
TEST(RawFormatNames, UnknownNamed) {
  for (const char* name : {"", "s16be", "S16LE", "s8", "pcm", "s16le "}) {
    try {
      parse_raw_format(name);
      // Without this, a name that is wrongly accepted would throw nothing and let the test pass.
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown raw format '") + name +
                                           "' (one of s16le, s24le, s32le, u8, f32le, f64le)");
    }
  }
}

// The file holds one valid s16le sample, so a zero rate or channel count is the only thing wrong
// in the first two calls.
TEST(RawFormatArguments, RateAndChannelsRequired) {
  TempDir dir;
  const std::string path = dir.file("a.raw", {0, 0});
  EXPECT_THROW(AudioReader(path, RawFormat{RawEncoding::s16le, 0, 1}), std::invalid_argument);
  EXPECT_THROW(AudioReader(path, RawFormat{RawEncoding::s16le, 8000, 0}), std::invalid_argument);
  // An empty file is an error as with a header.
  EXPECT_THROW(AudioReader(dir.file("empty.raw", {}), RawFormat{RawEncoding::s16le, 8000, 1}),
               AudioError);
}

}  // namespace
}  // namespace korvane_detect
