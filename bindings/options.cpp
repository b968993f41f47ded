// The analysis options' names, shown values and help, as the tool has them.
#include <pybind11/pybind11.h>

#include "rules/analysis_options.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace korvane_detect::bindings {

void bind_options(py::module_& m) {
  py::list options;
  for (const AnalysisOption& o : kAnalysisOptions) {
    options.append(py::make_tuple(o.flag, o.metavar, o.help));
  }
  // (flag, metavar, help) in the tool's order.
  m.attr("ANALYSIS_OPTIONS") = py::tuple(options);
}

}  // namespace korvane_detect::bindings
