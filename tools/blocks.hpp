// Cutting a file's samples into analysis blocks, streamed: only the current
// block (and one read-ahead chunk) is held, unless the whole file is one
// block.
#pragma once

#include <vector>

#include "audio_reader.hpp"

namespace korvane_detect {

// Block k covers frames [k * hop, k * hop + length), cut short at the end of
// the audio (a partial block). The last block is the first one that reaches
// the end; with hop > length the frames between blocks are skipped.
struct BlockPlan {
  long long length = 0;  // frames; ignored when whole
  long long hop = 0;     // frames
  bool whole = false;    // one block with all of the audio
};

// Frames from seconds at a sample rate, at least one. Throws
// std::invalid_argument when the block or hop is too long for the rate.
BlockPlan make_plan(double block_seconds, double hop_seconds, bool whole, int samplerate);

// Blocks of audio that is `frames` long, by the rule above.
long long block_count(const BlockPlan& plan, long long frames);

struct Block {
  long long index = 0;
  long long start = 0;  // frames
  long long end = 0;    // frames, exclusive
  bool partial = false;
  std::vector<double> samples;
};

class BlockCutter {
 public:
  // Blocks from `first` on, at most `limit` of them (-1: up to the end).
  // Seeks to the first block when `first` > 0, which needs a seekable input.
  BlockCutter(AudioReader& reader, const BlockPlan& plan, int channel, long long first,
              long long limit);

  // Fills `block` with the next block; false after the last one. Throws
  // AudioError.
  bool next(Block& block);

  // Frames read from the input so far, from the first block's start.
  long long frames_read() const { return read_; }

 private:
  bool fill(long long wanted);

  AudioReader& reader_;
  BlockPlan plan_;
  int channel_;
  long long index_;
  long long remaining_;
  bool done_ = false;
  bool eof_ = false;
  long long read_ = 0;
  // buffer_[offset_] is frame buffer_start_.
  std::vector<double> buffer_;
  size_t offset_ = 0;
  long long buffer_start_ = 0;
};

}  // namespace korvane_detect
