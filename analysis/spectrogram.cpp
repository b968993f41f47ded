#include "spectrogram.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "binding_guard.hpp"
#include "kernels/windowed_segments.hpp"
#include "module_state.hpp"
#include "pycall.hpp"
#include "spectrogram_window.hpp"
#include "without_gil.hpp"

namespace korvane {

namespace {

// What the native spectrogram relies on, recorded with its guard at import:
// SciPy looks these names up at each call, so the steps done here stand in
// for it only while each is unchanged. The objects are the ones it calls.
struct Originals {
  BindingGuard guard;
  PyObject* numpy = nullptr;       // numpy as the spectrogram's module binds it
  PyObject* fft = nullptr;         // scipy.fft as the spectrogram's module binds it
  PyObject* empty = nullptr;
  PyObject* float64 = nullptr;
  WindowFunctions window{nullptr, nullptr};
};
Originals originals;

// ---------------------------------------------------------------------------
// The steps done here
// ---------------------------------------------------------------------------

// A new C-ordered float64 array of rows x cols from numpy.empty, as SciPy's
// windowing makes it, and where its elements are. The array is ours alone
// until it is handed on, so the pointer stays valid after the buffer view is
// released.
Ref new_matrix(Py_ssize_t rows, Py_ssize_t cols, double*& data) {
  Ref shape = ok(Py_BuildValue("(nn)", rows, cols));
  Ref matrix = call(originals.empty, {shape.get()});
  Py_buffer view;
  if (!Py_IS_TYPE(matrix.get(), ndarray_type())) return Ref();
  if (PyObject_GetBuffer(matrix.get(), &view, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
    clear_expected({PyExc_ValueError, PyExc_BufferError});
    return Ref();
  }
  const bool fits = view.itemsize == 8 && view.format && std::strcmp(view.format, "d") == 0 &&
                    view.len == rows * cols * 8;
  data = static_cast<double*>(view.buf);
  PyBuffer_Release(&view);
  return fits ? matrix : Ref();
}

}  // namespace

void record_spectrogram_bindings() {
  Originals o;
  BindingGuard& g = o.guard;
  PyObject* signal = g.record(module_dict(), "signal");
  PyObject* spectrogram = g.record(namespace_of(signal), "spectrogram", Bound::ScipyFunction);
  // The globals of SciPy's module that defines the function, which its
  // code looks up.
  PyObject* scipy_module = spectrogram ? PyFunction_GetGlobals(spectrogram) : nullptr;
  o.numpy = g.record(scipy_module, "np");
  for (const char* helper : {"_triage_segments", "_spectral_helper", "_fft_helper"}) {
    g.record(scipy_module, helper, Bound::ScipyFunction);
  }
  o.window.get_window = g.record(scipy_module, "get_window", Bound::ScipyFunction);
  o.fft = g.record(scipy_module, "sp_fft");
  PyObject* signaltools = g.record(scipy_module, "_signaltools");
  g.record(namespace_of(signaltools), "detrend", Bound::ScipyFunction);
  PyObject* numpy = namespace_of(o.numpy);
  g.record(numpy, "mean", Bound::NumpyFunction);
  o.empty = g.record(numpy, "empty", Bound::NumpyFunction);
  o.float64 = g.record(numpy, "float64");
  o.window.errstate = g.record(numpy, "errstate");
  originals = std::move(o);
}

Ref native_spectrogram(const SpectrogramArgs& a) {
  if (!Py_IS_TYPE(a.audio, ndarray_type()) || !a.audio_view->held()) return Ref();
  const Py_ssize_t n = a.audio_view->shape(0);
  // The arguments SciPy takes as they are: anything else it adjusts (with a
  // warning), rejects, or computes in a way not reproduced here.
  if (a.samplerate <= 0 || a.nperseg < 1 || a.nperseg > n || a.noverlap < 0 ||
      a.noverlap >= a.nperseg || a.nfft < a.nperseg) {
    return Ref();
  }
  if (!originals.guard.holds()) return Ref();
  std::vector<double> win;
  if (!window_values(originals.window, a.window, a.nperseg, win)) return Ref();

  const Py_ssize_t step = a.nperseg - a.noverlap;
  const Py_ssize_t segments = (n - a.nperseg) / step + 1;
  double* data = nullptr;
  Ref windowed = new_matrix(segments, a.nperseg, data);
  if (!windowed) return Ref();
  double scale = 0.0;
  bool clean;
  {
    // The signal's view is held by the caller's arguments, and no one else
    // sees `windowed` yet.
    WithoutGil unlocked(segments * a.nperseg);
    clean = windowed_segments(a.audio_view->vector(), win, segments, step, a.samplerate, data, scale);
  }
  if (!clean) return Ref();

  // From here on the calls SciPy makes, in its order.
  Ref rfft = getattr(originals.fft, names.rfft);
  Ref nfft = new_int(a.nfft);
  Ref spectrum = call(rfft.get(), {windowed.get(), nfft.get()}, constants.kw_n);
  windowed.reset();
  Ref conjugate = getattr(originals.numpy, names.conjugate);
  Ref power = ok(PyNumber_Multiply(call(conjugate.get(), {spectrum.get()}).get(), spectrum.get()));
  spectrum.reset();
  Ref scale_value = call(originals.float64, {new_float(scale).get()});
  power = ok(PyNumber_InPlaceMultiply(power.get(), scale_value.get()));
  // Every bin but the DC one, and the Nyquist one of an even length, counts
  // twice in the one-sided spectrum.
  PyObject* inner = a.nfft % 2 ? constants.inner_bins_odd : constants.inner_bins;
  Ref doubled =
      ok(PyNumber_InPlaceMultiply(ok(PyObject_GetItem(power.get(), inner)).get(), constants.int_2));
  ok_status(PyObject_SetItem(power.get(), inner, doubled.get()));
  // The real part, frequencies along the first axis.
  Ref real = getattr(power.get(), names.real);
  return getattr(real.get(), names.T);
}

}  // namespace korvane
