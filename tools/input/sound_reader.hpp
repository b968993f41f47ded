// What the block source reads from, whichever library decodes: the one
// shape of every reader, so that the rule choosing the reader stays in one
// place (open_audio.hpp).
#pragma once

#include <string>

#include "rules/audio_types.hpp"

namespace korvane_input {

class SoundReader {
 public:
  virtual ~SoundReader() = default;

  virtual const AudioInfo& info() const = 0;
  // Non-empty when the input holds less than its header announced.
  virtual const std::string& truncation() const = 0;
  // Positions the next read at `frame`. Throws AudioError.
  virtual void seek(long long frame) = 0;
  // Reads up to `count` frames into `out` (appended), as the mean of all
  // channels, with `channel` >= 0 that channel alone, or with kEachChannel
  // all of them interleaved. Returns the frames read; 0 at the end. Throws
  // AudioError.
  virtual long long read(Samples& out, long long count, int channel) = 0;
};

// Another's reader, lent: for a reader that must outlive the one reading it
// (a URL's feed, which another thread may stop at any time).
class LentReader : public SoundReader {
 public:
  explicit LentReader(SoundReader& reader) : reader_(reader) {}
  const AudioInfo& info() const override { return reader_.info(); }
  const std::string& truncation() const override { return reader_.truncation(); }
  void seek(long long frame) override { reader_.seek(frame); }
  long long read(Samples& out, long long count, int channel) override {
    return reader_.read(out, count, channel);
  }

 private:
  SoundReader& reader_;
};

}  // namespace korvane_input
