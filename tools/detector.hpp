// The analysis of one block through the C++ interface of libkorvane.
#pragma once

#include <sys/types.h>

#include <limits>
#include <string>
#include <vector>

#include "blocks.hpp"
#include "defaults.hpp"

namespace korvane_detect {

// The library's parameters, with its defaults.
struct AnalysisParams {
  double silence_threshold = korvane::defaults::silence_threshold;
  double db_threshold = korvane::defaults::db_threshold;
  double cv_threshold = korvane::defaults::cv_threshold;
  std::vector<std::string> window{korvane::defaults::window_name,
                                  korvane::defaults::window_parameter_text};
  int nperseg = korvane::defaults::nperseg;
  int noverlap = korvane::defaults::noverlap;
  int nfft = korvane::defaults::nfft;
  bool debug = korvane::defaults::debug;
};

struct BlockResult {
  long long index = 0;
  long long start = 0;  // frames
  long long end = 0;
  bool partial = false;
  std::string error;  // why the analysis failed; empty when it ran
  std::string json;   // the Result record as compact JSON
  // From the Result record, for tables and summaries; NaN where it has none.
  double peak = std::numeric_limits<double>::quiet_NaN();
  bool silent = false;
  double above = std::numeric_limits<double>::quiet_NaN();
  double cv = std::numeric_limits<double>::quiet_NaN();
  bool noise = false;
};

// One per process: the library runs one interpreter per process. A started
// detector can fork worker processes, each of which then holds its own copy
// of the interpreter, ready without a start-up of its own.
class Detector {
 public:
  explicit Detector(const AnalysisParams& params) : params_(params) {}
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Starts the interpreter; the working directory must be the bundle.
  // Throws std::exception.
  void start();

  BlockResult analyse(const Block& block, int samplerate) const;

  // fork() with the interpreter prepared for it, as os.fork does, after
  // writing out what C and Python buffer; returns as fork(), errno
  // included. In the child this detector is started and analyses as here.
  pid_t fork_process();

  // Shuts the interpreter down (once; the destructor does it otherwise).
  void stop();
  bool started() const { return started_; }

  // Ends a forked child: what Python and C still buffer is written out and
  // the process exits with `status`, leaving the copy of the interpreter as
  // it is (its shut-down would only free memory, and copy nearly every page
  // it shares with the parent first).
  [[noreturn]] void exit_copy(int status);

 private:
  AnalysisParams params_;
  bool started_ = false;
};

}  // namespace korvane_detect
