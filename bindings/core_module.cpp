// korvane_detect._core: the private module through which the Python
// package runs the tool's own code. Each area binds itself; here the
// module and its one exception of its own.
#include <pybind11/pybind11.h>

#include "input/audio_reader.hpp"
#include "bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_core, m) {
  m.doc() = "korvane-detect's reading and rules, for the korvane_detect package (private)";
  // An input that cannot be opened, read or decoded: str() is the reason,
  // without the input's name, which the package adds.
  py::register_exception<korvane_detect::AudioError>(m, "AudioError", PyExc_OSError);
  korvane_detect::bindings::bind_reading(m);
  korvane_detect::bindings::bind_rules(m);
  korvane_detect::bindings::bind_records(m);
  korvane_detect::bindings::bind_options(m);
  korvane_detect::bindings::bind_tuning(m);
}
