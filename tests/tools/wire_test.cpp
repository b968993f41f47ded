// The messages between the tool and its workers: every field of every type
// survives the trip, and damaged frames are refused rather than misread.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/wire.hpp"

namespace kd = korvane_detect;
namespace wire = korvane_detect::wire;

namespace {

// Compares the bytes, not the values: full() sets cv to NaN, which == calls unequal even to
// itself. Bytes also tell 0.0 from -0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every field set, each to a value of its own (so that two fields swapped
// or shifted show), with text that holds bytes JSON would escape; `flip`
// turns every flag the other way, so that a flag left out shows too.
wire::Message full(wire::Type type, bool flip = false) {
  wire::Message m;
  m.type = type;
  m.task = 0x01020304u;
  m.info.samplerate = 44100;
  m.info.channels = 6;
  // Needs more than 32 bits: a codec that cut it to 32 would give back 7.
  m.info.frames = (1LL << 40) + 7;
  m.info.seekable = !flip;
  m.info.exact_seek = flip;
  // The explicit length of 11 keeps the NUL and what follows it; built from the bare literal, the
  // string would end after the first five characters.
  m.info.format = std::string("WAV, \0PCM \xff", 11);
  m.block.index = 123456789012LL;
  m.block.start = -5;  // never on the wire; the codec must not care
  m.block.end = 1LL << 50;
  m.block.partial = !flip;
  // 70000 does not fit in 16 bits, and -1 in the flipped message checks that the sign is kept.
  m.block.channel = flip ? -1 : 70000;
  m.block.error = "";
  m.block.json = R"({"noise":false,"silence_state":{"max_signal":0.25}})";
  m.block.peak = 0.25;
  m.block.silent = flip;
  m.block.above = 37.5;
  m.block.cv = std::numeric_limits<double>::quiet_NaN();
  m.block.noise = !flip;
  m.error = "cannot decode at 1.000 s";
  m.truncation = "truncated: the header announces 3.000 s";
  // The third string holds a NUL among its 7 bytes and the fourth is empty, so neither a NUL nor a
  // zero length may end a string or the list early.
  m.args = {"--format", "jsonl", std::string("a\0b.wav", 7), "", "--jobs=4"};
  m.umask = flip ? 077 : 022;
  m.cpus = std::string("\x0f\0\xff", 3);
  m.fd_numbers = {3, 63, flip ? -1 : 1000};
  m.signal = 2;
  m.status = flip ? -1 : 0x0200;
  m.pid = 0x7fff1234;
  return m;
}

// Compares field by field so that a failure names the field. A field added to AudioInfo is checked
// only once it is set in full() and compared here.
void expect_info(const kd::AudioInfo& a, const kd::AudioInfo& b) {
  EXPECT_EQ(a.samplerate, b.samplerate);
  EXPECT_EQ(a.channels, b.channels);
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ(a.seekable, b.seekable);
  EXPECT_EQ(a.exact_seek, b.exact_seek);
  EXPECT_EQ(a.format, b.format);
}

// Like expect_info, but the doubles go through same_bits, because EXPECT_EQ would fail on the NaN
// in cv. Keep it in step with full() when BlockResult gains a field.
void expect_block(const kd::BlockResult& a, const kd::BlockResult& b) {
  EXPECT_EQ(a.index, b.index);
  EXPECT_EQ(a.start, b.start);
  EXPECT_EQ(a.end, b.end);
  EXPECT_EQ(a.partial, b.partial);
  EXPECT_EQ(a.channel, b.channel);
  EXPECT_EQ(a.error, b.error);
  EXPECT_EQ(a.json, b.json);
  EXPECT_TRUE(same_bits(a.peak, b.peak));
  EXPECT_EQ(a.silent, b.silent);
  EXPECT_TRUE(same_bits(a.above, b.above));
  EXPECT_TRUE(same_bits(a.cv, b.cv));
  EXPECT_EQ(a.noise, b.noise);
}

// Feeds both the Messages suite and the stream test, which also expects this order back. A type
// missing here is left out of both.
const wire::Type kTypes[] = {wire::Type::ready,   wire::Type::assign,    wire::Type::opened,
                             wire::Type::block,   wire::Type::done,      wire::Type::request,
                             wire::Type::started, wire::Type::interrupt, wire::Type::exited,
                             wire::Type::query,   wire::Type::stop,      wire::Type::declined};

// The body begins with the type byte, so body[0] is the type and the first field starts at
// body[1]; the tests that damage a body count from there.
std::string body_of(const std::string& frame) { return frame.substr(wire::kHeaderSize); }

// Encodes, checks the header, decodes and compares. A failed ASSERT leaves only this helper, so
// RoundTrip still goes on to its second call.
void expect_round_trip(const wire::Message& sent) {
  const std::string frame = wire::encode(sent);
  uint32_t length = 0;
  std::memcpy(&length, frame.data(), sizeof length);
  // The length in the header counts the body alone, without the header itself.
  ASSERT_EQ(length, frame.size() - wire::kHeaderSize);

  wire::Message got;
  ASSERT_TRUE(wire::decode(frame.data() + wire::kHeaderSize, length, got));
  EXPECT_EQ(got.type, sent.type);
  // Only the fields that travel with the type are compared. full() sets the others too, but they
  // stay behind, so comparing whole messages would fail.
  switch (sent.type) {
    case wire::Type::ready:
    case wire::Type::started:
      break;
    case wire::Type::assign:
      EXPECT_EQ(got.task, sent.task);
      break;
    case wire::Type::opened:
      EXPECT_EQ(got.task, sent.task);
      expect_info(got.info, sent.info);
      break;
    case wire::Type::block:
      EXPECT_EQ(got.task, sent.task);
      expect_block(got.block, sent.block);
      break;
    case wire::Type::done:
      EXPECT_EQ(got.task, sent.task);
      EXPECT_EQ(got.error, sent.error);
      EXPECT_EQ(got.truncation, sent.truncation);
      break;
    case wire::Type::request:
      EXPECT_EQ(got.args, sent.args);
      EXPECT_EQ(got.umask, sent.umask);
      EXPECT_EQ(got.cpus, sent.cpus);
      EXPECT_EQ(got.fd_numbers, sent.fd_numbers);
      break;
    case wire::Type::declined:
      EXPECT_EQ(got.error, sent.error);
      break;
    case wire::Type::interrupt:
      EXPECT_EQ(got.signal, sent.signal);
      break;
    case wire::Type::exited:
      EXPECT_EQ(got.status, sent.status);
      break;
    case wire::Type::query:
    case wire::Type::stop:
      EXPECT_EQ(got.status, sent.status);
      EXPECT_EQ(got.pid, sent.pid);
      break;
  }
}

class Messages : public testing::TestWithParam<wire::Type> {};

TEST_P(Messages, RoundTrip) {
  {
    // The inner scope ends this trace before the second call; otherwise a failure there would
    // carry both labels.
    SCOPED_TRACE("flags as set");
    expect_round_trip(full(GetParam()));
  }
  SCOPED_TRACE("flags flipped");
  expect_round_trip(full(GetParam(), true));
}

TEST_P(Messages, TruncatedOrOverlongBodyIsRefused) {
  const std::string body = body_of(wire::encode(full(GetParam())));
  wire::Message got;
  // Tries each proper prefix, from the empty body up to one byte short, so a cut inside a number,
  // a length or a text must be noticed.
  for (size_t n = 0; n < body.size(); ++n) {
    EXPECT_FALSE(wire::decode(body.data(), n, got)) << n << " of " << body.size() << " bytes";
  }
  // One spare byte after a complete body must be refused too: decoding has to use up the body
  // exactly.
  const std::string longer = body + '\0';
  EXPECT_FALSE(wire::decode(longer.data(), longer.size(), got));
}

INSTANTIATE_TEST_SUITE_P(AllTypes, Messages, testing::ValuesIn(kTypes),
                         [](const testing::TestParamInfo<wire::Type>& info) {
                           // The type's own character becomes the test name. GoogleTest wants such
                           // names unique and made of letters, digits or underscores, so a new
                           // type's value must keep to that.
                           return std::string(1, static_cast<char>(info.param));
                         });

TEST(Decode, UnknownTypeIsRefused) {
  std::string body = body_of(wire::encode(full(wire::Type::done)));
  // Everything after the type byte is still a valid body, so the refusal can come only from the
  // type. No real type may take the value 'X'.
  body[0] = 'X';
  wire::Message got;
  EXPECT_FALSE(wire::decode(body.data(), body.size(), got));
}

TEST(Decode, ListLongerThanTheFrameIsRefused) {
  wire::Message m;
  m.type = wire::Type::request;
  m.args = {"a"};
  std::string body = body_of(wire::encode(m));
  // type, then the count of strings: claim more than could fit.
  const uint32_t huge = 0x40000000u;
  // Offset 1 is just past the type byte. With 4 length bytes per string, this count needs
  // 0x40000000 * 4 = 2^32 bytes, which wraps to 0 in 32-bit arithmetic, so a size check done that
  // way would let it pass.
  std::memcpy(&body[1], &huge, 4);
  wire::Message got;
  EXPECT_FALSE(wire::decode(body.data(), body.size(), got));
}

TEST(Decode, StringLongerThanTheFrameIsRefused) {
  wire::Message m;
  m.type = wire::Type::done;
  m.error = "abc";
  std::string body = body_of(wire::encode(m));
  // type, task, then the error's length: claim more than is there.
  const uint32_t huge = 0xFFFFFFF0u;
  // Offset 5 is 1 type byte plus 4 task bytes. The length now claims 4294967280 bytes where 3
  // follow.
  std::memcpy(&body[1 + 4], &huge, 4);
  wire::Message got;
  EXPECT_FALSE(wire::decode(body.data(), body.size(), got));
}

TEST(FrameBuffer, MessagesFromAStreamInAnyPieces) {
  std::string stream;
  for (wire::Type t : kTypes) stream += wire::encode(full(t));
  // Pieces of one byte split every header and body, while the last size hands over all frames in
  // one append, so next() must both wait and deliver several in a row.
  for (size_t piece : {size_t{1}, size_t{5}, size_t{64}, stream.size()}) {
    SCOPED_TRACE(testing::Message() << "pieces of " << piece);
    wire::FrameBuffer buffer;
    std::vector<wire::Type> got;
    wire::Message m;
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
      // The last piece may be shorter than the others; std::min keeps the read inside the stream.
      buffer.append(stream.data() + pos, std::min(piece, stream.size() - pos));
      wire::FrameBuffer::Status status;
      while ((status = buffer.next(m)) == wire::FrameBuffer::message) got.push_back(m.type);
      // Once drained, the buffer must report incomplete after every piece, whether it holds part
      // of a frame or nothing.
      ASSERT_EQ(status, wire::FrameBuffer::incomplete);
    }
    EXPECT_EQ(got, std::vector<wire::Type>(std::begin(kTypes), std::end(kTypes)));
    // No bytes may be left over after the last frame.
    EXPECT_EQ(buffer.pending(), 0u);
  }
}

