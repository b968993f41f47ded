// The C++ interface as a host application uses it: lifecycle, detection,
// JSON form of the Result record, console lines and failures.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11_json/pybind11_json.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_support.hpp"
#include "korvane_wrapper.h"

namespace py = pybind11;
using nlohmann::json;
using namespace korvane_host;

namespace {

// nlohmann::json keeps an object's members in a std::map, so the keys come out in sorted order,
// whatever order the Python dict had. The lists compared with this result must be sorted too. A
// null value gives an empty list.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Starts the interface before the test body and leaves it running afterwards. Each test needs a
// process of its own: a start after finalize() is refused, as
// SecondInterpreterInTheProcessIsRefused shows, and several tests replace libkorvane.detect_signal
// or change NumPy's state without putting it back.
class Initialized : public testing::Test {
 protected:
  void SetUp() override { korvane_wrapper::initialize(); }
};

}  // namespace

// Both functions may be called again without harm: a repeated start while ready and a repeated
// stop are silent. The comparisons cover the whole output, so a stray line printed by the
// interpreter's start would fail them as well.
TEST(Lifecycle, StartAndStopPrintOnceEach) {
  EXPECT_EQ(run([] { korvane_wrapper::initialize(); }).out, "korvane 初始化完成\n");
  EXPECT_EQ(run([] { korvane_wrapper::initialize(); }).out, "");
  EXPECT_EQ(run([] { korvane_wrapper::finalize(); }).out, "korvane 已释放\n");
  EXPECT_EQ(run([] { korvane_wrapper::finalize(); }).out, "");
}

// No interpreter exists at this point, so the flush inside run() skips Python and touches C stdio
// alone.
TEST(Lifecycle, FinalizeBeforeInitializeDoesNothing) {
  const Outcome outcome = run([] { korvane_wrapper::finalize(); });
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(outcome.error);
}

TEST(Lifecycle, SearchPathEndsWithBundleEntries) {
  korvane_wrapper::initialize();
  py::gil_scoped_acquire gil;
  auto path = py::module_::import("sys").attr("path").cast<std::vector<std::string>>();
  // Four entries are the least that keep the two checks below apart: index 0 is the front and
  // indices 1 to 3 are the last three. It also keeps path.end() - 3 inside the vector.
  ASSERT_GE(path.size(), 4u);
  EXPECT_EQ(path.front(), "");
  EXPECT_EQ(std::vector<std::string>(path.end() - 3, path.end()),
            (std::vector<std::string>{".", "./", "./lib"}));
}

TEST(Lifecycle, SecondInterpreterInTheProcessIsRefused) {
  korvane_wrapper::initialize();
  korvane_wrapper::finalize();
  const Outcome restart = run([] { korvane_wrapper::initialize(); });
  // rfind(prefix, 0) can match at position 0 alone, so a result of 0 means "starts with". The
  // tests compare this way where the rest of the text may vary.
  EXPECT_EQ(restart.out.rfind("korvane 初始化错误: ", 0), 0u) << restart.out;
  ASSERT_TRUE(restart.error);
  // Started but not ready: the interpreter runs, the interface refuses.
  const Outcome again = run([] { korvane_wrapper::initialize(); });
  EXPECT_EQ(what_of<std::runtime_error>(again), "The interpreter is already running");
  EXPECT_EQ(again.out, "");
  json result;
  const Outcome detect = run([&] { korvane_wrapper::detect_signal_wrapper(result, noise(100), 16000); });
  EXPECT_EQ(what_of<std::runtime_error>(detect), "korvane 未初始化");
  EXPECT_EQ(run([] { korvane_wrapper::finalize(); }).out, "");
}

