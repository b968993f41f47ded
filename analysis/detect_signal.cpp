// The detection pipeline: silence test, spectrogram, dB spectrogram, the
// three matrix analyses and the noise verdict, returning the Result record.
#include "buffer_view.hpp"
#include "convert.hpp"
#include "defaults.hpp"
#include "module_functions.hpp"
#include "module_state.hpp"
#include "pycall.hpp"
#include "result_record.hpp"
#include "spectrogram.hpp"
#include "unpack.hpp"

namespace korvane {

namespace {

// Table order is the positional order callers use. Parameters without a default must lead, since
// make_signature stops counting required ones at the first default. Ten entries fill kMaxParams;
// one more fails its static_assert.
constexpr Param params[] = {
    required_array("audio_signal", 1),
    required_int("audio_samplerate"),
    real("silence_threshold", defaults::silence_threshold),
    real("db_threshold", defaults::db_threshold),
    real("cv_threshold", defaults::cv_threshold),
    tuple_or_none("window", Default::Window),
    int32("nperseg", defaults::nperseg),
    int32("noverlap", defaults::noverlap),
    int32("nfft", defaults::nfft),
    flag("debug", defaults::debug),
};

// Where the body finds each argument, from the table.
constexpr std::size_t AUDIO_SIGNAL = param_index(params, "audio_signal");
constexpr std::size_t AUDIO_SAMPLERATE = param_index(params, "audio_samplerate");
constexpr std::size_t SILENCE_THRESHOLD = param_index(params, "silence_threshold");
constexpr std::size_t DB_THRESHOLD = param_index(params, "db_threshold");
constexpr std::size_t CV_THRESHOLD = param_index(params, "cv_threshold");
constexpr std::size_t WINDOW = param_index(params, "window");
constexpr std::size_t NPERSEG = param_index(params, "nperseg");
constexpr std::size_t NOVERLAP = param_index(params, "noverlap");
constexpr std::size_t NFFT = param_index(params, "nfft");
constexpr std::size_t DEBUG = param_index(params, "debug");

// Noise verdict bounds; fixed by design, not parameters.
constexpr double kMinAbovePercentage = 30.0;
constexpr double kMaxCv = 1.0;

// A float as Python writes it (repr: shortest round-tripping form).
Ref repr(double v) { return ok(PyObject_Repr(new_float(v).get())); }

// A float in fixed point with fifteen decimals, like format(v, ".15f").
Ref fixed15(double v) {
  // The text is PyMem memory, so it is freed before ok() can throw on a failed string. 12.5
  // becomes 12.500000000000000.
  char* text = PyOS_double_to_string(v, 'f', 15, 0, nullptr);
  if (!text) throw PyError{};
  Ref result = Ref::steal(PyUnicode_FromString(text));
  PyMem_Free(text);
  return ok(result.release());
}

void trace(PyObject* line) { call(builtin_print(), {line}); }

Ref tolist(PyObject* array) { return call_method(array, names.tolist); }

// Runs the steps as calls through the module's globals and converts each result before going on.
// Silence ends the run early; otherwise the audio becomes a power spectrogram, then decibels, and
// that level matrix feeds three analyses whose figures decide the noise flag. On an exception the
// Ref and ArrayView locals release what they hold.
Ref detect_signal(const BoundArgs& args) {
  PyObject* audio = args.object(AUDIO_SIGNAL);
  const int32_t samplerate = args.int32(AUDIO_SAMPLERATE);
  const double silence_threshold = args.real(SILENCE_THRESHOLD);
  const double db_threshold = args.real(DB_THRESHOLD);
  const double cv_threshold = args.real(CV_THRESHOLD);
  const bool debug = args.flag(DEBUG);

  // Shared by the three unpack calls below, the widest of which needs four slots. Each reuses
  // them, so values are converted to C before the next call.
  Ref items[4];
  Ref silence_result = call(global(names.fn_silence_detection).get(),
                            {audio, new_float(silence_threshold).get()});
  unpack(silence_result.get(), items, 2);
  const double max_signal = as_double(items[0].get());
  const bool silence = truth(items[1].get());
  if (debug) {
    // PyUnicode_FromFormat has no conversion for doubles, so floats go in as ready-made strings.
    trace(ok(PyUnicode_FromFormat("max signal value: %U, silence threshold: %U, silence: %s",
                                  repr(max_signal).get(), repr(silence_threshold).get(),
                                  silence ? "True" : "False"))
              .get());
  }
  // The spectrogram work is skipped, and silent_record receives only the peak and the silence
  // threshold.
  if (silence) {
    Ref record = silent_record(max_signal, silence_threshold);
    if (debug) trace(record.get());
    return record;
  }

  Ref signal = global(names.signal);
  const SpectrogramArgs spectrogram_args{audio,         &args.view(AUDIO_SIGNAL), samplerate,
                                         args.object(WINDOW), args.int32(NPERSEG),
                                         args.int32(NOVERLAP), args.int32(NFFT)};
  // An empty Ref means the native path produced no spectrogram, and the Python call follows. An
  // error thrown inside it is passed on, not retried.
  Ref sxx = native_spectrogram(spectrogram_args);
  if (!sxx) {
    Ref spectrogram = getattr(signal.get(), names.spectrogram);
    Ref spectrogram_result =
        call(spectrogram.get(),
             {audio, new_int(samplerate).get(), args.object(WINDOW), new_int(args.int32(NPERSEG)).get(),
              new_int(args.int32(NOVERLAP)).get(), new_int(args.int32(NFFT)).get()},
             constants.kw_spectrogram);
    expect_tuple(spectrogram_result.get());
    // SciPy returns frequencies, times and the spectrogram, so the matrix is item 2.
    sxx = tuple_item(spectrogram_result.get(), 2);
  }
  ArrayView sxx_view;
  // Enforces a two-dimensional float64 result whichever path made it; None also gets through and
  // leaves the view unheld.
  sxx_view.assign(sxx.get(), 2);

  Ref log10 = getattr(global(names.np).get(), names.log10);
  // Ten times the base-10 logarithm: a power of 1e-7 becomes -70 dB, the default threshold. Zero
  // power becomes minus infinity, which is not above any threshold.
  Ref levels = call(log10.get(), {sxx.get()});
  Ref lsxx = ok(PyNumber_Multiply(constants.float_10, levels.get()));
  levels.reset();
  ArrayView lsxx_view;
  lsxx_view.assign(lsxx.get(), 2);

  Ref above_result = call(global(names.fn_above_db_threshold_stats).get(),
                          {lsxx.get(), new_float(db_threshold).get()});
  unpack(above_result.get(), items, 4);
  // Item 1 only repeats the threshold passed in, so it is skipped. above_db_threshold_stats raises
  // ZeroDivisionError for a matrix without cells, which ends the run before this point.
  const int64_t total_count = as_int64(items[0].get());
  const int64_t above_count = as_int64(items[2].get());
  const double above_percentage = as_double(items[3].get());
  if (debug) {
    trace(ok(PyUnicode_FromFormat("above_db_threshold_stats: total count: %lld, > %U: above count: "
                                  "%lld, percentage: %U%%",
                                  static_cast<long long>(total_count), repr(db_threshold).get(),
                                  static_cast<long long>(above_count),
                                  fixed15(above_percentage).get()))
              .get());
  }

  // The dimensions come from the validated view; a dB spectrogram of None
  // has none, which must be an error rather than a read through nothing.
  if (!lsxx_view.held()) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'shape'");
    throw PyError{};
  }
  Ref shape = ok(Py_BuildValue("(nn)", lsxx_view.shape(0), lsxx_view.shape(1)));
  Ref spatial_result =
      call(global(names.fn_spatial_coefficient_of_variation).get(),
           {lsxx.get(), new_float(cv_threshold).get(), shape.get(), new_bool(debug).get()});
  unpack(spatial_result.get(), items, 2);
  const double cv = as_double(items[0].get());
  const double cv_percentage = as_double(items[1].get());
  if (debug) {
    trace(ok(PyUnicode_FromFormat("spatial coefficient of variation: cv: %U, percentage: %U%%",
                                  repr(cv).get(), fixed15(cv_percentage).get()))
              .get());
  }

