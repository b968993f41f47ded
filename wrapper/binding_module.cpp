// The module `korvane`: the C++ interface offered to Python code running
// inside the interpreter that initialize() started.
#include <stdexcept>

#include "defaults.hpp"
#include "interface_state.hpp"
#include "korvane_wrapper.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr bool same_text(const char* a, const char* b) {
  return *a == *b && (*a == '\0' || same_text(a + 1, b + 1));
}

// The public header spells the defaults out; they must be the library's.
namespace d = korvane::defaults;
namespace h = korvane_wrapper::default_args;
static_assert(h::silence_threshold == d::silence_threshold && h::db_threshold == d::db_threshold &&
              h::cv_threshold == d::cv_threshold && h::nperseg == d::nperseg &&
              h::noverlap == d::noverlap && h::nfft == d::nfft && h::debug == d::debug &&
              same_text(h::window_name, d::window_name) &&
              same_text(h::window_parameter, d::window_parameter_text),
              "korvane_wrapper.h's default arguments differ from analysis/defaults.hpp");

}  // namespace

PYBIND11_MODULE(korvane, m) {
  m.doc() = "Korvane library with embedded Python";
  m.def("initialize_python", [] { korvane_wrapper::initialize(); }, "Initialize Python interpreter");
  m.def(
      "finalize_python",
      [] {
        // Shutting the interpreter down from Python code it is running would
        // pull it out from under the caller; only the host may stop it.
        if (korvane_wrapper::python_initialized) {
          throw std::runtime_error(
              "finalize_python cannot shut down the interpreter it is called from; the host "
              "application stops it with korvane_wrapper::finalize()");
        }
        korvane_wrapper::finalize();
      },
      "Finalize Python interpreter");
  m.def("detect_signal", &korvane_wrapper::detect_signal,
        "Detect signal characteristics in audio data", "audio_signal"_a, "audio_samplerate"_a,
        "silence_threshold"_a = d::silence_threshold, "db_threshold"_a = d::db_threshold,
        "cv_threshold"_a = d::cv_threshold,
        "window"_a = py::make_tuple(d::window_name, d::window_parameter),
        "nperseg"_a = d::nperseg, "noverlap"_a = d::noverlap, "nfft"_a = d::nfft,
        "debug"_a = d::debug);
}