TEST(Lifecycle, MissingNumpyLeavesInterfaceNotReady) {
  // A package that fails the way an absent one does, first on the path.
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-no-numpy-" + std::to_string(getpid()));
  // The process id in the directory's name keeps test processes that run at the same time from
  // sharing, or removing, one another's package.
  std::filesystem::create_directories(dir / "numpy");
  std::ofstream(dir / "numpy" / "__init__.py") << "raise ModuleNotFoundError(\"No module named 'numpy'\")\n";
  // Must come before initialize(), because Python reads PYTHONPATH when the interpreter starts.
  // The final 1 replaces a value inherited from the environment.
  setenv("PYTHONPATH", dir.c_str(), 1);

  const Outcome first = run([] { korvane_wrapper::initialize(); });
  // A prefix is enough here: pybind11 appends the Python traceback to the text of an error, and
  // that contains paths which differ from run to run.
  EXPECT_EQ(first.out.rfind("korvane 初始化错误: ModuleNotFoundError: No module named 'numpy'", 0), 0u)
      << first.out;
  EXPECT_EQ(what_of<py::error_already_set>(first).rfind("ModuleNotFoundError", 0), 0u);
  // The failed start has left the interpreter running but the interface not ready, so a retry gets
  // a different exception from the first and prints nothing.
  const Outcome second = run([] { korvane_wrapper::initialize(); });
  EXPECT_EQ(what_of<std::runtime_error>(second), "The interpreter is already running");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(run([] { korvane_wrapper::finalize(); }).out, "");
  std::filesystem::remove_all(dir);
}

TEST(Detection, RefusedBeforeInitialize) {
  // The "keep" member is a marker, here and in later tests: if it is still the sole content after
  // a failure, the call has neither cleared nor partly filled the caller's object.
  json result = {{"keep", true}};
  const Outcome outcome = run([&] { korvane_wrapper::detect_signal_wrapper(result, noise(100), 16000); });
  EXPECT_EQ(what_of<std::runtime_error>(outcome), "korvane 未初始化");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(result, (json{{"keep", true}}));
}

// A peak of 0.0 lies below the threshold of 0.003, so the other analyses are skipped and appear as
// null. The text compared has sorted keys, unlike the Python dict, which begins with silence_state
// (see DebugTraceOfASilentBlock).
TEST_F(Initialized, SilentRecordHasNullAnalysesAndSortedKeys) {
  json result;
  korvane_wrapper::detect_signal_wrapper(result, std::vector<double>(16000, 0.0), 16000);
  EXPECT_EQ(result.dump(),
            "{\"above_db_threshold_stats\":null,\"median_fluctuation_strength\":null,"
            "\"noise\":false,\"silence_state\":{\"max_signal\":0.0,\"silence\":true,"
            "\"silence_threshold\":0.003},\"spatial_coefficient_of_variation\":null}");
}

TEST_F(Initialized, FullRecordKeysAndTypes) {
  json result;
  korvane_wrapper::detect_signal_wrapper(result, noise(16000), 16000);
  using K = std::vector<std::string>;
  EXPECT_EQ(keys_of(result), (K{"above_db_threshold_stats", "median_fluctuation_strength", "noise",
                                "silence_state", "spatial_coefficient_of_variation"}));
  EXPECT_EQ(keys_of(result["silence_state"]), (K{"max_signal", "silence", "silence_threshold"}));
  EXPECT_EQ(keys_of(result["above_db_threshold_stats"]),
            (K{"above_db_val_count", "above_db_val_percentage", "db_threshold", "total_count"}));
  EXPECT_EQ(keys_of(result["spatial_coefficient_of_variation"]),
            (K{"cv", "cv_percentage", "cv_threshold"}));
  EXPECT_EQ(keys_of(result["median_fluctuation_strength"]), (K{"abs_fs_count", "abs_fs_ratio"}));
  // is_number_integer() rejects a float with a whole value such as 16000.0, so this checks that
  // Python's int and float stay distinct through the conversion. The entries of abs_fs_count below
  // are floats in spite of the name.
  EXPECT_TRUE(result["above_db_threshold_stats"]["total_count"].is_number_integer());
  EXPECT_TRUE(result["above_db_threshold_stats"]["above_db_val_count"].is_number_integer());
  EXPECT_TRUE(result["noise"].is_boolean());
  EXPECT_TRUE(result["silence_state"]["silence"].is_boolean());
  EXPECT_EQ(result["median_fluctuation_strength"]["abs_fs_count"].size(), 15u);
  for (const json& v : result["median_fluctuation_strength"]["abs_fs_count"]) {
    EXPECT_TRUE(v.is_number_float());
  }
  EXPECT_EQ(result["above_db_threshold_stats"]["db_threshold"].get<double>(), -70.0);
}

