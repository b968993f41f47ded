#include "spectrogram.hpp"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "binding_guard.hpp"
#include "module_state.hpp"
#include "pairwise_sum.hpp"
#include "pycall.hpp"
#include "spectrogram_window.hpp"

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

constexpr int kFloatErrors = FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW;

// Segments of the signal, each less its mean and times the window, into
// `out`; and the density scale 1 / (fs * sum(win * win)). NumPy's order
// throughout: each mean is the pairwise sum divided by the count, the sum of
// squares pairwise over the squared window. Returns false when any of it
// raised a floating-point exception, which NumPy would have reported, or
// when a segment holds a NaN.
bool windowed_segments(const ArrayView& x, const std::vector<double>& win, Py_ssize_t segments,
                       Py_ssize_t step, int32_t fs, double* out, double& scale) {
  std::fexcept_t saved;
  std::fegetexceptflag(&saved, FE_ALL_EXCEPT);
  std::feclearexcept(FE_ALL_EXCEPT);

  const Py_ssize_t len = static_cast<Py_ssize_t>(win.size());
  std::vector<double> squares(win.size());
  for (Py_ssize_t j = 0; j < len; ++j) squares[j] = win[j] * win[j];
  const double sum_squares = pairwise_sum([&](std::ptrdiff_t j) { return squares[j]; }, len);
  // Through a volatile, so that the compiler cannot move the division past
  // the test of the exception flags below.
  volatile double density_scale = 1.0 / (static_cast<double>(fs) * sum_squares);
  scale = density_scale;

  const double count = static_cast<double>(len);
  // A NaN can only come from the signal; which of several NaNs survives a
  // sum depends on the order of its operands, so those signals go to SciPy.
  bool nan = false;
  auto segment = [&](auto sample, Py_ssize_t s) {
    // add.reduce starts from its identity, 0.0.
    const double mean = (0.0 + pairwise_sum(sample, len)) / count;
    double* row = out + s * len;
    bool row_nan = false;
    for (Py_ssize_t j = 0; j < len; ++j) {
      row[j] = win[j] * (sample(j) - mean);
      row_nan |= row[j] != row[j];
    }
    nan |= row_nan;
  };
  const Py_ssize_t stride = x.stride(0);
  if (stride == static_cast<Py_ssize_t>(sizeof(double)) &&
      reinterpret_cast<uintptr_t>(x.data()) % alignof(double) == 0) {
    const double* samples = reinterpret_cast<const double*>(x.data());
    for (Py_ssize_t s = 0; s < segments; ++s) {
      const double* seg = samples + s * step;
      segment([seg](std::ptrdiff_t j) { return seg[j]; }, s);
    }
  } else {
    for (Py_ssize_t s = 0; s < segments; ++s) {
      const char* seg = x.data() + s * step * stride;
      segment([seg, stride](std::ptrdiff_t j) { return ArrayView::load(seg + j * stride); }, s);
    }
  }

  const bool clean = !nan && !std::fetestexcept(kFloatErrors);
  std::fesetexceptflag(&saved, FE_ALL_EXCEPT);
  return clean;
}


}  // namespace

void record_spectrogram_bindings() {
  Originals o;
  BindingGuard& g = o.guard;
  PyObject* signal = g.record(module_dict(), "signal");
  PyObject* spectrogram = g.record(namespace_of(signal), "spectrogram");
  // SciPy's module of the spectrogram, whose globals its code looks up.
  PyObject* spectral =
      spectrogram && PyFunction_Check(spectrogram) ? PyFunction_GetGlobals(spectrogram) : nullptr;
  o.numpy = g.record(spectral, "np");
  for (const char* helper : {"_triage_segments", "_spectral_helper", "_fft_helper"}) {
    g.record(spectral, helper);
  }
  o.window.get_window = g.record(spectral, "get_window");
  o.fft = g.record(spectral, "sp_fft");
  PyObject* signaltools = g.record(spectral, "_signaltools");
  g.record(namespace_of(signaltools), "detrend");
  PyObject* numpy = namespace_of(o.numpy);
  g.record(numpy, "mean");
  o.empty = g.record(numpy, "empty");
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
  if (!windowed_segments(*a.audio_view, win, segments, step, a.samplerate, data, scale)) return Ref();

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
