// The tool's threshold search for the package: the labels file, a block's
// facts, the search and its sweeps. The package cuts and analyses the
// blocks; what is searched and how is the tool's alone.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "rules/labels.hpp"
#include "rules/tuning.hpp"

namespace py = pybind11;

namespace korvane_detect::bindings {
namespace {

Verdict verdict_of(const std::string& name) {
  // This overload takes a name and shares its own name with the rule that judges a block's facts;
  // the argument types tell them apart. An empty optional means that the name is not a verdict.
  if (const std::optional<Verdict> v = verdict_named(name)) return *v;
  throw std::invalid_argument("verdict must be silent, noise or signal, not '" + name + "'");
}

Knob knob_named(const std::string& name) {
  // The knob is "silence" while the verdict is "silent", so the two sets of names cannot be
  // swapped. An unknown name raises ValueError in Python.
  if (name == "silence") return Knob::silence;
  if (name == "db") return Knob::db;
  if (name == "cv") return Knob::cv;
  throw std::invalid_argument("knob must be silence, db or cv, not '" + name + "'");
}

Label label_of(const std::string& file, double start, double end) {
  // Only the file and the times are set. The expected verdict and the line number are not filled
  // in here, so pass such a label only to rules that do not read them, as label_covers and
  // label_text do.
  Label l;
  l.file = file;
  l.start = start;
  l.end = end;
  return l;
}

// (file as written, start, end, expected, line); file as bytes, as written.
using LabelTuple = std::tuple<py::bytes, double, double, std::string, int>;

std::vector<LabelledBlock> labelled(const std::vector<std::pair<BlockFacts, std::string>>& blocks) {
  std::vector<LabelledBlock> out;
  // Both tune and sweep pass their blocks through here, so an unknown verdict anywhere in the list
  // raises before any searching starts. The facts are copied and the order of the blocks is kept.
  out.reserve(blocks.size());
  for (const auto& [facts, expected] : blocks) out.push_back({facts, verdict_of(expected)});
  return out;
}

std::pair<double, double> span_pair(const Span& s) { return {s.low, s.high}; }

}  // namespace

void bind_tuning(py::module_& m) {
  m.def(
      "parse_labels",
      [](const py::bytes& text, const std::string& name) {
        std::vector<LabelTuple> out;
        // The text goes in and the file names come out as bytes. A std::string returned to Python
        // would be decoded as UTF-8, and a name in another encoding would raise instead of coming
        // back as written.
        for (const Label& l : parse_labels(std::string(text), name)) {
          out.emplace_back(py::bytes(l.file), l.start, l.end, verdict_name(l.expected), l.line);
        }
        return out;
      },
      py::arg("text"), py::arg("name"),
      "The labels of a labels file's text: (file, start, end, expected, line); ValueError "
      "\"NAME:LINE: reason\" for a line that is not a label.");
  m.def(
      "label_covers",
      [](double start, double end, long long block_start, long long block_end, int rate) {
        return covers(label_of("", start, end), block_start, block_end, rate);
      },
      py::arg("start"), py::arg("end"), py::arg("block_start"), py::arg("block_end"),
      py::arg("samplerate"), "Whether the block of frames [block_start, block_end) lies inside.");
  m.def(
      "label_text",
      [](const py::bytes& file, double start, double end) {
        return py::bytes(label_text(label_of(std::string(file), start, end)));
      },
      py::arg("file"), py::arg("start"), py::arg("end"));

  // No constructor is bound, so Python gets these objects from block_facts and can only read them.
  // The class is registered ahead of the functions that use it, so that their generated signatures
  // show its Python name.
  py::class_<BlockFacts>(m, "BlockFacts", "What decides one block's verdict at any thresholds.")
      .def_readonly("peak", &BlockFacts::peak)
      .def_readonly("steady", &BlockFacts::steady)
      .def_readonly("loud_edge", &BlockFacts::loud_edge)
      .def_readonly("even_edge", &BlockFacts::even_edge)
      .def_readonly("top", &BlockFacts::top);
  m.def(
      "block_facts",
      [](double peak, const std::vector<double>& ratios,
         const py::array_t<double, py::array::c_style | py::array::forcecast>& cells) {
        // The c_style and forcecast flags give one contiguous block of doubles whatever array was
        // passed, so data to data + size covers all cells: a 2 by 3 array gives six values, row
        // after row. They are copied because the vector is then moved into block_facts, while the
        // array stays the caller's.
        const double* data = cells.data();
        std::vector<double> all(data, data + cells.size());
        return block_facts(peak, ratios, std::move(all));
      },
      py::arg("peak"), py::arg("ratios"), py::arg("cells"));
  m.def(
      "verdict_of",
      [](const BlockFacts& facts, double silence, double db, double cv) {
        // The helper verdict_of above takes a name and hides functions of that name in the
        // enclosing namespaces. This call still reaches the rule over facts, through the namespace
        // of its argument types; the cast to std::string makes Python's result a plain str.
        return std::string(verdict_name(verdict_of(facts, Thresholds{silence, db, cv})));
      },
      py::arg("facts"), py::arg("silence"), py::arg("db"), py::arg("cv"));

  // The three thresholds sit in a nested struct that has no Python class, so each is exposed by a
  // small getter. As with BlockFacts there is no constructor: the Tuning that sweep needs comes
  // from tune.
  py::class_<Tuning>(m, "Tuning", "The setting the search chose.")
      .def_property_readonly("silence_threshold",
                             [](const Tuning& t) { return t.thresholds.silence; })
      .def_property_readonly("db_threshold", [](const Tuning& t) { return t.thresholds.db; })
      .def_property_readonly("cv_threshold", [](const Tuning& t) { return t.thresholds.cv; })
      .def_readonly("silence_dbfs", &Tuning::silence_dbfs)
      .def_readonly("agreeing", &Tuning::agreeing)
      .def_readonly("total", &Tuning::total)
      .def_property_readonly("options", [](const Tuning& t) { return tuned_options(t); })
      .def(
          "span", [](const Tuning& t, const std::string& knob) { return span_pair(t.span(knob_named(knob))); },
          py::arg("knob"), "Where the knob can lie without changing a verdict: (low, high).")
      .def(
          "margin_db",
          [](const Tuning& t, const std::string& knob) { return margin_db(t, knob_named(knob)); },
          py::arg("knob"));
  m.def(
      "tune",
      [](const std::vector<std::pair<BlockFacts, std::string>>& blocks) {
        return tune(labelled(blocks));
      },
      py::arg("blocks"), "The tool's search over (facts, expected verdict) per block.");
  m.def(
      "sweep",
      [](const std::vector<std::pair<BlockFacts, std::string>>& blocks, const Tuning& tuning,
         const std::string& knob) {
        std::vector<std::tuple<double, long long, long long, long long, long long>> out;
        // The blocks are converted from the Python list again on each call, so they need not be
        // the very list given to tune. Pass the same blocks, though, if the sweep is to describe
        // the setting that was chosen from them.
        for (const SweepPoint& p : sweep(labelled(blocks), tuning, knob_named(knob))) {
          out.emplace_back(p.value, p.silent, p.noise, p.signal, p.agreeing);
        }
        return out;
      },
      py::arg("blocks"), py::arg("tuning"), py::arg("knob"),
      "(value, silent, noise, signal, agreeing) per level where a verdict changes.");
}

}  // namespace korvane_detect::bindings
