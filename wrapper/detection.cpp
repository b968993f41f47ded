// One detection call on behalf of a C++ caller, with the Result record
// converted to JSON.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11_json/pybind11_json.hpp>

#include "handover.hpp"
#include "interface_state.hpp"
#include "korvane_wrapper.h"

namespace py = pybind11;

namespace korvane_wrapper {

namespace {

// Nesting beyond this is refused rather than converted: the converter
// recurses once per level on the C++ stack.
constexpr int kMaxNesting = 2000;

// Whether the containers the converter walks (lists, tuples and dict
// values) end somewhere: no container inside itself, no runaway nesting.
// The converter has no such check and would recurse until the stack ends.
bool finite_nesting(PyObject* obj, std::vector<PyObject*>& path) {
  const bool sequence = PyList_Check(obj) || PyTuple_Check(obj);
  if (!sequence && !PyDict_Check(obj)) return true;
  if (path.size() >= static_cast<size_t>(kMaxNesting)) return false;
  if (std::find(path.begin(), path.end(), obj) != path.end()) return false;
  path.push_back(obj);
  bool finite = true;
  if (sequence) {
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(obj));
    if (!items) throw py::error_already_set();
    for (py::handle item : items) {
      if (!(finite = finite_nesting(item.ptr(), path))) break;
    }
  } else {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (finite && PyDict_Next(obj, &pos, &key, &value)) finite = finite_nesting(value, path);
  }
  path.pop_back();
  return finite;
}

// The record as JSON, failing as pybind11's own conversion does.
nlohmann::json to_json(const py::object& record) {
  std::vector<PyObject*> path;
  if (!finite_nesting(record.ptr(), path)) {
    throw py::cast_error("Unable to cast Python instance of type " +
                         py::str(py::type::handle_of(record)).cast<std::string>() +
                         " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile "
                         "in debug mode for details)");
  }
  return record.cast<nlohmann::json>();
}

// Calls `function` with `args` with NumPy's floating-point errors ignored:
// for a host, the warnings that zero power (log10) and infinite levels
// (their differences) raise inside the analysis are noise about defined
// values it cannot act on. NumPy's error state is the calling context's
// (a context variable), so the host's own warnings, its other threads and
// its error state after the call are untouched.
py::object call_without_float_warnings(const py::object& function, const py::tuple& args) {
  using namespace pybind11::literals;
  py::object errstate = py::module_::import("numpy").attr("errstate")(
      "divide"_a = "ignore", "invalid"_a = "ignore", "over"_a = "ignore", "under"_a = "ignore");
  errstate.attr("__enter__")();
  PyObject* result = PyObject_Call(function.ptr(), args.ptr(), nullptr);
  if (!result) {
    py::error_already_set error;  // taken out of the interpreter while leaving
    errstate.attr("__exit__")(py::none(), py::none(), py::none());
    throw error;
  }
  py::object owned = py::reinterpret_steal<py::object>(result);
  errstate.attr("__exit__")(py::none(), py::none(), py::none());
  return owned;
}

}  // namespace

py::object detect_signal(py::array_t<double> audio_signal, double audio_samplerate,
                         double silence_threshold, double db_threshold, double cv_threshold,
                         py::tuple window, int nperseg, int noverlap, int nfft, bool debug) {
  if (!python_initialized) {
    throw std::runtime_error("korvane 未初始化，请先调用 korvane::initialize()");
  }
  CallGuard call(debug);
  try {
    py::module_ module = py::module_::import("libkorvane");
    py::tuple args = py::make_tuple(audio_signal, audio_samplerate, silence_threshold, db_threshold,
                                    cv_threshold, window, nperseg, noverlap, nfft, debug);
    return call_without_float_warnings(module.attr("detect_signal"), args);
  } catch (const std::exception& e) {
    call.hold_console();
    std::printf("korvane 检测错误: %s\n", e.what());
    throw;
  }
}

nlohmann::json& detect_signal_wrapper(nlohmann::json& result,
                                      const std::vector<double>& audio_signal,
                                      double audio_samplerate, double silence_threshold,
                                      double db_threshold, double cv_threshold,
                                      const std::vector<std::string>& window, int nperseg,
                                      int noverlap, int nfft, bool debug) {
  if (!python_initialized) throw std::runtime_error("korvane 未初始化");
  CallGuard call(debug);
  try {
    // No base object: NumPy copies the samples into memory the array owns.
    py::array_t<double> samples(static_cast<py::ssize_t>(audio_signal.size()),
                                audio_signal.data());
    if (window.size() < 2) {
      throw std::invalid_argument("window needs a name and a parameter, got " +
                                  std::to_string(window.size()) + " strings");
    }
    const double parameter = std::stod(window[1]);
    py::tuple window_tuple = py::make_tuple(py::str(window[0]), parameter);
    py::object record = detect_signal(samples, audio_samplerate, silence_threshold, db_threshold,
                                      cv_threshold, window_tuple, nperseg, noverlap, nfft, debug);
    if (py::isinstance<py::dict>(record)) {
      nlohmann::json converted;
      try {
        converted = to_json(record);
      } catch (const std::exception& e) {
        call.hold_console();
        std::printf("JSON 转换错误: %s\n", e.what());
        throw;
      }
      result = std::move(converted);
    }
  } catch (const std::exception& e) {
    call.hold_console();
    std::printf("korvane 信号检测错误: %s\n", e.what());
    throw;
  }
  return result;
}

}  // namespace korvane_wrapper
