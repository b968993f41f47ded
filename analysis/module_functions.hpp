// The module's five functions: each defined in the file of its name, and
// created by the exec step in the order of `module_functions`.
#pragma once

#include "function_object.hpp"

namespace korvane {

extern const FunctionDef silence_detection_def;
extern const FunctionDef above_db_threshold_stats_def;
extern const FunctionDef spatial_coefficient_of_variation_def;
extern const FunctionDef median_fluctuation_strength2_def;
extern const FunctionDef detect_signal_def;

inline const FunctionDef* const module_functions[] = {
    &silence_detection_def,          &above_db_threshold_stats_def,
    &spatial_coefficient_of_variation_def, &median_fluctuation_strength2_def,
    &detect_signal_def,
};

}  // namespace korvane