TEST_F(Initialized, NanRatiosSurviveAsNan) {
  // 2000 samples make 8 time segments: the ratio at lag 8 is 0/0.
  json result;
  // With segments of 256 samples overlapping by 32, a new one starts every 224 samples: (2000 -
  // 32) / 224 = 8.79, hence 8 whole segments. Index i of the ratios holds lag i + 1, so ratio[7]
  // is lag 8.
  korvane_wrapper::detect_signal_wrapper(result, noise(2000), 16000);
  const json& ratio = result["median_fluctuation_strength"]["abs_fs_ratio"];
  // An assertion that stops the test, since get<double>() would throw on null. The value itself is
  // inspected because dump() writes NaN as null and would hide the difference.
  ASSERT_TRUE(ratio[7].is_number_float());
  EXPECT_TRUE(std::isnan(ratio[7].get<double>()));
  EXPECT_FALSE(std::isnan(ratio[6].get<double>()));
  // -0.0 == 0.0 is true, so an equality check could not see the sign.
  EXPECT_TRUE(std::signbit(ratio[8].get<double>()));  // -0.0 beyond the segment count
  EXPECT_FALSE(result["noise"].get<bool>());
}

TEST_F(Initialized, AnalysisErrorPrintsOneLinePerLayerAndKeepsResult) {
  json result = {{"keep", 1}};
  const Outcome outcome = run([&] {
    // The 300 is the overlap, larger than the segment length of 256, which SciPy refuses with a
    // ValueError.
    korvane_wrapper::detect_signal_wrapper(result, noise(16000), 16000, 0.003, -70.0, -70.0,
                                           {"tukey", "0.25"}, 256, 300, 256);
  });
  const std::string what = what_of<py::error_already_set>(outcome);
  EXPECT_EQ(what.rfind("ValueError: ", 0), 0u) << what;
  // The exception passes through two layers and each prints it once, the inner one first. Errors
  // raised before the inner layer is reached, as in the window tests, give the second line alone.
  EXPECT_EQ(outcome.out, "korvane 检测错误: " + what + "\nkorvane 信号检测错误: " + what + "\n");
  EXPECT_EQ(result, (json{{"keep", 1}}));
  // The interface stays ready.
  korvane_wrapper::detect_signal_wrapper(result, noise(16000), 16000);
  EXPECT_TRUE(result.contains("noise"));
}

// Too short for the spectrogram's segments: SciPy shortens nperseg (with a
// warning about the input) and then refuses the overlap.
TEST_F(Initialized, TooShortBlockPrintsEachLayersLineOnceAndSciPysNotice) {
  json result = {{"keep", 1}};
  // SciPy cuts the segment length from 256 to 10, and an overlap of 32 is then not less than the
  // segment length.
  const Outcome outcome = run([&] { korvane_wrapper::detect_signal_wrapper(result, noise(10), 16000); });
  const std::string what = what_of<py::error_already_set>(outcome);
  EXPECT_EQ(what.rfind("ValueError: noverlap must be less than nperseg.", 0), 0u) << what;
  EXPECT_EQ(outcome.out, "korvane 检测错误: " + what + "\nkorvane 信号检测错误: " + what + "\n");
  // The place reads sys:1 because the warning is attributed to a caller above the outermost Python
  // frame, and that caller is C++. Comparing all of stderr also shows that the notice appears
  // once.
  EXPECT_EQ(outcome.err,
            "sys:1: UserWarning: nperseg = 256 is greater than input length  = 10, using nperseg "
            "= 10\n");
  EXPECT_EQ(result, (json{{"keep", 1}}));
}

namespace {

// Half the block exact zeros: zero power meets log10, and the levels of
// minus infinity are subtracted from each other.
std::vector<double> half_zeros(size_t n) {
  std::vector<double> samples = noise(n, 3);
  // For 16000 samples the first 8000 become zero. The noise left in the second half is far above
  // the silence threshold, so the analysis goes on to the logarithm instead of stopping at the
  // silence check.
  std::fill(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n / 2), 0.0);
  return samples;
}