TEST(FrameBuffer, CorruptFrameStopsTheStream) {
  std::string bad = wire::encode(full(wire::Type::done));
  // Only the type byte is damaged and the length stays right, so a reader could step over this
  // frame to the good one behind it. The second next() shows that it must not.
  bad[wire::kHeaderSize] = 'X';
  wire::FrameBuffer buffer;
  buffer.append(bad.data(), bad.size());
  const std::string good = wire::encode(full(wire::Type::ready));
  buffer.append(good.data(), good.size());
  wire::Message m;
  EXPECT_EQ(buffer.next(m), wire::FrameBuffer::corrupt);
  // What follows a corrupt frame cannot be trusted to start a frame.
  EXPECT_EQ(buffer.next(m), wire::FrameBuffer::corrupt);
}

TEST(FrameBuffer, LengthWithoutItsBodyWaits) {
  const std::string frame = wire::encode(full(wire::Type::block));
  wire::FrameBuffer buffer;
  buffer.append(frame.data(), frame.size() - 1);
  wire::Message m;
  EXPECT_EQ(buffer.next(m), wire::FrameBuffer::incomplete);
  // The bytes that wait include the header, and asking for a message too early uses up none of
  // them.
  EXPECT_EQ(buffer.pending(), frame.size() - 1);
  buffer.append(frame.data() + frame.size() - 1, 1);
  ASSERT_EQ(buffer.next(m), wire::FrameBuffer::message);
  EXPECT_EQ(m.block.json, full(wire::Type::block).block.json);
}

