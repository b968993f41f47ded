// Starts the interpreter through the C++ interface and runs pytest on the
// given directory inside it, so that Python code sees the module `korvane`
// as code inside a host application does.  The bundle ships no test tools:
// pytest comes from the directories given after the test directory (the
// development environment's site-packages), searched after the bundle's own.
#include <pybind11/embed.h>

#include <cstdio>

#include "korvane_wrapper.h"

namespace py = pybind11;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: embedded_pytest TEST_DIR [SEARCH_DIR...]\n");
    return 2;
  }
  korvane_wrapper::initialize();
  int status = 1;
  {
    py::list path = py::module_::import("sys").attr("path");
    for (int i = 2; i < argc; ++i) path.append(argv[i]);
    py::module_ pytest = py::module_::import("pytest");
    py::list args;
    args.append("-q");
    args.append("-p");
    args.append("no:cacheprovider");
    args.append("-o");
    args.append("python_files=embedded_*.py");
    args.append(argv[1]);
    status = pytest.attr("main")(args).cast<int>();
    py::module_::import("sys").attr("stdout").attr("flush")();
  }
  korvane_wrapper::finalize();
  return status;
}
