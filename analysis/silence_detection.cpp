// Silence: the peak absolute sample value against a threshold.
#include "convert.hpp"
#include "defaults.hpp"
#include "module_functions.hpp"
#include "module_state.hpp"
#include "pycall.hpp"

namespace korvane {

namespace {

constexpr Param params[] = {
    required_array("audio_signal", 1),
    real("threshold", defaults::silence_threshold),
};

// Where the body finds each argument, from the table.
constexpr std::size_t AUDIO_SIGNAL = param_index(params, "audio_signal");
constexpr std::size_t THRESHOLD = param_index(params, "threshold");

Ref silence_detection(const BoundArgs& args) {
  Ref np_max = getattr(global(names.np).get(), names.max);
  Ref np_abs = getattr(global(names.np).get(), names.abs);
  Ref magnitudes = call(np_abs.get(), {args.object(AUDIO_SIGNAL)});
  Ref peak = call(np_max.get(), {magnitudes.get()});
  const double max_signal = as_double(peak.get());
  // A NaN peak or threshold compares false: never silent.
  const bool silence = max_signal < args.real(THRESHOLD);
  Ref peak_value = new_float(max_signal);
  return ok(PyTuple_Pack(2, peak_value.get(), silence ? Py_True : Py_False));
}

}  // namespace

const FunctionDef silence_detection_def = {
    make_signature("__silence_detection", params),
    silence_detection,
    "silence_detection.cpp",
    1,
};

}  // namespace korvane
