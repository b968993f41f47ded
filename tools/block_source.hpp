// The blocks of one input read through AudioReader: reads ahead in chunks,
// and seeks over frames no block needs where the input allows it.
#pragma once

#include "audio_reader.hpp"
#include "blocks.hpp"

namespace korvane_detect {

class BlockSource {
 public:
  // Blocks from `first` on, at most `limit` of them (-1: up to the end);
  // `channel` as for AudioReader::read. The first block is sought, which
  // needs a seekable input when `first` > 0.
  BlockSource(AudioReader& reader, const BlockPlan& plan, int channel, long long first,
              long long limit)
      : reader_(reader),
        cutter_(plan, first, limit, channel == kEachChannel ? reader.info().channels : 0),
        channel_(channel) {}

  // Fills `block` with the next block; false after the last one. Throws
  // AudioError.
  bool next(Block& block);

 private:
  AudioReader& reader_;
  BlockCutter cutter_;
  int channel_;
};

}  // namespace korvane_detect
