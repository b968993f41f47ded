// The block plan and the cutter: which frames make which block, fed in any
// chunking, from a file that seeks and from a stream of unknown length.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "input/block_source.hpp"
#include "rules/blocks.hpp"

namespace kd = korvane_detect;

namespace {

struct Span {
  long long start, end;
  bool partial;
  bool operator==(const Span& o) const {
    return start == o.start && end == o.end && partial == o.partial;
  }
};

std::ostream& operator<<(std::ostream& os, const Span& s) {
  return os << "[" << s.start << ", " << s.end << (s.partial ? ") partial" : ")");
}

// The rule written out plainly: block k covers [k*hop, k*hop + length) cut
// at the end; the last block is the first that reaches the end.
std::vector<Span> expected_spans(long long frames, long long length, long long hop) {
  std::vector<Span> spans;
  for (long long start = 0; start < frames; start += hop) {
    const long long end = std::min(start + length, frames);
    spans.push_back({start, end, end - start < length});
    if (start + length >= frames) break;
  }
  return spans;
}

// Distinct values that 16-bit PCM holds exactly (the period is prime).
std::vector<double> ramp(long long frames) {
  std::vector<double> x(static_cast<size_t>(frames));
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(static_cast<long long>(i % 30011) - 15000);
  return x;
}

std::vector<Span> spans_of(const std::vector<kd::Block>& blocks) {
  std::vector<Span> spans;
  for (const kd::Block& b : blocks) spans.push_back({b.start, b.end, b.partial});
  return spans;
}

// Every block's samples are the frames it covers, its index its place.
void expect_contents(const std::vector<kd::Block>& blocks, const std::vector<double>& x,
                     long long first_index, double scale = 1.0) {
  for (size_t k = 0; k < blocks.size(); ++k) {
    const kd::Block& b = blocks[k];
    EXPECT_EQ(b.index, first_index + static_cast<long long>(k));
    ASSERT_EQ(b.samples.size(), static_cast<size_t>(b.end - b.start)) << "block " << b.index;
    for (long long f = b.start; f < b.end; ++f) {
      ASSERT_EQ(b.samples[static_cast<size_t>(f - b.start)], x[static_cast<size_t>(f)] * scale)
          << "block " << b.index << " frame " << f;
    }
  }
}

// Feeds `x` to a cutter `chunk` frames at a time (one signal, or frames of
// `channels` interleaved samples cut per channel); with `seek`, jumps over
// frames the cutter does not need, as a seekable source does.
std::vector<kd::Block> cut(const kd::BlockPlan& plan, const std::vector<double>& x, size_t chunk,
                           bool seek = false, long long first = 0, long long limit = -1,
                           int channels = 0, bool eager = false) {
  kd::BlockCutter cutter(plan, first, limit, channels, eager);
  const size_t width = static_cast<size_t>(std::max(1, channels));
  const size_t frames = x.size() / width;
  std::vector<kd::Block> blocks;
  kd::Block block;
  size_t pos = 0;
  while (!cutter.done()) {
    if (cutter.next(block)) {
      blocks.push_back(block);
      continue;
    }
    if (cutter.done()) break;
    if (seek && cutter.needed() > cutter.position()) {
      pos = static_cast<size_t>(std::min<long long>(cutter.needed(), frames));
      cutter.skip_to(static_cast<long long>(pos));
      continue;
    }
    if (pos >= frames) {
      cutter.end();
      continue;
    }
    const size_t n = std::min(chunk, frames - pos);
    cutter.push(x.data() + pos * width, n);
    pos += n;
  }
  return blocks;
}

// frames, length, hop
using Layout = std::tuple<long long, long long, long long>;

class BlockLayout : public testing::TestWithParam<Layout> {};

TEST_P(BlockLayout, CountAndCutterFollowTheRule) {
  const auto [frames, length, hop] = GetParam();
  const kd::BlockPlan plan{length, hop, false};
  const std::vector<Span> want = expected_spans(frames, length, hop);
  EXPECT_EQ(kd::block_count(plan, frames), static_cast<long long>(want.size()));
  const std::vector<double> x = ramp(frames);
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{1000}, static_cast<size_t>(frames + 1)}) {
    for (bool seek : {false, true}) {
      for (bool eager : {false, true}) {
        SCOPED_TRACE(testing::Message() << "chunk " << chunk << (seek ? ", seeking" : "")
                                        << (eager ? ", eager" : ""));
        const std::vector<kd::Block> blocks = cut(plan, x, chunk, seek, 0, -1, 0, eager);
        EXPECT_EQ(spans_of(blocks), want);
        expect_contents(blocks, x, 0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BlockLayout,
    testing::Values(Layout{100, 10, 10},   // ends on a block boundary: no partial block
                    Layout{105, 10, 10},   // partial last block
                    Layout{101, 10, 10},   // one frame beyond: a 1-frame block
                    Layout{100, 10, 5},    // overlap, ends with the first block to reach the end
                    Layout{103, 10, 4},    // overlap, partial
                    Layout{100, 10, 25},   // hop larger than the block: gaps skipped
                    Layout{100, 10, 95},   // the last block starts in the last gap's tail
                    Layout{100, 10, 100},  // one block, the rest skipped
                    Layout{7, 10, 10},     // shorter than one block
                    Layout{1, 1, 1}));

// Three channels apart: channel c of frame f is x[f] + 100000 c.
std::vector<double> interleave(const std::vector<double>& x, int channels) {
  std::vector<double> out;
  for (double v : x) {
    for (int c = 0; c < channels; ++c) out.push_back(v + 100000.0 * c);
  }
  return out;
}

TEST_P(BlockLayout, EachChannelGetsTheBlocksOfMono) {
  const auto [frames, length, hop] = GetParam();
  const kd::BlockPlan plan{length, hop, false};
  const std::vector<double> x = ramp(frames);
  const std::vector<kd::Block> mono = cut(plan, x, 1000);
  for (size_t chunk : {size_t{1}, size_t{7}, static_cast<size_t>(frames + 1)}) {
    for (bool seek : {false, true}) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << (seek ? ", seeking" : ""));
      const std::vector<kd::Block> blocks = cut(plan, interleave(x, 3), chunk, seek, 0, -1, 3);
      // Block by block, channel 0 first: what mono gives, per channel.
      ASSERT_EQ(blocks.size(), 3 * mono.size());
      for (size_t k = 0; k < blocks.size(); ++k) {
        const kd::Block& b = blocks[k];
        const kd::Block& m = mono[k / 3];
        const int c = static_cast<int>(k % 3);
        EXPECT_EQ(b.channel, c);
        EXPECT_EQ(Span({b.start, b.end, b.partial}), Span({m.start, m.end, m.partial}));
        EXPECT_EQ(b.index, m.index);
        ASSERT_EQ(b.samples.size(), m.samples.size());
        for (size_t i = 0; i < b.samples.size(); ++i) {
          ASSERT_EQ(b.samples[i], m.samples[i] + 100000.0 * c) << "block " << k << " sample " << i;
        }
      }
    }
  }
  for (const kd::Block& m : mono) EXPECT_EQ(m.channel, -1);
  // A mono input cut per channel is channel 0, not one signal.
  for (const kd::Block& b : cut(plan, x, 1000, false, 0, -1, 1)) EXPECT_EQ(b.channel, 0);
}

TEST(BlockLayout, RunOfBlocksOfEachChannel) {
  // A task of a split file: each channel's blocks 3..4 and nothing else.
  const std::vector<double> x = ramp(100);
  for (bool seek : {false, true}) {
    const std::vector<kd::Block> blocks =
        cut(kd::BlockPlan{10, 7, false}, interleave(x, 2), 16, seek, 3, 2, 2);
    std::vector<std::pair<long long, int>> order;
    for (const kd::Block& b : blocks) order.emplace_back(b.index, b.channel);
    EXPECT_EQ(order, (std::vector<std::pair<long long, int>>{{3, 0}, {3, 1}, {4, 0}, {4, 1}}));
    EXPECT_EQ(blocks[3].samples.front(), x[28] + 100000.0);
  }
}

TEST(BlockLayout, NoFramesNoBlocks) {
  const kd::BlockPlan plan{10, 10, false};
  EXPECT_EQ(kd::block_count(plan, 0), 0);
  EXPECT_TRUE(cut(plan, {}, 4).empty());
  EXPECT_TRUE(cut(kd::BlockPlan{0, 0, true}, {}, 4).empty());
}

TEST(BlockLayout, WholeIsOneBlockOfEverything) {
  const std::vector<double> x = ramp(12345);
  const kd::BlockPlan plan{0, 0, true};
  EXPECT_EQ(kd::block_count(plan, 12345), 1);
  const std::vector<kd::Block> blocks = cut(plan, x, 1000);
  ASSERT_EQ(spans_of(blocks), (std::vector<Span>{{0, 12345, false}}));
  expect_contents(blocks, x, 0);
}

TEST(BlockLayout, RunOfBlocksFromTheMiddle) {
  // A task of a split file: blocks 3..5 of 10-frame blocks at hop 7.
  const std::vector<double> x = ramp(100);
  const kd::BlockPlan plan{10, 7, false};
  for (bool seek : {false, true}) {
    const std::vector<kd::Block> blocks = cut(plan, x, 16, seek, 3, 3);
    EXPECT_EQ(spans_of(blocks), (std::vector<Span>{{21, 31, false}, {28, 38, false}, {35, 45, false}}));
    expect_contents(blocks, x, 3);
    // The last run goes on to the end.
    const std::vector<kd::Block> rest = cut(plan, x, 16, seek, 12, -1);
    EXPECT_EQ(spans_of(rest), (std::vector<Span>{{84, 94, false}, {91, 100, true}}));
  }
}

TEST(BlockCutter, GivesABlockOnceItIsKnownWhetherItIsTheLast) {
  // A live stream must not wait for more than one frame beyond a block.
  const std::vector<double> x = ramp(30);
  kd::BlockCutter cutter(kd::BlockPlan{10, 10, false}, 0, -1);
  kd::Block block;
  cutter.push(x.data(), 10);
  EXPECT_FALSE(cutter.next(block));
  EXPECT_EQ(cutter.wanted(), 1);
  cutter.push(x.data() + 10, 1);
  ASSERT_TRUE(cutter.next(block));
  EXPECT_EQ(block.end, 10);
  EXPECT_EQ(cutter.wanted(), 10);
  cutter.push(x.data() + 11, 9);
  EXPECT_FALSE(cutter.next(block));
  cutter.end();
  ASSERT_TRUE(cutter.next(block));
  EXPECT_EQ(Span({block.start, block.end, block.partial}), Span({10, 20, false}));
  EXPECT_FALSE(cutter.next(block));
  EXPECT_TRUE(cutter.done());
}

TEST(BlockCutter, EagerGivesABlockWithItsLastFrame) {
  // A live input: the block's line must not wait for the next block's
  // first frame, which may be a second away.
  const std::vector<double> x = ramp(30);
  for (const kd::BlockPlan plan : {kd::BlockPlan{10, 10, false}, kd::BlockPlan{10, 5, false}}) {
    SCOPED_TRACE(testing::Message() << "hop " << plan.hop);
    kd::BlockCutter cutter(plan, 0, -1, 0, true);
    kd::Block block;
    EXPECT_EQ(cutter.wanted(), 10);
    cutter.push(x.data(), 9);
    EXPECT_FALSE(cutter.next(block));
    EXPECT_EQ(cutter.wanted(), 1);
    cutter.push(x.data() + 9, 1);
    ASSERT_TRUE(cutter.next(block));
    EXPECT_EQ(Span({block.start, block.end, block.partial}), Span({0, 10, false}));
    // The audio ends right there: that block reached the end, none follows.
    cutter.end();
    EXPECT_FALSE(cutter.next(block));
    EXPECT_TRUE(cutter.done());
  }
}

TEST(BlockPlan, SecondsToFrames) {
  const kd::BlockPlan p = kd::make_plan(0.5, 0.25, false, 16000);
  EXPECT_EQ(p.length, 8000);
  EXPECT_EQ(p.hop, 4000);
  // Rounded, and never below one frame.
  EXPECT_EQ(kd::make_plan(1.0 / 3, 1e-9, false, 8000).length, 2667);
  EXPECT_EQ(kd::make_plan(1.0 / 3, 1e-9, false, 8000).hop, 1);
  EXPECT_THROW(kd::make_plan(1e12, 1.0, false, 48000), std::invalid_argument);
  EXPECT_THROW(kd::make_plan(1.0, 1e300, false, 48000), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Through AudioReader: a WAV file, and the same WAV as a stream whose header
// announces no length.
// ---------------------------------------------------------------------------
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/korvane-tool-test-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~TempDir() {
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(path_.c_str());
  }
  std::string file(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// 16-bit PCM of the ramp's values, `channels` alike; libsndfile reads them back as value / 32768.
void write_wav(const std::string& path, const std::vector<double>& x, int channels, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> frames;
  for (double v : x) frames.insert(frames.end(), channels, static_cast<short>(v));
  EXPECT_EQ(sf_writef_short(f, frames.data(), static_cast<sf_count_t>(x.size())),
            static_cast<sf_count_t>(x.size()));
  sf_close(f);
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The RIFF and data sizes set to 0xFFFFFFFF, as ffmpeg leaves them on a pipe.
std::string as_endless_stream(std::string wav) {
  const uint32_t unknown = 0xFFFFFFFFu;
  std::memcpy(&wav[4], &unknown, 4);
  const size_t data = wav.find("data");
  EXPECT_NE(data, std::string::npos);
  std::memcpy(&wav[data + 4], &unknown, 4);
  return wav;
}

// Reads `bytes` as a pipe: AudioReader opens the read end by its name.
struct Pipe {
  explicit Pipe(std::string bytes) : data(std::move(bytes)) {
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    writer = std::thread([this] {
      size_t done = 0;
      while (done < data.size()) {
        const ssize_t n = write(fds[1], data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fds[1]);
    });
  }
  ~Pipe() {
    writer.join();
    close(fds[0]);
  }
  std::string path() const { return "/dev/fd/" + std::to_string(fds[0]); }

  std::string data;
  int fds[2];
  std::thread writer;
};

std::vector<kd::Block> read_blocks(kd::AudioReader& reader, const kd::BlockPlan& plan,
                                   long long first = 0, long long limit = -1) {
  kd::BlockSource source(reader, plan, -1, first, limit);
  std::vector<kd::Block> blocks;
  kd::Block block;
  while (source.next(block)) blocks.push_back(block);
  return blocks;
}

struct ReadCase {
  long long frames, length, hop;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.frames << " frames, block " << c.length << ", hop " << c.hop;
}

class ReadBlocks : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadBlocks, FileAndEndlessStreamGiveTheSameBlocks) {
  const ReadCase c = GetParam();
  TempDir dir;
  const std::string path = dir.file("ramp.wav");
  const std::vector<double> x = ramp(c.frames);
  write_wav(path, x, 2, 8000);
  const kd::BlockPlan plan{c.length, c.hop, false};
  const std::vector<Span> want = expected_spans(c.frames, c.length, c.hop);

  kd::AudioReader file(path);
  EXPECT_TRUE(file.info().seekable);
  EXPECT_EQ(file.info().frames, c.frames);
  const std::vector<kd::Block> from_file = read_blocks(file, plan);
  EXPECT_EQ(spans_of(from_file), want);
  expect_contents(from_file, x, 0, 1.0 / 32768);

  Pipe stream(as_endless_stream(read_bytes(path)));
  kd::AudioReader piped(stream.path());
  EXPECT_FALSE(piped.info().seekable);
  EXPECT_EQ(piped.info().frames, -1);
  const std::vector<kd::Block> from_stream = read_blocks(piped, plan);
  EXPECT_EQ(spans_of(from_stream), want);
  expect_contents(from_stream, x, 0, 1.0 / 32768);
  EXPECT_EQ(piped.truncation(), "");
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadBlocks,
                         testing::Values(ReadCase{20000, 8000, 8000},    // partial last
                                         ReadCase{24000, 8000, 8000},    // exact end
                                         ReadCase{30000, 1000, 7000},    // gaps, the last beyond the end
                                         ReadCase{30000, 1000, 5000},    // gaps, the last to the end
                                         ReadCase{150000, 70000, 70000},  // blocks beyond one read
                                         ReadCase{9000, 4000, 1500}));

TEST(ReadBlocks, EachChannelFromAFileAndAStream) {
  // Left the ramp, right its negative: a channel mixed in or swapped shows.
  TempDir dir;
  const std::string path = dir.file("stereo.wav");
  const std::vector<double> x = ramp(20000);
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> frames;
  for (double v : x) frames.insert(frames.end(), {static_cast<short>(v), static_cast<short>(-v)});
  sf_writef_short(f, frames.data(), static_cast<sf_count_t>(x.size()));
  sf_close(f);

  const kd::BlockPlan plan{8000, 8000, false};
  auto check = [&](kd::AudioReader& reader) {
    kd::BlockSource source(reader, plan, kd::kEachChannel, 0, -1);
    std::vector<kd::Block> left, right;
    kd::Block block;
    while (source.next(block)) (block.channel == 0 ? left : right).push_back(block);
    EXPECT_EQ(spans_of(left), expected_spans(20000, 8000, 8000));
    EXPECT_EQ(spans_of(right), spans_of(left));
    expect_contents(left, x, 0, 1.0 / 32768);
    expect_contents(right, x, 0, -1.0 / 32768);
  };
  kd::AudioReader file(path);
  check(file);
  Pipe stream(as_endless_stream(read_bytes(path)));
  kd::AudioReader piped(stream.path());
  check(piped);
}

TEST(ReadBlocks, RunFromTheMiddleOfAFile) {
  TempDir dir;
  const std::string path = dir.file("ramp.wav");
  const std::vector<double> x = ramp(20000);
  write_wav(path, x, 1, 8000);
  kd::AudioReader reader(path);
  const std::vector<kd::Block> blocks = read_blocks(reader, kd::BlockPlan{1000, 3000, false}, 2, 2);
  EXPECT_EQ(spans_of(blocks), (std::vector<Span>{{6000, 7000, false}, {9000, 10000, false}}));
  expect_contents(blocks, x, 2, 1.0 / 32768);
}

}  // namespace
