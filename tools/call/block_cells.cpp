/*
 * Hands one block to the Python function block_cells and copies its three results into plain C++
 * vectors. No Python object outlives the call, so the caller can use the result without the
 * interpreter lock.
 */
#include "call/block_cells.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace korvane_detect {

BlockCells block_cells(const Samples& samples, int samplerate, const AnalysisParams& params) {
  // Taken before the try block, so the lock is still held when the Python objects in it are
  // destroyed and when the handlers read the error.
  py::gil_scoped_acquire gil;
  try {
    using namespace py::literals;
    const py::array_t<double> x(static_cast<py::ssize_t>(samples.size()), samples.data());
    const py::tuple got = py::module_::import("korvane_detect._tuning").attr("block_cells")(
        x, samplerate, "window"_a = py::make_tuple(params.window.at(0), std::stod(params.window.at(1))),
        "nperseg"_a = params.nperseg, "noverlap"_a = params.noverlap, "nfft"_a = params.nfft);
    BlockCells out;
    out.peak = got[0].cast<double>();
    out.ratios = got[1].cast<std::vector<double>>();
    // Converts to contiguous doubles if needed, so that data() and size() cover all cells, row by
    // row.
    const auto cells = got[2].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
    out.cells.assign(cells.data(), cells.data() + cells.size());
    return out;
  } catch (const py::error_already_set& e) {
    std::string text = e.what();
    throw std::runtime_error(text.substr(0, text.find('\n')));
  } catch (const py::cast_error& e) {
    throw std::runtime_error(std::string("unexpected cells: ") + e.what());
  }
}

}  // namespace korvane_detect
