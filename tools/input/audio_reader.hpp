// Sound files, WAV streams and headerless PCM read through libsndfile, as
// mono doubles.
#pragma once

#include <sndfile.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "input/sound_reader.hpp"
#include "rules/audio_types.hpp"
#include "rules/raw_format.hpp"
#include "rules/samples.hpp"

namespace korvane_detect {

using korvane_input::SoundReader;

// libsndfile does not read the input's format or encoding (another library
// may): what the reader throws when it cannot make sense of a header.
struct FormatNotRead : AudioError {
  using AudioError::AudioError;
};

class AudioReader : public korvane_input::SoundReader {
 public:
  // `path` "-" is standard input. Without `raw` the input's header tells
  // what it holds; with it the input is headerless PCM of that format.
  // Throws AudioError (FormatNotRead for a header libsndfile does not
  // read); std::invalid_argument for a `raw` without a positive sample rate
  // and channel count.
  explicit AudioReader(const std::string& path, const std::optional<RawFormat>& raw = {});
  // The same from a descriptor of a stream (a pipe or socket), which the
  // reader then owns and closes, also when it throws.
  explicit AudioReader(int fd, const std::optional<RawFormat>& raw = {});
  ~AudioReader() override;
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  const AudioInfo& info() const override { return info_; }

  // Non-empty when the header announces more audio than the input holds,
  // or when headerless input ends inside a frame: known at once for a file,
  // at its end for a stream. The frames that are there are read as usual.
  const std::string& truncation() const override { return truncation_; }

  // Positions the next read at `frame`. Throws AudioError.
  void seek(long long frame) override;

  // Reads up to `count` frames into `out` (appended), as the mean of all
  // channels, with `channel` >= 0 that channel alone, or with kEachChannel
  // all of them interleaved. Returns the frames read; 0 at the end. Throws
  // AudioError on a decoding error.
  long long read(Samples& out, long long count, int channel) override;

 private:
  struct RawStream;
  static void check(const std::optional<RawFormat>& raw);
  void open(int fd, bool from_stdin, const std::optional<RawFormat>& raw);
  void open_raw(int fd, bool regular, long long size, const RawFormat& raw);

  SNDFILE* file_ = nullptr;
  int fd_ = -1;  // closed by us; standard input is left open
  AudioInfo info_;
  std::string truncation_;
  long long stream_announced_ = -1;  // frames a stream's header promises
  long long position_ = 0;
  std::vector<double> interleaved_;
  bool short_samples_ = false;  // 16-bit PCM: decoded through interleaved_short_
  std::vector<short> interleaved_short_;
  // Headerless input from a pipe or another stream: read through here to
  // count the bytes, which libsndfile does not tell.
  std::unique_ptr<RawStream> raw_stream_;
  int raw_frame_bytes_ = 0;  // bytes per frame of headerless input
};

}  // namespace korvane_detect
