#include "input/open_audio.hpp"

#include <unistd.h>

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

}  // namespace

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
  return std::make_unique<AudioReader>(fd, options.raw);
}

}  // namespace korvane_detect
