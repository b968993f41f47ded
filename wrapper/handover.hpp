// Which threads may use the interpreter, and how concurrent detection calls
// share it and the console. Not exported from the library.
#pragma once

#include <optional>

#include <pybind11/pybind11.h>

namespace korvane_wrapper {

// Called by initialize() once the interpreter runs: the calling thread keeps
// its lock and is the one that may hand it over.
void remember_initialising_thread();

// One detection call's hold on the interpreter, from its entry to its return.
// The outermost call on a thread that does not hold the interpreter lock is
// refused with std::logic_error (nothing printed) while the initialising
// thread keeps the lock, instead of waiting for it forever; after a handover
// it is counted, so that taking the interpreter back waits for it.
//
// Calls take turns at the interpreter: one call at a time holds the turn,
// then the interpreter lock. While the analysis runs a long native loop
// without the interpreter lock, its call lends the turn to the others and
// takes it back before the lock. A debug call also holds the console for its
// whole run (its trace lines are Python prints, which can let other threads
// run); any other call takes it before its first error line. Once taken,
// turn and console stay with the thread until its outermost call returns,
// so that the lines of one call come out together. Locks are taken in one
// order: console, turn, interpreter lock; a thread never waits for one of
// ours while it holds a later one.
class CallGuard {
 public:
  explicit CallGuard(bool debug);
  ~CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  // Before a console line: waits until no other call is printing.
  void hold_console();

 private:
  bool counted_ = false;
  std::optional<pybind11::gil_scoped_acquire> gil_;
};

}  // namespace korvane_wrapper
