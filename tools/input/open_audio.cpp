#include "input/open_audio.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "input/ffmpeg_reader.hpp"
#include "input/url_policy.hpp"

namespace korvane_detect {
namespace {

korvane_input::ReadOptions ffmpeg_options(const OpenOptions& options) {
  korvane_input::ReadOptions read;
  read.stream = options.stream;
  read.samplerate = options.samplerate;
  read.timeout = options.timeout;
  read.stop = options.stop;
  return read;
}

// FFmpeg has what libsndfile lacks.
bool needs_ffmpeg(const OpenOptions& options) {
  return options.stream >= 0 || options.samplerate > 0;
}

void check(const OpenOptions& options) {
  if (options.raw && needs_ffmpeg(options)) {
    throw std::invalid_argument(
        "headerless input has one stream at its own rate: no stream or sample rate to choose");
  }
}

// Enough for every header sndfile_stream_header() tells.
constexpr size_t kHeadBytes = 12;

// The first bytes of a socket, left in it; fewer when it ends sooner, 0
// when it ended before any, -1 when it cannot be read.
ssize_t peek_head(int fd, unsigned char* head) {
  for (;;) {
    const ssize_t n = recv(fd, head, kHeadBytes, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    if (static_cast<size_t>(n) == kHeadBytes) return n;
    // Part of the header is in. A peek cannot wait for more (the bytes
    // there keep the socket readable), so look again shortly, unless the
    // writer has ended.
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 10) < 0 && errno != EINTR) return n;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      const ssize_t last = recv(fd, head, kHeadBytes, MSG_PEEK);
      return last > 0 ? last : n;
    }
  }
}

bool is_socket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

bool sndfile_stream_header(const unsigned char* head, size_t size) {
  auto starts = [&](const char* magic) {
    const size_t n = std::strlen(magic);
    return size >= n && std::memcmp(head, magic, n) == 0;
  };
  for (const char* magic : {"RIFF", "RIFX", "RF64", "riff", "FORM", ".snd", "dns.", "caff",
                            "fLaC", "OggS", "ID3"}) {
    if (starts(magic)) return true;
  }
  // An MPEG audio frame of layer I, II or III; layer "00" is ADTS AAC,
  // which libsndfile does not read.
  return size >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && (head[1] & 0x06) != 0;
}

bool is_url_input(const std::string& input) { return korvane_input::is_url(input); }

std::unique_ptr<SoundReader> open_audio(const std::string& input, const OpenOptions& options) {
  check(options);
  if (options.raw) return std::make_unique<AudioReader>(input, options.raw);
  if (is_url_input(input) || needs_ffmpeg(options)) {
    return std::make_unique<korvane_input::FfmpegReader>(input, ffmpeg_options(options));
  }
  // Standard input can be read only once: libsndfile's, as any stream.
  if (input == "-") return std::make_unique<AudioReader>(input);
  std::string sndfile_reason;
  try {
    return std::make_unique<AudioReader>(input);
  } catch (const FormatNotRead& e) {
    sndfile_reason = e.what();
    // Said once, in the message below.
    const std::string said = "not a sound file that libsndfile can read (";
    if (sndfile_reason.rfind(said, 0) == 0 && sndfile_reason.back() == ')') {
      sndfile_reason = sndfile_reason.substr(said.size(), sndfile_reason.size() - said.size() - 1);
    }
  }
  try {
    return std::make_unique<korvane_input::FfmpegReader>(input, ffmpeg_options(options));
  } catch (const AudioError& e) {
    throw AudioError("not a sound file that libsndfile or FFmpeg can read (libsndfile: " +
                     sndfile_reason + "; FFmpeg: " + e.what() + ")");
  }
}

std::unique_ptr<SoundReader> open_audio(int fd, const OpenOptions& options) {
  try {
    check(options);
  } catch (...) {
    close(fd);
    throw;
  }
  if (needs_ffmpeg(options)) {
    return std::make_unique<korvane_input::FfmpegReader>(fd, ffmpeg_options(options));
  }
  if (!options.raw && is_socket(fd)) {
    unsigned char head[kHeadBytes];
    const ssize_t got = peek_head(fd, head);
    // Neither library has anything to tell of a stream that brought nothing.
    if (got == 0) {
      close(fd);
      throw AudioError("empty stream: it ended before its first byte");
    }
    if (got > 0 && !sndfile_stream_header(head, static_cast<size_t>(got))) {
      try {
        return std::make_unique<korvane_input::FfmpegReader>(fd, ffmpeg_options(options));
      } catch (const AudioError& e) {
        throw AudioError(
            "not a sound stream that libsndfile or FFmpeg can read (libsndfile: no header of "
            "a format it reads; FFmpeg: " + std::string(e.what()) + ")");
      }
    }
  }
  return std::make_unique<AudioReader>(fd, options.raw);
}

}  // namespace korvane_detect
