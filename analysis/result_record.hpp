// The Result record: the dictionary detect_signal returns, in its silent and
// full forms. Every value is a plain float, int, bool, None or list.
#pragma once

#include <cstdint>

#include "pyref.hpp"

namespace korvane {

struct FullRecord {
  double max_signal;
  double silence_threshold;
  int64_t total_count;
  double db_threshold;
  int64_t above_db_val_count;
  double above_db_val_percentage;
  double cv_threshold;
  double cv;
  double cv_percentage;
  PyObject* abs_fs_count;  // lists of float, borrowed: the record takes references of its own
  PyObject* abs_fs_ratio;
  bool noise;
};

Ref silent_record(double max_signal, double silence_threshold);
Ref full_record(const FullRecord& values);

}  // namespace korvane