// A length beyond any real message: refused by every reader before
// anything of that size is taken, and never sent.
class Oversized : public testing::TestWithParam<uint32_t> {};

TEST_P(Oversized, LengthIsRefusedByEveryReader) {
  const uint32_t length = GetParam();
  std::string frame(wire::kHeaderSize, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  // One body byte follows the header, so the length is complete and the body has begun, but nearly
  // all of what it claims is absent.
  frame += 'R';
  {
    wire::FrameBuffer buffer;
    buffer.append(frame.data(), frame.size());
    wire::Message m;
    EXPECT_EQ(buffer.next(m), wire::FrameBuffer::corrupt);
    // The message must name the length as an unsigned number: 0xFFFFFFFF has to read 4294967295,
    // not -1.
    EXPECT_NE(buffer.problem().find(std::to_string(length) + " bytes"), std::string::npos)
        << buffer.problem();
  }
  for (const bool with_fds : {false, true}) {
    SCOPED_TRACE(with_fds ? "receive_with_fds" : "receive");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[0], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    // The peer stays: a reader that believed the length would wait for
    // the rest (or allocate it) instead of refusing.
    wire::Message m;
    std::vector<int> fds;
    EXPECT_FALSE(with_fds ? wire::receive_with_fds(sv[1], m, fds, 4) : wire::receive(sv[1], m));
    close(sv[0]);
    close(sv[1]);
  }
}

// The smallest length over the limit, the largest that is positive as a signed 32-bit number, and
// one that would be -1 if read as signed.
INSTANTIATE_TEST_SUITE_P(Lengths, Oversized,
                         testing::Values(wire::kMaxBodySize + 1, 0x7FFFFFFFu, 0xFFFFFFFFu));

TEST(Socket, LongestMessageTravelsAndLongerIsNotSent) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  wire::Message m;
  m.type = wire::Type::declined;
  m.error.assign(wire::kMaxBodySize + 1, 'x');  // with its type and length: too long
  EXPECT_FALSE(wire::send(sv[0], m));
  EXPECT_FALSE(wire::send_with_fds(sv[0], m, {}));
  // With the sending end closed, receive() meets the end of the stream; left open, it would wait
  // for bytes that never come.
  close(sv[0]);
  wire::Message got;
  EXPECT_FALSE(wire::receive(sv[1], got));  // nothing was sent
  close(sv[1]);
}

