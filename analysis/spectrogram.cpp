#include "spectrogram.hpp"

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

// What the call is checked against, taken at import.
struct Originals {
  PyObject* signal = nullptr;
  PyObject* spectrogram = nullptr;
  PyObject* numpy = nullptr;
  PyObject* mean = nullptr;  // stands behind the detrending done here
  PyObject* float64 = nullptr;
  PyObject* fft = nullptr;  // scipy.fft, whose rfft SciPy calls
};
Originals originals;

// Names and objects of the calls made here, created on first use.
struct Objects {
  PyObject* get_window = nullptr;
  PyObject* rfft = nullptr;
  PyObject* conjugate = nullptr;
  PyObject* empty = nullptr;
  PyObject* errstate = nullptr;
  PyObject* real = nullptr;
  PyObject* enter = nullptr;
  PyObject* exit = nullptr;
  PyObject* raise = nullptr;
  PyObject* int_2 = nullptr;
  PyObject* kw_n = nullptr;          // ("n",)
  PyObject* kw_errstate = nullptr;   // ("divide", "over", "invalid")
  PyObject* inner = nullptr;         // (..., slice(1, -1)): even nfft
  PyObject* inner_odd = nullptr;     // (..., slice(1, None)): odd nfft
};
Objects objects;

PyObject* intern(const char* text) { return ok(PyUnicode_InternFromString(text)).release(); }

void create_objects() {
  Objects& o = objects;
  if (o.inner_odd) return;
  o.get_window = intern("get_window");
  o.rfft = intern("rfft");
  o.conjugate = intern("conjugate");
  o.empty = intern("empty");
  o.errstate = intern("errstate");
  o.real = intern("real");
  o.enter = intern("__enter__");
  o.exit = intern("__exit__");
  o.raise = intern("raise");
  o.int_2 = new_int(2).release();
  o.kw_n = ok(Py_BuildValue("(s)", "n")).release();
  o.kw_errstate = ok(Py_BuildValue("(sss)", "divide", "over", "invalid")).release();
  Ref one = new_int(1), minus_one = new_int(-1);
  Ref even = ok(PySlice_New(one.get(), minus_one.get(), nullptr));
  Ref odd = ok(PySlice_New(one.get(), nullptr, nullptr));
  o.inner = ok(PyTuple_Pack(2, Py_Ellipsis, even.get())).release();
  o.inner_odd = ok(PyTuple_Pack(2, Py_Ellipsis, odd.get())).release();
}

// ---------------------------------------------------------------------------
// The window. get_window is deterministic in its arguments, so its values
// are kept for the last window and segment length it was asked for; SciPy
// asks for it twice per call.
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

