// The analysis parameters' defaults, written once. The module's parameter
// tables, the C++ interface, the binding module `korvane` and korvane-detect
// all take them from here. Plain constants only: no Python, no pybind11, so
// any translation unit may include it.
#pragma once

namespace korvane::defaults {

inline constexpr double silence_threshold = 0.003;
inline constexpr double db_threshold = -70.0;
inline constexpr double cv_threshold = -70.0;
// The window ('tukey', 0.25). The C++ interface takes its parameter as
// text, which it reads with std::stod.
inline constexpr const char* window_name = "tukey";
inline constexpr double window_parameter = 0.25;
inline constexpr const char* window_parameter_text = "0.25";
inline constexpr int nperseg = 256;
inline constexpr int noverlap = 32;
inline constexpr int nfft = 256;
inline constexpr bool debug = false;

// The spatial analysis's own default threshold when called directly: a
// positive 70, while the pipeline passes cv_threshold (-70) to it.
inline constexpr double spatial_threshold = 70.0;

}  // namespace korvane::defaults
