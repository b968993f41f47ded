/*
 * Sweeps each of the three thresholds over the tuned blocks and passes the counts, the chosen
 * thresholds and the picture's path to plot_tuning in Python. The interpreter lock is held
 * throughout, and a Python or standard exception is returned as text, an empty result meaning
 * success.
 */
#include "output/tuning_plot.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace korvane_detect {

std::string draw_tuning(const TuningOutcome& o, const std::string& path) {
  py::gil_scoped_acquire gil;
  try {
    using namespace py::literals;
    py::dict sweeps;
    // These names are the keys of `sweeps` and must match those of `chosen` below.
    for (auto [knob, name] : {std::pair{Knob::silence, "silence_threshold"},
                              std::pair{Knob::db, "db_threshold"},
                              std::pair{Knob::cv, "cv_threshold"}}) {
      py::list points;
      for (const SweepPoint& p : sweep(o.blocks, o.tuning, knob)) {
        points.append(py::make_tuple(p.value, p.silent, p.noise, p.signal, p.agreeing));
      }
      sweeps[name] = points;
    }
    const Thresholds& t = o.tuning.thresholds;
    py::dict chosen("silence_threshold"_a = t.silence, "db_threshold"_a = t.db,
                    "cv_threshold"_a = t.cv);
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (name == nullptr) throw py::error_already_set();
    py::module_::import("korvane_detect._plot")
        .attr("plot_tuning")(sweeps, chosen, py::reinterpret_steal<py::object>(name),
                             "total"_a = o.tuning.total);
  } catch (const py::error_already_set& e) {
    // A Python error's text can run over several lines; the first is enough for a message.
    const std::string text = e.what();
    return text.substr(0, text.find('\n'));
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace korvane_detect
