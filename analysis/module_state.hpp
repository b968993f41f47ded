// Process-wide state of the analysis module. The module can live in one
// interpreter per process only, so its interned names, constants and the
// module object itself are plain globals rather than per-module state.
#pragma once

#include "pyref.hpp"

namespace korvane {

// Interned attribute and key names, created by the exec step.
#define KORVANE_NAMES(X)                                          \
  X(np, "np")                                                     \
  X(signal, "signal")                                             \
  X(DTYPE, "DTYPE")                                               \
  X(numpy, "numpy")                                               \
  X(scipy, "scipy")                                               \
  X(float64, "float64")                                           \
  X(print, "print")                                               \
  X(ImportError, "ImportError")                                   \
  X(test_, "__test__")                                            \
  X(abs, "abs")                                                   \
  X(max, "max")                                                   \
  X(sum, "sum")                                                   \
  X(flatten, "flatten")                                           \
  X(asarray, "asarray")                                           \
  X(split, "split")                                               \
  X(array, "array")                                               \
  X(mean, "mean")                                                 \
  X(std, "std")                                                   \
  X(concatenate, "concatenate")                                   \
  X(astype, "astype")                                             \
  X(median, "median")                                             \
  X(arange, "arange")                                             \
  X(all, "all")                                                   \
  X(tolist, "tolist")                                             \
  X(zeros, "zeros")                                               \
  X(T, "T")                                                       \
  X(log10, "log10")                                               \
  X(spectrogram, "spectrogram")                                   \
  X(rfft, "rfft")                                                 \
  X(conjugate, "conjugate")                                       \
  X(real, "real")                                                 \
  X(enter, "__enter__")                                           \
  X(exit, "__exit__")                                             \
  X(raise, "raise")                                               \
  X(n, "n")                                                       \
  X(all_, "all")                                                  \
  X(dtype, "dtype")                                               \
  X(axis, "axis")                                                 \
  X(window, "window")                                             \
  X(nperseg, "nperseg")                                           \
  X(noverlap, "noverlap")                                         \
  X(nfft, "nfft")                                                 \
  X(fn_silence_detection, "__silence_detection")                     \
  X(fn_above_db_threshold_stats, "__above_db_threshold_stats")       \
  X(fn_spatial_coefficient_of_variation,                          \
    "__spatial_coefficient_of_variation")                         \
  X(fn_median_fluctuation_strength2, "__median_fluctuation_strength2") \
  X(silence_state, "silence_state")                               \
  X(above_db_threshold_stats, "above_db_threshold_stats")         \
  X(spatial_coefficient_of_variation, "spatial_coefficient_of_variation") \
  X(max_signal, "max_signal")                                     \
  X(silence_threshold, "silence_threshold")                       \
  X(silence, "silence")                                           \
  X(total_count, "total_count")                                   \
  X(db_threshold, "db_threshold")                                 \
  X(above_db_val_count, "above_db_val_count")                     \
  X(above_db_val_percentage, "above_db_val_percentage")           \
  X(cv_threshold, "cv_threshold")                                 \
  X(cv, "cv")                                                     \
  X(cv_percentage, "cv_percentage")                               \
  X(median_fluctuation_strength, "median_fluctuation_strength")   \
  X(abs_fs_count, "abs_fs_count")                                 \
  X(abs_fs_ratio, "abs_fs_ratio")                                 \
  X(noise, "noise")

struct Names {
#define KORVANE_DECLARE_NAME(ident, text) PyObject* ident = nullptr;
  KORVANE_NAMES(KORVANE_DECLARE_NAME)
#undef KORVANE_DECLARE_NAME
};

struct Constants {
  PyObject* zero_pair = nullptr;       // (0.0, 0.0): the early result of the spatial analysis
  PyObject* default_window = nullptr;  // ('tukey', 0.25)
  PyObject* float_1 = nullptr;         // 1.0, the bound of the ratio test
  PyObject* float_10 = nullptr;        // 10.0, the dB factor
  PyObject* int_1 = nullptr;
  PyObject* int_16 = nullptr;
  PyObject* kw_dtype = nullptr;        // ("dtype",)
  PyObject* kw_axis = nullptr;         // ("axis",)
  PyObject* kw_spectrogram = nullptr;  // ("window", "nperseg", "noverlap", "nfft")
  PyObject* kw_n = nullptr;            // ("n",)
  PyObject* kw_all = nullptr;          // ("all",)
  PyObject* int_2 = nullptr;
  PyObject* inner_bins = nullptr;      // (..., slice(1, -1)): one-sided bins of an even FFT
  PyObject* inner_bins_odd = nullptr;  // (..., slice(1, None)): of an odd one
};

extern Names names;
extern Constants constants;

// Interns the names and makes the constants; the exec step calls it once
// the interpreter is known (a second call keeps what exists).
void create_names_and_constants();

// The module object and what the exec step found with it, for the life of
// the process. Set by the exec step (module.cpp) and forgotten there when it
// fails or the interpreter ends; read through the accessors below.
struct ModuleObjects {
  PyObject* module = nullptr;
  PyObject* builtins = nullptr;
  PyObject* print = nullptr;  // the builtin print as found at import
  PyTypeObject* ndarray = nullptr;
};
extern ModuleObjects module_objects;

// Type object numpy.ndarray, fetched while the module was imported.
PyTypeObject* ndarray_type() noexcept;

// Looks a module-level name up at the moment of use: the module namespace
// first, then the builtins. NameError when neither has it.
Ref global(PyObject* name);

// The builtin `print` as found at import time.
PyObject* builtin_print() noexcept;

// Dictionary of the module, as code objects of traceback entries need it.
PyObject* module_dict() noexcept;

}  // namespace korvane