// The record of libkorvane.detect_signal called directly on `samples`, and
// the floating-point warnings that call gives.
struct DirectCall {
  // Both members are plain C++ values, so they can be used after the interpreter lock has been
  // given up.
  json record;
  std::vector<std::string> warnings;
};

DirectCall call_directly(const std::vector<double>& samples) {
  // Declared first and so destroyed last: the dict and the temporaries of the return statement
  // release their Python references while the lock is still held.
  py::gil_scoped_acquire gil;
  py::dict scope;
  // Given no base object, array_t copies the samples, so the array does not depend on the caller's
  // vector.
  scope["samples"] = py::array_t<double>(static_cast<py::ssize_t>(samples.size()), samples.data());
  // The "always" filter stops Python from dropping repeats of a warning, and the set then reduces
  // them to distinct, sorted texts. Since locals are separate from globals here, the body of the
  // comprehension should use just w and builtins; a name stored in scope may not be visible there.
  py::exec(R"(
import warnings, libkorvane
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    record = libkorvane.detect_signal(samples, 16000.0, 0.003, -70.0, -70.0, ("tukey", 0.25),
                                      256, 32, 256, False)
messages = sorted({str(w.message) for w in caught if w.category is RuntimeWarning})
)",
           py::globals(), scope);
  return {scope["record"].cast<json>(), scope["messages"].cast<std::vector<std::string>>()};
}

}  // namespace

TEST_F(Initialized, FloatingPointWarningsOfTheAnalysisStayInside) {
  const std::vector<double> samples = half_zeros(16000);
  json result;
  const Outcome outcome = run([&] { korvane_wrapper::detect_signal_wrapper(result, samples, 16000); });
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  // The same values as the module gives, which keeps NumPy's warnings.
  const DirectCall direct = call_directly(samples);
  // Compared as text because NaN is unequal to itself, so == on two identical records containing
  // NaN would fail. dump() writes NaN as null on both sides.
  EXPECT_EQ(result.dump(), direct.record.dump());
  // Shows that this block does provoke warnings; without that, the empty stderr above would prove
  // nothing.
  EXPECT_EQ(direct.warnings, (std::vector<std::string>{"divide by zero encountered in log10",
                                                       "invalid value encountered in subtract"}));
}

// The host's NumPy error state holds again after every call, a failed one
// too, and its own warnings still show; inside the call the analysis's
// state applies even when the host's would raise.
TEST_F(Initialized, HostKeepsItsErrorStateAndItsWarnings) {
  // Set on the same thread as the calls below, because NumPy's error state belongs to a thread or
  // context. If it applied inside the analysis, log10 of zero would raise FloatingPointError and
  // the first call would fail.
  exec_python("import numpy\nnumpy.seterr(all='raise')\n");
  json result;
  const Outcome ok = run([&] { korvane_wrapper::detect_signal_wrapper(result, half_zeros(16000), 16000); });
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.err, "");
  const Outcome failed = run([&] {
    korvane_wrapper::detect_signal_wrapper(result, half_zeros(16000), 16000, 0.003, -70.0, -70.0,
                                           {"tukey", "0.25"}, 256, 300, 256);
  });
  EXPECT_TRUE(failed.error);
  const Outcome host = run([] {
    // A failed assertion in this script surfaces as host.error. The state is checked by its
    // settings and by its effect, then switched to 'warn' so that the last two statements must
    // reach stderr.
    exec_python(R"(
import warnings, numpy
assert numpy.geterr() == dict(divide='raise', over='raise', under='raise', invalid='raise'), numpy.geterr()
try:
    numpy.log10(numpy.zeros(1))
except FloatingPointError:
    pass
else:
    raise AssertionError("the host's error state was not restored")
numpy.seterr(all='warn')
numpy.log10(numpy.zeros(1))
warnings.warn("the host's own")
)");
  });
  EXPECT_FALSE(host.error);
  EXPECT_NE(host.err.find("RuntimeWarning: divide by zero encountered in log10"), std::string::npos)
      << host.err;
  EXPECT_NE(host.err.find("UserWarning: the host's own"), std::string::npos) << host.err;
}

