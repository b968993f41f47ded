// Cost of the C++ entry (copy of the samples, the call, the JSON
// conversion) against calling libkorvane.detect_signal from Python on the
// same block, both measured in this one process. Run from the bundle:
//   cd build/bundle && ../bench/bench_wrapper [seconds-of-audio] [repeats]
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "korvane_wrapper.h"

namespace py = pybind11;
using clock_type = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 30;
  const int rate = 16000;

  std::mt19937 gen(3);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<double> samples(static_cast<size_t>(seconds * rate));
  for (double& s : samples) s = noise(gen);

  korvane_wrapper::initialize();
  nlohmann::json result;
  // Measured twice: with glibc's default allocator settings, which hand
  // large freed blocks back to the system (so the next call page-faults
  // them in again), and with the thresholds raised as a host may choose to.
  for (const bool tuned : {false, true}) {
    if (tuned) {
      mallopt(M_MMAP_THRESHOLD, 64 << 20);
      mallopt(M_TRIM_THRESHOLD, 128 << 20);
    }
    double wrapper_best = 1e30, python_best = 1e30;
    py::gil_scoped_acquire gil;
    py::object detect = py::module_::import("libkorvane").attr("detect_signal");
    py::array_t<double> array(static_cast<py::ssize_t>(samples.size()), samples.data());
    py::object samplerate = py::int_(rate);
    // Alternate the two calls so that drift in machine load hits both alike.
    for (int i = 0; i < 3 * repeats; ++i) {
      auto start = clock_type::now();
      korvane_wrapper::detect_signal_wrapper(result, samples, rate);
      wrapper_best = std::min(wrapper_best,
                              std::chrono::duration<double>(clock_type::now() - start).count());
      start = clock_type::now();
      py::object record = detect(array, samplerate);
      python_best = std::min(python_best,
                             std::chrono::duration<double>(clock_type::now() - start).count());
    }
    std::printf("allocator: %s; block: %.1f s of 16 kHz noise, best of %d calls\n",
                tuned ? "mmap/trim thresholds raised" : "glibc defaults", seconds, 3 * repeats);
    std::printf("  libkorvane.detect_signal (Python call):   %8.3f ms\n", python_best * 1e3);
    std::printf("  detect_signal_wrapper (copy+call+JSON):   %8.3f ms\n", wrapper_best * 1e3);
    std::printf("  ratio: %.3f (target <= 1.05)\n", wrapper_best / python_best);
  }
  korvane_wrapper::finalize();
  return 0;
}
