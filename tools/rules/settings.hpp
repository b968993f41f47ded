// How the files are analysed: the cutting into blocks and the library's
// parameters, as the command line set them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rules/audio_types.hpp"
#include "rules/raw_format.hpp"
#include "defaults.hpp"

namespace korvane_detect {

// The library's parameters, with its defaults.
struct AnalysisParams {
  double silence_threshold = korvane::defaults::silence_threshold;
  double db_threshold = korvane::defaults::db_threshold;
  double cv_threshold = korvane::defaults::cv_threshold;
  std::vector<std::string> window{korvane::defaults::window_name,
                                  korvane::defaults::window_parameter_text};
  int nperseg = korvane::defaults::nperseg;
  int noverlap = korvane::defaults::noverlap;
  int nfft = korvane::defaults::nfft;
  bool debug = korvane::defaults::debug;
};

struct Settings {
  double block_seconds = 1.0;
  double hop_seconds = 1.0;
  bool whole = false;
  // 0-based; -1 mixes all channels, kEachChannel analyses each on its own.
  int channel = -1;
  AnalysisParams analysis;
  // Every input is headerless PCM of this format.
  std::optional<RawFormat> raw;
  // Seconds without data after which a live input counts as stalled; 0:
  // never.
  double stall_timeout = 0.0;
  // Every input's lines are flushed at once, as a live input's are.
  bool line_buffered = false;
  // The container's stream to read (ffprobe's numbering); -1: the first
  // audio stream.
  int stream = -1;
  // Resample every input to this rate (Hz); 0 keeps each input's own.
  int samplerate = 0;
  // A URL: seconds allowed for connecting and between pieces of audio.
  double timeout = 10.0;
  // A URL that fails or ends is tried again, waiting at most
  // reconnect_max seconds between attempts.
  bool reconnect = true;
  double reconnect_max = 60.0;
};

}  // namespace korvane_detect