// While a call runs, a Python thread of the host warns as it would without
// it: the analysis's error state is the calling thread's alone, and nothing
// process-wide (such as a warning filter) hides the others' warnings.
TEST_F(Initialized, OtherThreadsWarnDuringACall) {
  // The two events place the host thread's log10 strictly between the start and the return of the
  // replaced function: the thread waits for inside, the function for warned. Assigning to the
  // module takes effect because the wrapper picks up the function when called, not at
  // initialization.
  exec_python(R"(
import threading, numpy, libkorvane
inside, warned = threading.Event(), threading.Event()

def host_thread():
    inside.wait()
    numpy.log10(numpy.zeros(1))
    warned.set()

threading.Thread(target=host_thread).start()

def analysis(*args):
    inside.set()
    warned.wait()  # gives the interpreter lock up meanwhile
    return {"done": True}

libkorvane.detect_signal = analysis
)");
  json result;
  const Outcome outcome = run([&] { korvane_wrapper::detect_signal_wrapper(result, noise(100), 16000); });
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(result, (json{{"done", true}}));
  EXPECT_NE(outcome.err.find("RuntimeWarning: divide by zero encountered in log10"), std::string::npos)
      << outcome.err;
}

// The name becomes part of the test's name, so it may hold letters and digits but no spaces or
// punctuation.
struct WindowCase {
  const char* name;
  std::vector<std::string> window;
  enum { Same, InvalidArgument, OutOfRange } expect;
};

// Initialized already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class WindowParameter : public Initialized, public testing::WithParamInterface<WindowCase> {};

TEST_P(WindowParameter, ParsedLikeStod) {
  const WindowCase& c = GetParam();
  json reference;
  const std::vector<double> samples = noise(16000);
  // The reference uses the default window, so the Same cases also pin that default to the
  // equivalent of {"tukey", "0.25"}. Comparing with == works because 16000 samples give 71
  // segments, more than the 15 lags, so no ratio is 0/0.
  korvane_wrapper::detect_signal_wrapper(reference, samples, 16000);
  json result = {{"keep", 1}};
  const Outcome outcome = run([&] {
    korvane_wrapper::detect_signal_wrapper(result, samples, 16000, 0.003, -70.0, -70.0, c.window);
  });
  switch (c.expect) {
    case WindowCase::Same:
      EXPECT_FALSE(outcome.error);
      EXPECT_EQ(result, reference);
      EXPECT_EQ(outcome.out, "");
      break;
    case WindowCase::InvalidArgument: {
      const std::string what = what_of<std::invalid_argument>(outcome);
      EXPECT_EQ(outcome.out, "korvane 信号检测错误: " + what + "\n");
      // With fewer than two elements there is no string to parse, so just the exception's type is
      // fixed. Otherwise std::stod throws, and libstdc++ uses the bare function name as the text.
      if (c.window.size() >= 2) {
        EXPECT_EQ(what, "stod");
      }
      EXPECT_EQ(result, (json{{"keep", 1}}));
      break;
    }
    case WindowCase::OutOfRange:
      EXPECT_EQ(what_of<std::out_of_range>(outcome), "stod");
      EXPECT_EQ(outcome.out, "korvane 信号检测错误: stod\n");
      EXPECT_EQ(result, (json{{"keep", 1}}));
      break;
  }
}

