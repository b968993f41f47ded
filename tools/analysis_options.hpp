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
    {"--silence-threshold", "X", "A block whose peak amplitude is below this is silent"},
    {"--db-threshold", "DB", "dB level for the share of loud cells"},
    {"--cv-threshold", "DB", "dB level for the coefficient of variation"},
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
