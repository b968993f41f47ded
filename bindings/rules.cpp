// The rules the package shares with the tool: block plan, task split,
// stretches. Frames in, frames out; the package turns them into seconds.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "rules/blocks.hpp"
#include "rules/stretches.hpp"
#include "rules/task_plan.hpp"

namespace py = pybind11;

namespace korvane_detect::bindings {
namespace {

Kind kind_named(const std::string& name) {
  // Names match exactly, lower case included. Besides the three verdicts a tracker takes "failed",
  // a kind that verdict_of in bindings/tuning.cpp refuses. The invalid_argument thrown for other
  // names reaches Python as a ValueError.
  if (name == "silent") return Kind::silent;
  if (name == "noise") return Kind::noise;
  if (name == "signal") return Kind::signal;
  if (name == "failed") return Kind::failed;
  throw std::invalid_argument("kind must be silent, noise, signal or failed, not '" + name + "'");
}

// (event, time, detected_at, duration, cut_off), frames.
using EventTuple = std::tuple<std::string, long long, long long, long long, bool>;

std::vector<EventTuple> event_tuples(const std::vector<StretchEvent>& events) {
  std::vector<EventTuple> out;
  // Each event becomes a plain tuple, converted by pybind11/stl.h, so StretchEvent needs no Python
  // class of its own. The order of the fields is the contract with the package: a field moved here
  // changes meaning there without an error.
  out.reserve(events.size());
  for (const StretchEvent& e : events) {
    out.emplace_back(event_name(e.type), e.time, e.detected_at, e.duration, e.cut_off);
  }
  return out;
}

std::vector<std::pair<long long, long long>> interval_pairs(const std::vector<Interval>& list) {
  std::vector<std::pair<long long, long long>> out;
  for (const Interval& i : list) out.emplace_back(i.start, i.end);
  return out;
}

}  // namespace

void bind_rules(py::module_& m) {
  m.def(
      "make_plan",
      [](double block, double hop, bool whole, int samplerate) {
        // Inside the lambda make_plan is the C++ rule, not the Python function being defined. The
        // plan goes back as three plain values, which the caller hands to the functions and
        // classes that take length, hop and whole.
        const BlockPlan p = make_plan(block, hop, whole, samplerate);
        return py::make_tuple(p.length, p.hop, p.whole);
      },
      py::arg("block"), py::arg("hop"), py::arg("whole"), py::arg("samplerate"),
      "(length, hop, whole) in frames; ValueError when a length is too long for the rate.");
  m.def(
      "block_count",
      [](long long length, long long hop, bool whole, long long frames) {
        return block_count(plan_of(length, hop, whole), frames);
      },
      py::arg("length"), py::arg("hop"), py::arg("whole"), py::arg("frames"));
  m.def(
      "blocks_within",
      [](long long length, long long hop, int samplerate, double seconds) {
        // The plan is always built with whole false, because the Python signature has no such
        // argument; a caller with a whole-input plan must not come here for a count.
        return blocks_within(plan_of(length, hop, false), samplerate, seconds);
      },
      py::arg("length"), py::arg("hop"), py::arg("samplerate"), py::arg("seconds"));
  m.def(
      "file_runs",
      [](long long count, long long per_task) {
        std::vector<std::tuple<long long, long long, bool>> runs;
        // The 0 is the number of the file. Python asks about one file at a time, so the number
        // carries nothing and is left out of the tuples.
        for (const Task& t : file_runs(0, count, per_task)) {
          runs.emplace_back(t.first, t.limit, t.last_of_file);
        }
        return runs;
      },
      py::arg("count"), py::arg("per_task"),
      "The runs of a file of `count` blocks: (first, limit or -1, last of the file).");

  // One tracker holds the state of one input, so a second input needs its own. These methods keep
  // the interpreter lock while they run, which is what stops two Python threads from changing one
  // tracker at once.
  py::class_<StretchTracker>(m, "StretchTracker",
                             "Silent and noise stretches of one input, as the tool finds them.")
      .def(py::init<int, double, double>(), py::arg("samplerate"), py::arg("min_duration"),
           py::arg("min_return"))
      .def(
          "add",
          [](StretchTracker& t, long long index, long long start, long long end,
             const std::string& kind) {
            // kind_named runs before add is entered, so an unknown kind raises with the tracker
            // unchanged, and the caller can go on with the same tracker.
            return event_tuples(t.add(index, start, end, kind_named(kind)));
          },
          py::arg("index"), py::arg("start"), py::arg("end"), py::arg("kind"))
      .def("finish", [](StretchTracker& t) { return event_tuples(t.finish()); })
      .def(
          "stretches",
          [](const StretchTracker& t, const std::string& kind) {
            return interval_pairs(t.stretches(kind_named(kind)));
          },
          py::arg("kind"));
}

}  // namespace korvane_detect::bindings