TEST(Socket, ReadAvailableTakesWhatHasComeAndItsDescriptors) {
  int sv[2];
  // Non-blocking, so that the first read_available() on an empty socket reports nothing instead of
  // waiting.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  wire::FrameBuffer in;
  std::vector<int> fds;
  EXPECT_EQ(wire::read_available(sv[1], in, fds, 4), wire::Arrival::nothing);
  const wire::Message sent = full(wire::Type::request);
  // The same descriptor sent twice arrives as two new ones, each to be closed by the receiver.
  // Their count need not match fd_numbers, which has three entries here.
  ASSERT_TRUE(wire::send_with_fds(sv[0], sent, {sv[0], sv[0]}));
  ASSERT_EQ(wire::read_available(sv[1], in, fds, 4), wire::Arrival::data);
  wire::Message got;
  ASSERT_EQ(in.next(got), wire::FrameBuffer::message);
  EXPECT_EQ(got.fd_numbers, sent.fd_numbers);
  EXPECT_EQ(fds.size(), 2u);
  // More than it takes in all: refused, and the extra ones closed.
  ASSERT_TRUE(wire::send_with_fds(sv[0], sent, {sv[0], sv[0], sv[0]}));
  // The limit covers what fds already holds: 2 kept plus 3 arriving make 5, over the limit of 4.
  // Two of the new ones are added and the vector stops at 4.
  EXPECT_EQ(wire::read_available(sv[1], in, fds, 4), wire::Arrival::refused);
  EXPECT_EQ(fds.size(), 4u);
  // The received descriptors are duplicates of sv[0]. While one of them is open the peer still
  // counts as connected, so they must all be closed, along with sv[0], before the read below can
  // report closed.
  for (int fd : fds) close(fd);
  close(sv[0]);
  EXPECT_EQ(wire::read_available(sv[1], in, fds, 4), wire::Arrival::closed);
  close(sv[1]);
}

