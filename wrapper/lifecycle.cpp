// Start and stop of the embedded interpreter.
#include <pybind11/embed.h>

#include <cstdio>

#include "handover.hpp"
#include "interface_state.hpp"
#include "korvane_wrapper.h"

namespace py = pybind11;

namespace korvane_wrapper {

bool python_initialized = false;

void initialize() {
  if (python_initialized) return;
  // The deployment bundle is the working directory: the standard library is
  // read from ./lib/python3.12.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Py_SetPythonHome(L"./");
#pragma GCC diagnostic pop
  py::initialize_interpreter();
  try {
    py::list path = py::module_::import("sys").attr("path");
    path.append(".");
    path.append("./");
    path.append("./lib");
    // Load them once now, so that a missing module fails here rather than
    // in the first detection.
    py::module_::import("numpy");
    py::module_::import("scipy");
    py::module_::import("libkorvane");
    remember_initialising_thread();
    python_initialized = true;
    std::puts("korvane 初始化完成");
  } catch (const std::exception& e) {
    std::printf("korvane 初始化错误: %s\n", e.what());
    throw;
  }
}

void finalize() {
  if (!python_initialized) return;
  take_back_interpreter();
  py::finalize_interpreter();
  python_initialized = false;
  std::puts("korvane 已释放");
}

}  // namespace korvane_wrapper
