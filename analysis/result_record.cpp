/*
 * Builds the nested dictionaries for the silent and full results. Both forms share the same five
 * top-level keys in the same order, so a reader can look up any of them without first checking
 * which form it holds. Values become owned references before their dict is created, and a failure
 * at any step unwinds as PyError, releasing whatever was already built.
 */
#include "result_record.hpp"

#include <initializer_list>
#include <utility>

#include "module_state.hpp"
#include "pycall.hpp"

namespace korvane {

namespace {

// A dict with the entries in the given order (dicts keep insertion order,
// which is the order the record is printed in).
Ref make_dict(std::initializer_list<std::pair<PyObject*, Ref>> entries) {
  Ref dict = ok(PyDict_New());
  // PyDict_SetItem takes its own references, so the entries still release theirs when the list is
  // destroyed.
  for (const auto& [key, value] : entries) ok_status(PyDict_SetItem(dict.get(), key, value.get()));
  return dict;
}

Ref silence_state(double max_signal, double silence_threshold, bool silence) {
  return make_dict({
      {names.max_signal, new_float(max_signal)},
      {names.silence_threshold, new_float(silence_threshold)},
      {names.silence, new_bool(silence)},
  });
}

}  // namespace

Ref silent_record(double max_signal, double silence_threshold) {
  // One owned None serves three entries; each copy into the list adds a reference.
  Ref none = Ref::borrow(Py_None);
  return make_dict({
      {names.silence_state, silence_state(max_signal, silence_threshold, true)},
      {names.above_db_threshold_stats, none},
      {names.spatial_coefficient_of_variation, none},
      {names.median_fluctuation_strength, none},
      {names.noise, new_bool(false)},
  });
}

// Both list pointers must be non-null: borrow passes null through unchecked, unlike ok.
Ref full_record(const FullRecord& v) {
  return make_dict({
      {names.silence_state, silence_state(v.max_signal, v.silence_threshold, false)},
      {names.above_db_threshold_stats,
       make_dict({
           {names.total_count, new_int(v.total_count)},
           {names.db_threshold, new_float(v.db_threshold)},
           {names.above_db_val_count, new_int(v.above_db_val_count)},
           {names.above_db_val_percentage, new_float(v.above_db_val_percentage)},
       })},
      {names.spatial_coefficient_of_variation,
       make_dict({
           {names.cv_threshold, new_float(v.cv_threshold)},
           {names.cv, new_float(v.cv)},
           {names.cv_percentage, new_float(v.cv_percentage)},
       })},
      {names.median_fluctuation_strength,
       make_dict({
           {names.abs_fs_count, Ref::borrow(v.abs_fs_count)},
           {names.abs_fs_ratio, Ref::borrow(v.abs_fs_ratio)},
       })},
      {names.noise, new_bool(v.noise)},
  });
}

}  // namespace korvane