// Calls get_window(window, length) with NumPy's floating-point errors
// raised rather than warned about; false when it fails in any way (the
// error is dropped: SciPy's own call will report it).
bool fetch_window(PyObject* window, int32_t length, std::vector<double>& values) {
  Ref get_window = Ref::steal(PyObject_GetAttr(originals.signal, objects.get_window));
  Ref errstate_type = Ref::steal(PyObject_GetAttr(originals.numpy, objects.errstate));
  Ref errstate, entered;
  if (get_window && errstate_type) {
    PyObject* modes[] = {objects.raise, objects.raise, objects.raise};
    errstate = Ref::steal(PyObject_Vectorcall(errstate_type.get(), modes, 0, objects.kw_errstate));
  }
  if (errstate) entered = Ref::steal(PyObject_CallMethodNoArgs(errstate.get(), objects.enter));
  if (!entered) {
    PyErr_Clear();
    return false;
  }
  Ref n = new_int(length);
  PyObject* args[] = {window, n.get()};
  Ref win = Ref::steal(PyObject_Vectorcall(get_window.get(), args, 2, nullptr));
  Ref failure = Ref::steal(win ? nullptr : PyErr_GetRaisedException());
  // Leaving the errstate must not fail quietly: it restores the caller's.
  ok(PyObject_CallMethodObjArgs(errstate.get(), objects.exit, Py_None, Py_None, Py_None, nullptr));
  if (failure || !Py_IS_TYPE(win.get(), ndarray_type())) return false;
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

const std::vector<double>* window_values(PyObject* window, int32_t length) {
  WindowKey key;
  if (!window_key(window, length, key) || may_warn(key.name)) return nullptr;
  if (!cached.filled || !(cached.key == key)) {
    CachedWindow fresh;
    fresh.key = std::move(key);
    fresh.usable = fetch_window(window, length, fresh.values);
    fresh.filled = true;
    cached = std::move(fresh);
  }
  return cached.usable ? &cached.values : nullptr;
}

// ---------------------------------------------------------------------------
// The steps done here
// ---------------------------------------------------------------------------

// A new C-ordered float64 array of rows x cols from numpy.empty, as SciPy's
// windowing makes it, and where its elements are. The array is ours alone
// until it is handed on, so the pointer stays valid after the buffer view is
// released.
Ref new_matrix(Py_ssize_t rows, Py_ssize_t cols, double*& data) {
  Ref empty = getattr(originals.numpy, objects.empty);
  Ref shape = ok(Py_BuildValue("(nn)", rows, cols));
  Ref matrix = call(empty.get(), {shape.get()});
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
  scale = 1.0 / (static_cast<double>(fs) * sum_squares);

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

bool is_original(PyObject* object, PyObject* name, PyObject* original) {
  Ref current = Ref::steal(PyObject_GetAttr(object, name));
  if (!current) {
    PyErr_Clear();
    return false;
  }
  return current.get() == original;
}

}  // namespace

void record_signal_originals(PyObject* signal_module, PyObject* numpy_module) {
  Originals o;
  o.signal = signal_module;
  o.numpy = numpy_module;
  o.spectrogram = PyObject_GetAttrString(signal_module, "spectrogram");
  o.mean = PyObject_GetAttrString(numpy_module, "mean");
  o.float64 = PyObject_GetAttrString(numpy_module, "float64");
  Ref fft_name = Ref::steal(PyUnicode_FromString("scipy.fft"));
  o.fft = fft_name ? PyImport_GetModule(fft_name.get()) : nullptr;
  if (!o.spectrogram || !o.mean || !o.float64 || !o.fft) {
    PyErr_Clear();
    Py_XDECREF(o.spectrogram);
    Py_XDECREF(o.mean);
    Py_XDECREF(o.float64);
    Py_XDECREF(o.fft);
    return;
  }
  Py_INCREF(o.signal);
  Py_INCREF(o.numpy);
  originals = o;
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
  if (!is_original(signal_module, names.spectrogram, originals.spectrogram) ||
      !is_original(originals.numpy, names.mean, originals.mean)) {
    return Ref();
  }
  create_objects();
  const std::vector<double>* win = window_values(a.window, a.nperseg);
  if (!win) return Ref();

  const Py_ssize_t step = a.nperseg - a.noverlap;
  const Py_ssize_t segments = (n - a.nperseg) / step + 1;
  double* data = nullptr;
  Ref windowed = new_matrix(segments, a.nperseg, data);
  if (!windowed) return Ref();
  double scale = 0.0;
  if (!windowed_segments(*a.audio_view, *win, segments, step, a.samplerate, data, scale)) return Ref();

  // From here on the calls SciPy makes, in its order.
  Ref rfft = getattr(originals.fft, objects.rfft);
  Ref nfft = new_int(a.nfft);
  Ref spectrum = call(rfft.get(), {windowed.get(), nfft.get()}, objects.kw_n);
  windowed.reset();
  Ref conjugate = getattr(originals.numpy, objects.conjugate);
  Ref power = ok(PyNumber_Multiply(call(conjugate.get(), {spectrum.get()}).get(), spectrum.get()));
  spectrum.reset();
  Ref scale_value = call(originals.float64, {new_float(scale).get()});
  power = ok(PyNumber_InPlaceMultiply(power.get(), scale_value.get()));
  // Every bin but the DC one, and the Nyquist one of an even length, counts
  // twice in the one-sided spectrum.
  PyObject* inner = a.nfft % 2 ? objects.inner_odd : objects.inner;
  Ref doubled = ok(PyNumber_InPlaceMultiply(ok(PyObject_GetItem(power.get(), inner)).get(), objects.int_2));
  ok_status(PyObject_SetItem(power.get(), inner, doubled.get()));
  // The real part, frequencies along the first axis.
  Ref real = getattr(power.get(), objects.real);
  return getattr(real.get(), names.T);
}

}  // namespace korvane
