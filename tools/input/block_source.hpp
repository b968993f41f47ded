// The blocks of one input read through its reader: reads ahead in chunks
// (a live input: never beyond the block), and seeks over frames no block
// needs where the input allows it.
#pragma once

#include <atomic>

#include "input/audio_reader.hpp"
#include "rules/blocks.hpp"

namespace korvane_detect {

class BlockSource {
 public:
  // Blocks from `first` on, at most `limit` of them (-1: up to the end);
  // `channel` as for SoundReader::read. The first block is sought, which
  // needs a seekable input when `first` > 0. `live`: each block is given as
  // soon as its last frame is in, reading no further than it.
  BlockSource(SoundReader& reader, const BlockPlan& plan, int channel, long long first,
              long long limit, bool live = false)
      : reader_(reader),
        cutter_(plan, first, limit, channel == kEachChannel ? reader.info().channels : 0, live),
        channel_(channel),
        live_(live) {}

  // Keeps `*frames` at the count of frames read so far, for another thread
  // to look at (where a stalled stream stopped).
  void publish_position(std::atomic<long long>* frames) { published_ = frames; }

  // Fills `block` with the next block; false after the last one. Throws
  // AudioError.
  bool next(Block& block);

 private:
  SoundReader& reader_;
  BlockCutter cutter_;
  int channel_;
  bool live_;
  std::atomic<long long>* published_ = nullptr;
};

}  // namespace korvane_detect
