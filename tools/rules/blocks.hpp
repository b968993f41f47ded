// Cutting audio into analysis blocks, as the frames come: the cutter holds
// only the current block and what has been pushed beyond it, unless the
// whole input is one block. It does no reading itself, so that any source
// can feed it, a file read ahead or a stream as it arrives.
#pragma once

#include <cstddef>
#include <vector>

#include "rules/samples.hpp"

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
  int channel = -1;  // 0-based when each channel is cut on its own; -1 otherwise
  Samples samples;
};

class BlockCutter {
 public:
  // Blocks from `first` on, at most `limit` of them (-1: up to the end),
  // of audio whose first pushed frame is frame 0, one signal. With
  // `channels` > 0 the frames are pushed with that many channels
  // interleaved, and each block comes once per channel, channel 0 first,
  // each with that channel's samples alone. `eager`: a block is given as
  // soon as its last frame is in, without waiting for the one after it to
  // tell whether the audio ends there (for a live input); the blocks are the
  // same.
  BlockCutter(const BlockPlan& plan, long long first, long long limit, int channels = 0,
              bool eager = false);

  // The frame that the next pushed frame is.
  long long position() const { return buffer_start_ + buffered(); }
  // The first frame still needed: when beyond position(), the frames up to
  // it are skipped, pushed or passed over with skip_to().
  long long needed() const;
  // The input goes on at `frame` (at most needed()): a seekable source
  // jumped over frames the cutter does not need.
  void skip_to(long long frame);
  // Frames to push before next() can give another block; 0 when it can or
  // when the cutter is done.
  long long wanted() const;

  // `count` frames, each of `channels` samples.
  void push(const double* frames, size_t count);
  // The same without a copy: `read(buffer)` appends frames to the cutter's
  // buffer and returns how many.
  template <class Read>
  long long push_from(Read&& read) {
    const long long got = read(buffer_);
    if (done_) buffer_.resize(buffer_.size() - static_cast<size_t>(got) * width_);
    drop_before(block_start());
    return got;
  }
  // No more frames come: the last block may be partial.
  void end() { ended_ = true; }

  // Fills `block` with the next block when it is complete (or the input has
  // ended); false otherwise, and for good once done().
  bool next(Block& block);
  bool done() const { return done_; }

 private:
  long long buffered() const {
    return static_cast<long long>((buffer_.size() - offset_) / width_);
  }
  long long block_start() const { return plan_.whole ? 0 : index_ * plan_.hop; }
  // Frames the block takes at most, plus one that tells whether it reaches
  // the end.
  long long span() const;
  void drop_before(long long frame);
  // Whether the buffer can become a block of `take` of its `held` frames.
  bool hands_over(long long take, long long held) const;

  BlockPlan plan_;
  size_t width_;           // samples per frame
  bool each_channel_;      // blocks carry their channel
  int next_channel_ = 0;   // of the block at index_
  bool eager_;
  long long given_end_ = -1;  // end of the last block given
  long long index_;
  long long remaining_;
  bool ended_ = false;
  bool done_ = false;
  // buffer_[offset_] is the first sample of frame buffer_start_.
  Samples buffer_;
  size_t offset_ = 0;
  long long buffer_start_ = 0;
};

}  // namespace korvane_detect
