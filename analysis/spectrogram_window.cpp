#include "spectrogram_window.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "module_state.hpp"
#include "pycall.hpp"

namespace korvane {

namespace {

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
    // A name with a lone surrogate: no window of ours has one.
    clear_expected({PyExc_UnicodeEncodeError});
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
      if (v == -1 && PyErr_Occurred()) throw PyError{};
      if (overflow) return false;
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
// it fails in any way that is an Exception (SciPy's own call will report
// it).
bool fetch_window(const WindowFunctions& f, PyObject* window, int32_t length,
                  std::vector<double>& values) {
  Ref n = new_int(length);
  Ref errstate = call(f.errstate, {names.raise}, constants.kw_all);
  Ref entered = ok(PyObject_CallMethodNoArgs(errstate.get(), names.enter));
  PyObject* args[] = {window, n.get()};
  Ref win = Ref::steal(PyObject_Vectorcall(f.get_window, args, 2, nullptr));
  Ref failure = Ref::steal(win ? nullptr : PyErr_GetRaisedException());
  // Leaving the errstate must not fail quietly: it restores the caller's.
  ok(PyObject_CallMethodObjArgs(errstate.get(), names.exit, Py_None, Py_None, Py_None, nullptr));
  if (failure) {
    PyErr_SetRaisedException(failure.release());
    clear_expected({PyExc_Exception});
    return false;
  }
  if (!Py_IS_TYPE(win.get(), ndarray_type())) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(win.get(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
    // Not contiguous, or elements the buffer protocol cannot describe.
    clear_expected({PyExc_ValueError, PyExc_BufferError});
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

}  // namespace

// A copy: the Python calls that follow may run detect_signal again and
// replace the cached window.
bool window_values(const WindowFunctions& functions, PyObject* window, int32_t length,
                   std::vector<double>& values) {
  WindowKey key;
  if (!window_key(window, length, key) || may_warn(key.name)) return false;
  if (!cached.filled || !(cached.key == key)) {
    CachedWindow fresh;
    fresh.key = std::move(key);
    fresh.usable = fetch_window(functions, window, length, fresh.values);
    fresh.filled = true;
    cached = std::move(fresh);
  }
  if (!cached.usable) return false;
  values = cached.values;
  return true;
}

}  // namespace korvane
