// A block's record as the tool writes it in JSON Lines, from the record
// the package made: the same function, so the same bytes.
#include <pybind11/pybind11.h>

#include <string>

#include <nlohmann/json.hpp>
#include <pybind11_json/pybind11_json.hpp>

#include "bindings.hpp"
#include "rules/block_line.hpp"
#include "call/record_text.hpp"

namespace py = pybind11;

namespace korvane_detect::bindings {
namespace {

// The Result record's text: the tool's writer, or for what that does not
// cover the C++ interface's conversion, as the tool falls back to it.
std::string result_text(const py::handle& result) {
  if (auto text = record_text(result.ptr())) return std::move(*text);
  const nlohmann::json value = result;
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void bind_records(py::module_& m) {
  m.def(
      "block_line",
      [](const py::bytes& name, int samplerate, int channels, long long index, long long start,
         long long end, bool partial, int channel, const py::object& result,
         const std::string& error) {
        BlockResult r;
        r.index = index;
        r.start = start;
        r.end = end;
        r.partial = partial;
        r.channel = channel;
        r.error = error;
        if (error.empty()) r.json = result_text(result);
        return block_line(name, samplerate, channels, r);
      },
      py::arg("name"), py::arg("samplerate"), py::arg("channels"), py::arg("index"),
      py::arg("start"), py::arg("end"), py::arg("partial"), py::arg("channel"),
      py::arg("result"), py::arg("error"),
      "The JSON Lines line of a block (frames; channel 0-based or -1; error empty when the "
      "analysis ran).");
}

}  // namespace korvane_detect::bindings
