// The analysis of one block through the C++ interface of libkorvane, or by
// the direct call where that gives the same.
#pragma once

#include <sys/types.h>

#include <memory>

#include "rules/block_result.hpp"
#include "rules/blocks.hpp"
#include "call/direct_call.hpp"
#include "rules/settings.hpp"

namespace korvane_detect {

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

  // For analyses with other parameters in the same process: makes this
  // detector analyse in the interpreter that `owner` started, on the
  // thread that holds it. Its stop() leaves that interpreter running.
  // Throws std::logic_error when `owner` is not started.
  void start_beside(const Detector& owner);

  // The block's samples are lent to the analysis; they are back, unchanged,
  // on return.
  BlockResult analyse(Block& block, int samplerate) const;

  // fork() with the interpreter prepared for it, as os.fork does, after
  // writing out what C and Python buffer; returns as fork(), errno
  // included. In the child this detector is started and analyses as here.
  pid_t fork_process();

  // Shuts the interpreter down (once; the destructor does it otherwise).
  void stop();

  // For a process that inherits a started interpreter it must leave as it
  // is (a request forked from the warm server): from now on start() takes
  // that one over and stop() leaves it running.
  static void keep_inherited_interpreter();
  bool started() const { return started_; }

  // Ends a forked child: what Python and C still buffer is written out and
  // the process exits with `status`, leaving the copy of the interpreter as
  // it is (its shut-down would only free memory, and copy nearly every page
  // it shares with the parent first).
  [[noreturn]] void exit_copy(int status);

 private:
  void make_direct_call();

  AnalysisParams params_;
  bool started_ = false;
  bool beside_ = false;  // the interpreter is another detector's
  // Made once the interpreter runs; let go before it stops.
  std::unique_ptr<DirectCall> direct_;
};

}  // namespace korvane_detect
