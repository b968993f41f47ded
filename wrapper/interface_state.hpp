// State and entry points shared by the parts of the C++ interface, not
// exported from the library.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace korvane_wrapper {

// True between a successful initialize() and finalize(): the interface is
// ready. Not synchronised: calls only read it, and initialize() and
// finalize() must not overlap with calls.
extern bool python_initialized;

// Calls libkorvane.detect_signal with the ten values and returns its result.
pybind11::object detect_signal(pybind11::array_t<double> audio_signal, double audio_samplerate,
                               double silence_threshold, double db_threshold, double cv_threshold,
                               pybind11::tuple window, int nperseg, int noverlap, int nfft,
                               bool debug);

}  // namespace korvane_wrapper
