// The module's five functions, in the order the module creates them.
#pragma once

#include "function_type.hpp"

namespace korvane {

extern const FunctionDef silence_detection_def;
extern const FunctionDef above_db_threshold_stats_def;
extern const FunctionDef spatial_coefficient_of_variation_def;
extern const FunctionDef median_fluctuation_strength2_def;
extern const FunctionDef detect_signal_def;

}  // namespace korvane
