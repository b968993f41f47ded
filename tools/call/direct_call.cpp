#include "call/direct_call.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "call/record_text.hpp"

namespace py = pybind11;

namespace korvane_detect {
namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// A number as the detector reads it from the record's JSON: ints and
// floats (not bools) as double, anything else NaN. Only for records that
// record_text took, so every dict is exact and every int fits 64 bits.
double number_at(PyObject* record, const char* section, const char* key) {
  PyObject* s = PyDict_GetItemString(record, section);  // borrowed
  if (!s || !PyDict_Check(s)) return kNone;
  PyObject* v = PyDict_GetItemString(s, key);
  if (!v || PyBool_Check(v)) return kNone;
  if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
  if (!PyLong_Check(v)) return kNone;
  int overflow = 0;
  const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow == 0) return static_cast<double>(i);
  return static_cast<double>(PyLong_AsUnsignedLongLong(v));
}

bool is_true(PyObject* v) { return v == Py_True; }

// A vector's samples lent to a read-only NumPy array without a copy: a
// capsule owns them while the array lives, and they are back in the vector when the loan
// ends, however the call went. Should the analysis keep the array, the
// array keeps that memory and a copy comes back.
class Loan {
 public:
  // Throws std::exception, with the samples back in place.
  explicit Loan(Samples& samples) : samples_(samples) {
    auto held = std::make_unique<Samples>(std::move(samples));
    held_ = held.get();
    try {
      owner_ = py::capsule(held_, [](void* p) { delete static_cast<Samples*>(p); });
      held.release();
      array_ = py::array_t<double>(static_cast<py::ssize_t>(held_->size()), held_->data(), owner_);
      // Read-only: a block the interface takes after all is analysed again
      // from these very samples.
      py::detail::array_proxy(array_.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    } catch (...) {
      samples_ = std::move(*held_);
      throw;
    }
  }
  ~Loan() {
    if (Py_REFCNT(array_.ptr()) > 1) {
      samples_.assign(held_->begin(), held_->end());
      return;
    }
    array_ = py::object();
    samples_ = std::move(*held_);
  }
  Loan(const Loan&) = delete;
  Loan& operator=(const Loan&) = delete;

  PyObject* array() const { return array_.ptr(); }

 private:
  Samples& samples_;
  Samples* held_;  // owned by owner_
  py::capsule owner_;
  py::object array_;
};

}  // namespace

struct DirectCall::Arguments {
  py::str module_name{"libkorvane"};
  py::str function_name{"detect_signal"};
  // The arguments after the samples and the sample rate, as the interface
  // passes them: three float thresholds, the window tuple, three ints and
  // debug.
  std::array<py::object, 8> tail;
};

DirectCall::DirectCall(const AnalysisParams& params) {
  if (params.debug || params.window.size() < 2) return;
  double window_parameter = 0;
  try {
    window_parameter = std::stod(params.window[1]);
  } catch (const std::exception&) {
    return;  // the interface reports it, block by block
  }
  const std::string& name = params.window[0];
  py::object window_name = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict"));
  if (!window_name) {
    PyErr_Clear();
    return;
  }
  arguments_ = std::make_unique<Arguments>();
  arguments_->tail = {py::float_(params.silence_threshold),
                      py::float_(params.db_threshold),
                      py::float_(params.cv_threshold),
                      py::make_tuple(window_name, py::float_(window_parameter)),
                      py::int_(params.nperseg),
                      py::int_(params.noverlap),
                      py::int_(params.nfft),
                      py::bool_(false)};
}

DirectCall::~DirectCall() = default;

bool DirectCall::analyse(Samples& samples, int samplerate, BlockResult& r) const {
  if (!arguments_) return false;
  const Arguments& a = *arguments_;
  // Looked up afresh for every block, as the interface does: the loaded
  // module's function of the moment.
  py::object module = py::reinterpret_steal<py::object>(PyImport_GetModule(a.module_name.ptr()));
  if (!module) {
    PyErr_Clear();  // not loaded: the interface's import will tell
    return false;
  }
  py::object function =
      py::reinterpret_steal<py::object>(PyObject_GetAttr(module.ptr(), a.function_name.ptr()));
  if (!function) {
    PyErr_Clear();
    return false;
  }
  std::optional<Loan> loan;
  py::object rate;
  try {
    loan.emplace(samples);
    rate = py::float_(static_cast<double>(samplerate));
  } catch (const std::exception&) {
    return false;  // py::error_already_set, or no memory: the interface's turn
  }
  PyObject* args[10] = {loan->array(), rate.ptr()};
  for (size_t i = 0; i < a.tail.size(); ++i) args[2 + i] = a.tail[i].ptr();
  py::object record =
      py::reinterpret_steal<py::object>(PyObject_Vectorcall(function.ptr(), args, 10, nullptr));
  if (!record) {
    // The interface runs the block again and reports the failure its way.
    PyErr_Clear();
    return false;
  }
  if (!PyDict_CheckExact(record.ptr())) return false;
  std::optional<std::string> text = record_text(record.ptr());
  if (!text) return false;
  // The detector reads "silence" as a bool and fails the block otherwise.
  PyObject* state = PyDict_GetItemString(record.ptr(), "silence_state");
  PyObject* silence = state && PyDict_Check(state) ? PyDict_GetItemString(state, "silence") : nullptr;
  if (silence && !PyBool_Check(silence)) return false;

  r.json = std::move(*text);
  r.peak = number_at(record.ptr(), "silence_state", "max_signal");
  r.silent = silence && is_true(silence);
  r.above = number_at(record.ptr(), "above_db_threshold_stats", "above_db_val_percentage");
  r.cv = number_at(record.ptr(), "spatial_coefficient_of_variation", "cv");
  PyObject* noise = PyDict_GetItemString(record.ptr(), "noise");
  r.noise = noise && is_true(noise);
  return true;
}

}  // namespace korvane_detect
