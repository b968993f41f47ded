// One detection call on behalf of a C++ caller, with the Result record
// converted to JSON.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11_json/pybind11_json.hpp>

#include "interface_state.hpp"
#include "korvane_wrapper.h"

namespace py = pybind11;

namespace korvane_wrapper {

py::object detect_signal(py::array_t<double> audio_signal, double audio_samplerate,
                         double silence_threshold, double db_threshold, double cv_threshold,
                         py::tuple window, int nperseg, int noverlap, int nfft, bool debug) {
  if (!python_initialized) {
    throw std::runtime_error("korvane 未初始化，请先调用 korvane::initialize()");
  }
  py::gil_scoped_acquire gil;
  try {
    py::module_ module = py::module_::import("libkorvane");
    py::tuple args = py::make_tuple(audio_signal, audio_samplerate, silence_threshold, db_threshold,
                                    cv_threshold, window, nperseg, noverlap, nfft, debug);
    py::object function = module.attr("detect_signal");
    PyObject* result = PyObject_Call(function.ptr(), args.ptr(), nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
  } catch (const std::exception& e) {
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
  py::gil_scoped_acquire gil;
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
        converted = record.cast<nlohmann::json>();
      } catch (const std::exception& e) {
        std::printf("JSON 转换错误: %s\n", e.what());
        throw;
      }
      result = std::move(converted);
    }
  } catch (const std::exception& e) {
    std::printf("korvane 信号检测错误: %s\n", e.what());
    throw;
  }
  return result;
}

}  // namespace korvane_wrapper
