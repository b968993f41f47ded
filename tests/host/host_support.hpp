// What the host tests share: running a piece of host code while capturing
// what it prints, and inputs.
#pragma once

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace korvane_host {

namespace py = pybind11;

inline void flush_output() {
  if (Py_IsInitialized()) {
    py::gil_scoped_acquire gil;
    try {
      py::module_ sys = py::module_::import("sys");
      sys.attr("stdout").attr("flush")();
      sys.attr("stderr").attr("flush")();
    } catch (const std::exception&) {
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

// What a call printed on standard output and on standard error (Python's
// warnings go there), and what it threw.
struct Outcome {
  std::string out;
  std::string err;
  std::exception_ptr error;
};

inline Outcome run(const std::function<void()>& f) {
  Outcome outcome;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    f();
  } catch (...) {
    outcome.error = std::current_exception();
  }
  flush_output();
  outcome.err = testing::internal::GetCapturedStderr();
  outcome.out = testing::internal::GetCapturedStdout();
  return outcome;
}

// The exception of `outcome`, which must be of type E; returns its what().
template <class E>
std::string what_of(const Outcome& outcome) {
  if (!outcome.error) {
    ADD_FAILURE() << "no exception thrown";
    return {};
  }
  try {
    std::rethrow_exception(outcome.error);
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception type: " << e.what();
  }
  return {};
}

inline std::vector<double> noise(size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, 0.5);
  std::vector<double> out(n);
  for (double& v : out) v = dist(gen);
  return out;
}

inline void exec_python(const char* code) {
  py::gil_scoped_acquire gil;
  py::exec(code);
}

}  // namespace korvane_host
