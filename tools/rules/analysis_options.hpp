// The analysis options of korvane-detect: name, value shown in help, help
// text. One table for the tool's command line and the Python package's
// corpus command (bound by korvane_detect._core), so that both name and
// explain them alike; each adds its own checks and the library's defaults.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane_detect {

struct AnalysisOption {
  const char* flag;
  const char* metavar;
  const char* help;
};

inline constexpr AnalysisOption kAnalysisOptions[] = {
    {"--silence-threshold", "X",
     "A block whose peak is below this is silent: a linear amplitude (1 is full "
     "scale) or dBFS, e.g. -50dBFS; raise it to call quieter blocks silent"},
    {"--db-threshold", "DB",
     "Noise needs >= 30 % of the spectrogram's cells above this level (dB of power "
     "density, see below); lower it to let quieter noise count"},
    {"--cv-threshold", "DB",
     "Noise needs the cells above this level (dB) to be at least half of all, or "
     "none; lower it below the noise floor to let steady noise count"},
    {"--window", "NAME,PARAM", "Spectrogram window: name and parameter"},
    {"--nperseg", "N", "Samples per spectrogram segment"},
    {"--noverlap", "N", "Samples shared by neighbouring segments"},
    {"--nfft", "N", "FFT length per segment"},
};

// The entry of `flag`; throws std::logic_error for a flag not in the table.
inline const AnalysisOption& analysis_option(std::string_view flag) {
  for (const AnalysisOption& o : kAnalysisOptions) {
    if (flag == o.flag) return o;
  }
  throw std::logic_error("no analysis option " + std::string(flag));
}

}  // namespace korvane_detect