// std::stod skips leading blanks and stops at the first character that cannot continue the number,
// so "  0.25" and "0.25abc" both give 0.25. "1e999" is well formed but exceeds the largest double,
// about 1.8e308, which makes it out of range instead of invalid.
INSTANTIATE_TEST_SUITE_P(
    Windows, WindowParameter,
    testing::Values(WindowCase{"LeadingBlanks", {"tukey", "  0.25"}, WindowCase::Same},
                    WindowCase{"TrailingText", {"tukey", "0.25abc"}, WindowCase::Same},
                    WindowCase{"ExtraElementsIgnored", {"tukey", "0.25", "x"}, WindowCase::Same},
                    WindowCase{"Empty", {"tukey", ""}, WindowCase::InvalidArgument},
                    WindowCase{"NoNumber", {"tukey", "abc"}, WindowCase::InvalidArgument},
                    WindowCase{"OutOfRange", {"tukey", "1e999"}, WindowCase::OutOfRange},
                    WindowCase{"NameOnly", {"tukey"}, WindowCase::InvalidArgument},
                    WindowCase{"Nothing", {}, WindowCase::InvalidArgument}),
    [](const testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

TEST_F(Initialized, WindowNameMustBeUtf8) {
  json result;
  const Outcome outcome = run([&] {
    // The byte 0xff occurs nowhere in valid UTF-8, so turning the name into a Python str fails.
    // That happens before the inner layer runs, hence the single console line below.
    korvane_wrapper::detect_signal_wrapper(result, noise(16000), 16000, 0.003, -70.0, -70.0,
                                           {"\xff", "0.25"});
  });
  const std::string what = what_of<py::error_already_set>(outcome);
  EXPECT_EQ(what.rfind("UnicodeDecodeError", 0), 0u) << what;
  EXPECT_EQ(outcome.out, "korvane 信号检测错误: " + what + "\n");
}

// Such a call looks like a success: it neither throws nor prints. A caller can tell it from a real
// detection just by the unchanged result.
TEST_F(Initialized, NonDictionaryResultLeavesResultUntouched) {
  exec_python("import libkorvane\nlibkorvane.detect_signal = lambda *args: None\n");
  json result = {{"keep", 1}};
  const Outcome outcome = run([&] { korvane_wrapper::detect_signal_wrapper(result, noise(100), 16000); });
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(result, (json{{"keep", 1}}));
}

TEST_F(Initialized, UnconvertibleRecordIsACastError) {
  // numpy.bool_ is not a subclass of Python's bool, and the JSON conversion has no rule for it.
  // The error names the outer dict, not the member at fault, because the cast of the whole record
  // fails.
  exec_python(
      "import libkorvane, numpy\n"
      "libkorvane.detect_signal = lambda *args: {'flag': numpy.bool_(True)}\n");
  json result = {{"keep", 1}};
  const Outcome outcome = run([&] { korvane_wrapper::detect_signal_wrapper(result, noise(100), 16000); });
  const std::string what = what_of<py::cast_error>(outcome);
  EXPECT_EQ(what.rfind("Unable to cast Python instance of type <class 'dict'>", 0), 0u) << what;
  EXPECT_EQ(outcome.out, "JSON 转换错误: " + what + "\nkorvane 信号检测错误: " + what + "\n");
  EXPECT_EQ(result, (json{{"keep", 1}}));
}

TEST_F(Initialized, TwoCallsInARowReplaceTheResult) {
  json result = {{"old", "value"}};
  const std::vector<double> samples = noise(16000, 7);
  korvane_wrapper::detect_signal_wrapper(result, samples, 16000);
  // The record replaces the old content; it is not merged into it.
  EXPECT_FALSE(result.contains("old"));
  const json first = result;
  korvane_wrapper::detect_signal_wrapper(result, samples, 16000);
  EXPECT_EQ(result, first);
  // The function returns a reference to the caller's own object, not to a copy.
  EXPECT_EQ(&korvane_wrapper::detect_signal_wrapper(result, samples, 16000), &result);
}

TEST_F(Initialized, DebugTraceOfASilentBlock) {
  json result;
  const Outcome outcome = run([&] {
    korvane_wrapper::detect_signal_wrapper(result, std::vector<double>(100, 0.001), 16000, 0.003,
                                           -70.0, -70.0, {"tukey", "0.25"}, 256, 32, 256, true);
  });
  // The trace comes from Python, hence True and None and the dict's insertion order. The peak of
  // 0.001 is below 0.003, so it ends after the silence step.
  EXPECT_EQ(outcome.out,
            "max signal value: 0.001, silence threshold: 0.003, silence: True\n"
            "{'silence_state': {'max_signal': 0.001, 'silence_threshold': 0.003, 'silence': True}, "
            "'above_db_threshold_stats': None, 'spatial_coefficient_of_variation': None, "
            "'median_fluctuation_strength': None, 'noise': False}\n");
}

TEST_F(Initialized, EmptySignalReachesTheAnalysis) {
  json result = {{"keep", 1}};
  const Outcome outcome = run([&] { korvane_wrapper::detect_signal_wrapper(result, {}, 16000); });
  // The type shows that the refusal comes from Python: the wrapper passes an empty vector on
  // without a check of its own.
  const std::string what = what_of<py::error_already_set>(outcome);
  EXPECT_EQ(what.rfind("ValueError: ", 0), 0u) << what;
  EXPECT_EQ(result, (json{{"keep", 1}}));
}

// The Python text is pasted between two other lines, so it must start unindented and leave its
// result in a global named record, which the replacement function looks up when called.
struct RecordCase {
  const char* name;
  const char* python;  // builds `record`, which the analysis then returns
  bool converts;
};

class ReturnedRecord : public Initialized, public testing::WithParamInterface<RecordCase> {};

TEST_P(ReturnedRecord, ConvertsOrFailsWithoutCrashing) {
  const RecordCase& c = GetParam();
  exec_python((std::string("import libkorvane\n") + c.python +
               "\nlibkorvane.detect_signal = lambda *args: record\n")
                  .c_str());
  json result = {{"keep", 1}};
  const Outcome outcome = run([&] { korvane_wrapper::detect_signal_wrapper(result, noise(100), 16000); });
  // For convertible records the test checks that the old content was replaced, not the converted
  // values.
  if (c.converts) {
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(result.contains("keep"));
    return;
  }
  const std::string what = what_of<py::cast_error>(outcome);
  // The comparison stops before the C++ type's name, whose spelling depends on the build.
  EXPECT_EQ(what.rfind("Unable to cast Python instance of type <class 'dict'> to C++ type", 0), 0u)
      << what;
  EXPECT_EQ(outcome.out, "JSON 转换错误: " + what + "\nkorvane 信号检测错误: " + what + "\n");
  EXPECT_EQ(result, (json{{"keep", 1}}));
}

// The first three cases are cycles, through a dict, a list and a tuple. RunawayNesting has no
// cycle but is 100001 levels deep, so the depth limit must stop it. SharedButAcyclic reaches one
// list twice without nesting it in itself, which must not count as a cycle. ModeratelyDeep adds a
// list and a dict per round: 1 + 2 * 500 = 1001 levels, within the limit.
INSTANTIATE_TEST_SUITE_P(
    Records, ReturnedRecord,
    testing::Values(
        RecordCase{"DictContainingItself", "record = {}\nrecord['self'] = record", false},
        RecordCase{"ListContainingItself", "loop = []\nloop.append(loop)\nrecord = {'l': loop}",
                   false},
        RecordCase{"ThroughATuple", "inner = []\nrecord = {'t': (inner,)}\ninner.append(record)",
                   false},
        RecordCase{"RunawayNesting",
                   "record = {}\nnode = record\nfor _ in range(100000):\n    node['n'] = {}\n"
                   "    node = node['n']",
                   false},
        // The record is the first level: 2000 nested dicts convert, 2001 do not.
        RecordCase{"AtTheNestingLimit",
                   "record = {}\nnode = record\nfor _ in range(1999):\n    node['n'] = {}\n"
                   "    node = node['n']",
                   true},
        RecordCase{"OneLevelBeyondTheNestingLimit",
                   "record = {}\nnode = record\nfor _ in range(2000):\n    node['n'] = {}\n"
                   "    node = node['n']",
                   false},
        RecordCase{"SharedButAcyclic", "shared = [1.0, 2.0]\nrecord = {'a': shared, 'b': shared}",
                   true},
        RecordCase{"ModeratelyDeep",
                   "record = {}\nnode = record\nfor _ in range(500):\n    node['n'] = [{}]\n"
                   "    node = node['n'][0]",
                   true}),
    [](const testing::TestParamInfo<RecordCase>& info) { return info.param.name; });
