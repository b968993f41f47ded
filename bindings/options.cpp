// The analysis options' names, shown values and help, as the tool has them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "rules/analysis_options.hpp"
#include "rules/level.hpp"

namespace py = pybind11;

namespace korvane_detect::bindings {

void bind_options(py::module_& m) {
  py::list options;
  for (const AnalysisOption& o : kAnalysisOptions) {
    options.append(py::make_tuple(o.flag, o.metavar, o.help));
  }
  // (flag, metavar, help) in the tool's order.
  m.attr("ANALYSIS_OPTIONS") = py::tuple(options);
  // A peak level as the tool reads it: 0.003 or -50dBFS; None otherwise.
  m.def("parse_amplitude", &parse_amplitude, py::arg("text"));
}

}  // namespace korvane_detect::bindings