  // Spectrogram rows are frequencies and columns are time segments; the transpose hands the
  // analysis one row per segment without copying the matrix.
  Ref transposed = getattr(lsxx.get(), names.T);
  Ref fluctuation_result = call(global(names.fn_median_fluctuation_strength2).get(), {transposed.get()});
  transposed.reset();
  expect_tuple(fluctuation_result.get());
  ArrayView count_view, ratio_view;
  Ref abs_fs_count = tuple_item(fluctuation_result.get(), 0);
  // Each result must be a one-dimensional float64 array or None, and the first is checked before
  // the second is taken from the tuple.
  count_view.assign(abs_fs_count.get(), 1);
  Ref abs_fs_ratio = tuple_item(fluctuation_result.get(), 1);
  ratio_view.assign(abs_fs_ratio.get(), 1);
  if (debug) {
    trace(ok(PyUnicode_FromFormat("median fluctuation strength: %S, %S",
                                  tolist(abs_fs_count.get()).get(),
                                  tolist(abs_fs_ratio.get()).get()))
              .get());
  }

  // Each test only when the ones before it hold.
  bool noise = above_percentage >= kMinAbovePercentage && cv <= kMaxCv;
  // The ratio test needs NumPy calls, so it waits for the two scalar tests. With 45 percent above,
  // a coefficient of 0.6 and ratios [0.8, 1.2], the comparison gives [True, False] and noise ends
  // false. A NaN ratio fails the comparison, while an empty array passes, as numpy.all of nothing
  // is true.
  if (noise) {
    Ref within = ok(PyObject_RichCompare(abs_fs_ratio.get(), constants.float_1, Py_LE));
    Ref all = getattr(global(names.np).get(), names.all);
    noise = truth(call(all.get(), {within.get()}).get());
  }

  Ref count_list = tolist(abs_fs_count.get());
  Ref ratio_list = tolist(abs_fs_ratio.get());
  // The values go in by position and many neighbours are doubles, so a swapped pair would still
  // compile. The lists are lent as raw pointers, kept alive by the Refs above.
  Ref record = full_record({max_signal, silence_threshold, total_count, db_threshold, above_count,
                            above_percentage, cv_threshold, cv, cv_percentage, count_list.get(),
                            ratio_list.get(), noise});
  if (debug) trace(record.get());
  return record;
}

}  // namespace

// The last entry is the hook for the names native_spectrogram relies on, the step this body may
// compute without a Python call.
const FunctionDef detect_signal_def = {
    make_signature("detect_signal", params),
    detect_signal,
    "detect_signal.cpp",
    1,
    record_spectrogram_bindings,
};

}  // namespace korvane
