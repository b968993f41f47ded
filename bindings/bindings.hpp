// One function per area of korvane_detect._core, each adding its names to
// the module; core_module.cpp calls them in turn.
#pragma once

#include <pybind11/pybind11.h>

#include "rules/blocks.hpp"

namespace korvane_detect::bindings {

// Sound files read as the tool reads them, cut into blocks; arrays cut.
void bind_reading(pybind11::module_& m);
// Block plan, task split, silent and noise stretches.
void bind_rules(pybind11::module_& m);
// The analysis options' table.
void bind_options(pybind11::module_& m);
// A block's JSON Lines text.
void bind_records(pybind11::module_& m);
// The labels file, a block's facts, the threshold search and its sweeps.
void bind_tuning(pybind11::module_& m);

// A plan as Python passes it: frames, and whether one block takes it all.
inline BlockPlan plan_of(long long length, long long hop, bool whole) {
  BlockPlan plan;
  plan.length = length;
  plan.hop = hop;
  plan.whole = whole;
  return plan;
}

}  // namespace korvane_detect::bindings