TEST(Socket, SendAndReceive) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const wire::Message sent = full(wire::Type::block);
  ASSERT_TRUE(wire::send(sv[0], sent));
  wire::Message got;
  ASSERT_TRUE(wire::receive(sv[1], got));
  expect_block(got.block, sent.block);
  close(sv[0]);
  EXPECT_FALSE(wire::receive(sv[1], got));  // the peer is gone
  // Sending to a closed peer fails instead of raising SIGPIPE.
  EXPECT_FALSE(wire::send(sv[1], sent));
  close(sv[1]);
}

// The descriptors passed with a message: the same open files arrive.
bool same_file(int a, int b) {
  // Device and inode together identify a file, whatever descriptor number it has. A failed fstat
  // counts as not the same.
  struct stat sa {}, sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

TEST(Socket, DescriptorsTravelWithTheMessage) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const wire::Message sent = full(wire::Type::request);
  ASSERT_TRUE(wire::send_with_fds(sv[0], sent, {pipe_fds[0], pipe_fds[1], sv[0]}));
  wire::Message got;
  std::vector<int> fds;
  ASSERT_TRUE(wire::receive_with_fds(sv[1], got, fds, 4));
  EXPECT_EQ(got.args, sent.args);
  ASSERT_EQ(fds.size(), 3u);
  EXPECT_TRUE(same_file(fds[0], pipe_fds[0]));
  EXPECT_TRUE(same_file(fds[1], pipe_fds[1]));
  EXPECT_TRUE(same_file(fds[2], sv[0]));
  // Received descriptors must be close-on-exec, so that a program started later does not inherit
  // them.
  EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  for (int fd : fds) close(fd);

  // Without descriptors, as a plain message.
  ASSERT_TRUE(wire::send_with_fds(sv[0], full(wire::Type::query), {}));
  // fds still holds the three numbers closed above. receive_with_fds() must empty it, unlike
  // read_available(), which adds to what is there.
  ASSERT_TRUE(wire::receive_with_fds(sv[1], got, fds, 4));
  EXPECT_EQ(got.pid, full(wire::Type::query).pid);
  EXPECT_TRUE(fds.empty());

  // More than the receiver takes: refused, and none left open.
  ASSERT_TRUE(wire::send_with_fds(sv[0], sent, {pipe_fds[0], pipe_fds[1], sv[0]}));
  // Three descriptors arrive where two are allowed. The whole message is refused, and fds must
  // come back empty rather than with the first two.
  EXPECT_FALSE(wire::receive_with_fds(sv[1], got, fds, 2));
  EXPECT_TRUE(fds.empty());
  for (int fd : {pipe_fds[0], pipe_fds[1], sv[0], sv[1]}) close(fd);
}

}  // namespace
