// The power spectrogram that scipy.signal.spectrogram returns for the
// pipeline's call, made without SciPy's Python-level argument handling:
// segmenting, constant detrending, windowing and the density scale are done
// here, in NumPy's operation order; the FFT and the complex arithmetic are
// SciPy's and NumPy's own calls. Bit for bit the array SciPy returns, with
// the same shape and strides.
#pragma once

#include <cstdint>

#include "buffer_view.hpp"
#include "pyref.hpp"

namespace korvane {

// Remembers scipy.signal, its spectrogram and the numpy functions the native
// steps stand in for, as bound at import. Never fails: without them every
// call goes to SciPy.
void record_signal_originals(PyObject* signal_module, PyObject* numpy_module);

struct SpectrogramArgs {
  PyObject* audio;  // the audio_signal argument
  const ArrayView* audio_view;
  int32_t samplerate;
  PyObject* window;
  int32_t nperseg, noverlap, nfft;
};

// The third item of `signal.spectrogram(audio, samplerate, window=...,
// nperseg=..., noverlap=..., nfft=...)`, or an empty Ref when this call is
// not one computed here: `signal` or its spectrogram rebound, an argument
// SciPy would reject, adjust or warn about, or a floating-point exception
// in the steps done here. The caller then calls SciPy, which reports all of
// these itself.
Ref native_spectrogram(PyObject* signal_module, const SpectrogramArgs& args);

}  // namespace korvane
