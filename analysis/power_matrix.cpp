#include "power_matrix.hpp"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "module_state.hpp"
#include "pairwise_sum.hpp"
#include "pycall.hpp"

namespace korvane {

namespace {

// A name in a namespace as bound at import. SciPy looks these up at each
// call, so the steps done here stand in for it only while each is unchanged.
struct Binding {
  PyObject* dict;
  PyObject* name;
  PyObject* value;
};

// What the call is checked against and calls, taken at import and held for
// the life of the process (as the module's own names are).
struct Originals {
  PyObject* signal = nullptr;
  PyObject* numpy = nullptr;
  PyObject* float64 = nullptr;
  PyObject* fft = nullptr;         // scipy.fft as the spectrogram's module binds it
  PyObject* get_window = nullptr;  // the window function the spectrogram calls
  PyObject* empty = nullptr;
  PyObject* errstate = nullptr;
  std::vector<Binding> bindings;
};
Originals originals;

bool bindings_unchanged() {
  for (const Binding& b : originals.bindings) {
    PyObject* current = PyDict_GetItemWithError(b.dict, b.name);  // borrowed
    if (current != b.value) {
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The window. get_window is deterministic in its arguments, so its values
// are kept for the last window and segment length it was asked for; SciPy
// computes it anew on every call.
// ---------------------------------------------------------------------------
struct WindowKey {
  std::string name;
  // Each parameter as its type ('f' float, 'i' int) and its bits: 0.0 and
  // -0.0, or 1 and 1.0, may make different windows.
  std::vector<std::pair<char, long long>> params;
  int32_t length = 0;
  bool operator==(const WindowKey& other) const {
    return length == other.length && name == other.name && params == other.params;
  }
};

struct CachedWindow {
  bool filled = false;
  WindowKey key;
  bool usable = false;  // false: get_window failed or reported a floating-point error
  std::vector<double> values;
};
CachedWindow cached;

// The key of a window tuple of a name and plain float or int parameters;
// false for anything else, which is left to SciPy.
bool window_key(PyObject* window, int32_t length, WindowKey& key) {
  if (!PyTuple_CheckExact(window) || PyTuple_GET_SIZE(window) < 1) return false;
  PyObject* name = PyTuple_GET_ITEM(window, 0);
  if (!PyUnicode_CheckExact(name)) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (!text) {
    PyErr_Clear();
    return false;
  }
  key.name.assign(text, static_cast<size_t>(size));
  key.params.clear();
  for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(window); ++i) {
    PyObject* item = PyTuple_GET_ITEM(window, i);
    if (PyFloat_CheckExact(item)) {
      const double v = PyFloat_AS_DOUBLE(item);
      long long bits;
      std::memcpy(&bits, &v, sizeof bits);
      key.params.emplace_back('f', bits);
    } else if (PyLong_CheckExact(item)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
      }
      key.params.emplace_back('i', v);
    } else {
      return false;
    }
  }
  key.length = length;
  return true;
}

// The one window family whose function may issue a warning of its own
// (about the attenuation), which get_window under errstate would not catch.
bool may_warn(std::string name) {
  for (const char* suffix : {"_symmetric", "_periodic"}) {
    const size_t n = std::strlen(suffix);
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
      name.resize(name.size() - n);
      break;
    }
  }
  return name == "chebwin" || name == "cheb";
}

// Calls get_window(window, length) with every NumPy floating-point error
// raised rather than reported as the caller's error state says; false when
// it fails in any way. Such an error is dropped (SciPy's own call will
// report it), except what must not be lost: an interrupt, an exit, a lack
// of memory.
bool fetch_window(PyObject* window, int32_t length, std::vector<double>& values) {
  Ref n = new_int(length);
  Ref errstate = call(originals.errstate, {names.raise}, constants.kw_all);
  Ref entered = ok(PyObject_CallMethodNoArgs(errstate.get(), names.enter));
  PyObject* args[] = {window, n.get()};
  Ref win = Ref::steal(PyObject_Vectorcall(originals.get_window, args, 2, nullptr));
  Ref failure = Ref::steal(win ? nullptr : PyErr_GetRaisedException());
  // Leaving the errstate must not fail quietly: it restores the caller's.
  ok(PyObject_CallMethodObjArgs(errstate.get(), names.exit, Py_None, Py_None, Py_None, nullptr));
  if (failure) {
    if (!PyObject_TypeCheck(failure.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)) ||
        PyObject_TypeCheck(failure.get(), reinterpret_cast<PyTypeObject*>(PyExc_MemoryError))) {
      PyErr_SetRaisedException(failure.release());
      throw PyError{};
    }
    return false;
  }
  if (!Py_IS_TYPE(win.get(), ndarray_type())) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(win.get(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
    PyErr_Clear();
    return false;
  }
  const bool fits = view.ndim == 1 && view.itemsize == 8 && view.format &&
                    std::strcmp(view.format, "d") == 0 && view.shape[0] == length;
  if (fits) {
    const double* begin = static_cast<const double*>(view.buf);
    values.assign(begin, begin + length);
  }
  PyBuffer_Release(&view);
  return fits;
}

// The window's values, or false when it is left to SciPy. A copy: the
// Python calls that follow may run detect_signal again and replace the
// cached window.
bool window_values(PyObject* window, int32_t length, std::vector<double>& values) {
  WindowKey key;
  if (!window_key(window, length, key) || may_warn(key.name)) return false;
  if (!cached.filled || !(cached.key == key)) {
    CachedWindow fresh;
    fresh.key = std::move(key);
    fresh.usable = fetch_window(window, length, fresh.values);
    fresh.filled = true;
    cached = std::move(fresh);
  }
  if (!cached.usable) return false;
  values = cached.values;
  return true;
}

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
  if (!Py_IS_TYPE(matrix.get(), ndarray_type()) ||
      PyObject_GetBuffer(matrix.get(), &view, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
    PyErr_Clear();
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


// The namespace of a module, as a new reference.
Ref module_namespace(PyObject* module) {
  if (!module || !PyModule_Check(module)) return Ref();
  return Ref::borrow(PyModule_GetDict(module));
}

// Records `dict[name]` as a binding to compare on each call (and in `out`);
// false when the name is not bound there.
bool record(Originals& o, std::vector<Ref>& held, PyObject* dict, const char* name, Ref* out = nullptr) {
  if (!dict) return false;
  Ref key = Ref::steal(PyUnicode_InternFromString(name));
  Ref value = key ? Ref::borrow(PyDict_GetItemWithError(dict, key.get())) : Ref();
  if (!value) return false;
  o.bindings.push_back({dict, key.get(), value.get()});
  if (out) *out = value;
  held.push_back(Ref::borrow(dict));
  held.push_back(std::move(key));
  held.push_back(std::move(value));
  return true;
}

}  // namespace

void record_signal_originals(PyObject* signal_module, PyObject* numpy_module) {
  try {
    Originals o;
    std::vector<Ref> held;  // released for good once everything is found
    Ref signal_dict = module_namespace(signal_module);
    Ref spectrogram;
    if (!record(o, held, signal_dict.get(), "spectrogram", &spectrogram) ||
        !PyFunction_Check(spectrogram.get())) {
      throw PyError{};
    }
    PyObject* spectral = PyFunction_GetGlobals(spectrogram.get());  // borrowed
    Ref numpy_dict = module_namespace(numpy_module);
    Ref float64 = Ref::steal(PyObject_GetAttrString(numpy_module, "float64"));
    Ref errstate = Ref::steal(PyObject_GetAttrString(numpy_module, "errstate"));
    Ref signaltools, fft, get_window, empty;
    bool found = float64 && errstate && numpy_dict && record(o, held, numpy_dict.get(), "mean") &&
                 record(o, held, numpy_dict.get(), "empty", &empty) &&
                 record(o, held, spectral, "np") && record(o, held, spectral, "_triage_segments") &&
                 record(o, held, spectral, "get_window", &get_window) &&
                 record(o, held, spectral, "_spectral_helper") &&
                 record(o, held, spectral, "_fft_helper") &&
                 record(o, held, spectral, "sp_fft", &fft) &&
                 record(o, held, spectral, "_signaltools", &signaltools);
    Ref signaltools_dict = found ? module_namespace(signaltools.get()) : Ref();
    found = found && signaltools_dict && record(o, held, signaltools_dict.get(), "detrend");
    if (!found) throw PyError{};
    o.signal = Ref::borrow(signal_module).release();
    o.numpy = Ref::borrow(numpy_module).release();
    o.float64 = float64.release();
    o.fft = fft.release();
    o.get_window = get_window.release();
    o.empty = empty.release();
    o.errstate = errstate.release();
    for (Ref& r : held) r.release();
    originals = std::move(o);
  } catch (const PyError&) {
    // Without them the spectrogram is always SciPy's.
  }
  PyErr_Clear();
}

Ref native_spectrogram(PyObject* signal_module, const SpectrogramArgs& a) {
  if (!originals.signal || signal_module != originals.signal) return Ref();
  if (!Py_IS_TYPE(a.audio, ndarray_type()) || !a.audio_view->held()) return Ref();
  const Py_ssize_t n = a.audio_view->shape(0);
  // The arguments SciPy takes as they are: anything else it adjusts (with a
  // warning), rejects, or computes in a way not reproduced here.
  if (a.samplerate <= 0 || a.nperseg < 1 || a.nperseg > n || a.noverlap < 0 ||
      a.noverlap >= a.nperseg || a.nfft < a.nperseg) {
    return Ref();
  }
  if (!bindings_unchanged()) return Ref();
  std::vector<double> win;
  if (!window_values(a.window, a.nperseg, win)) return Ref();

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
