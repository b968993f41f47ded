// The window of the native spectrogram. get_window is deterministic in its
// arguments, so its values are kept for the last window and segment length
// it was asked for; SciPy computes the window anew on every call.
#pragma once

#include <cstdint>
#include <vector>

#include "pyref.hpp"

namespace korvane {

// What the window is computed with: scipy's get_window and numpy's errstate,
// as the spectrogram's guard recorded them.
struct WindowFunctions {
  PyObject* get_window;
  PyObject* errstate;
};

// The values of get_window(window, length) into `values`, or false when the
// window is left to SciPy: not a tuple of a name and plain float or int
// parameters, a window whose function may warn by itself, or one whose
// computation failed or raised a NumPy floating-point error. Such a failure
// is SciPy's to report, in its own call; an interrupt, an exit or a lack of
// memory propagates (PyError).
bool window_values(const WindowFunctions& functions, PyObject* window, int32_t length,
                   std::vector<double>& values);

}  // namespace korvane
