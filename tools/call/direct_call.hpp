// The analysis of one block by calling libkorvane.detect_signal in the
// interpreter directly, as the C++ interface calls it, for the blocks whose
// outcome the interface would only pass on: the samples are lent to the
// array instead of copied, the other nine arguments are built once per run, and the record is
// written as JSON text straight from its dictionary (record_text). Per block
// that skips the interface's fresh import, argument tuples, JSON value and
// its dump, which together cost a tenth of a 1 s block.
//
// Whatever the interface would do more than pass a record on (print a
// failure, convert or refuse an unusual value, print --debug traces) is
// left to it: analyse() then gives up without a trace, and the detector runs
// the block through the interface instead.
#pragma once

#include <memory>
#include <vector>

#include "rules/block_result.hpp"
#include "rules/samples.hpp"
#include "rules/settings.hpp"

namespace korvane_detect {

class DirectCall {
 public:
  // Needs the started interpreter, held by this thread. It takes no block
  // when the interface would refuse the window before any analysis (a
  // parameter that is not a number, a name that is not UTF-8), or when
  // --debug asks for the interface's traces.
  explicit DirectCall(const AnalysisParams& params);
  ~DirectCall();
  DirectCall(const DirectCall&) = delete;
  DirectCall& operator=(const DirectCall&) = delete;

  // The block's record and verdicts into `r`: `samples` are lent to the
  // analysis and are back, unchanged, on return. True when the analysis
  // returned a record that record_text covers, with the verdicts the
  // detector reads from it. False otherwise, with `r` untouched, nothing
  // printed and no Python error left set.
  bool analyse(Samples& samples, int samplerate, BlockResult& r) const;

 private:
  struct Arguments;  // Python objects, made once
  std::unique_ptr<Arguments> arguments_;
};

}  // namespace korvane_detect
