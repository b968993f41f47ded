// The module `korvane`: the C++ interface offered to Python code running
// inside the interpreter that initialize() started.
#include <stdexcept>

#include "interface_state.hpp"
#include "korvane_wrapper.h"

namespace py = pybind11;
using namespace pybind11::literals;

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
        "silence_threshold"_a = 0.003, "db_threshold"_a = -70.0, "cv_threshold"_a = -70.0,
        "window"_a = py::make_tuple("tukey", 0.25), "nperseg"_a = 256, "noverlap"_a = 32,
        "nfft"_a = 256, "debug"_a = false);
}
