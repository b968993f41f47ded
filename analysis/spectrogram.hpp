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

// Records the module's `signal`, its spectrogram and the names in SciPy and
// NumPy that the spectrogram's code looks up, as bound now (the exec step
// calls it). A name that is missing leaves every call to SciPy.
void record_spectrogram_bindings();

struct SpectrogramArgs {
  PyObject* audio;  // the audio_signal argument
  const ArrayView* audio_view;
  int32_t samplerate;
  PyObject* window;
  int32_t nperseg, noverlap, nfft;
};

// The third item of `signal.spectrogram(audio, samplerate, window=...,
// nperseg=..., noverlap=..., nfft=...)`, or an empty Ref when this call is
// not one computed here: the module's `signal` or a name its spectrogram
// looks up rebound, an argument SciPy would reject, adjust or warn about, or
// a floating-point exception in the steps done here. The caller then calls
// SciPy, which reports all of these itself.
Ref native_spectrogram(const SpectrogramArgs& args);

}  // namespace korvane
