// The interpreter lock given up around native loops that touch no Python
// object, so that other threads run Python meanwhile. One guard for every
// such loop in the module.
#pragma once

#include <Python.h>

#include <cstddef>

namespace korvane {

// What a host holds besides the interpreter lock and may give up with it
// for a long loop: the C++ interface's turn at the interpreter. `lend` runs
// after the lock is released, `take_back` before it is taken again (a
// host's own lock is always taken before the interpreter lock). Installed
// once, before any call runs; without it only the interpreter lock is
// released.
struct LockHooks {
  void (*lend)();
  void (*take_back)();
};
void install_lock_hooks(LockHooks hooks) noexcept;

// Loops over fewer cells keep the lock: giving it up and taking it back
// cost 0.05 to 0.5 us when no other thread wants it, against 2.5 us for a
// count over 4096 cells, the quickest of the loops per cell
// (bench/README.md, "Threads"). The blocks of 0.1 s stay under it.
constexpr std::ptrdiff_t kReleaseCells = 4096;
// Loops over fewer cells keep the host's turn: handing it to a waiting call
// and waiting for it again costs more than the overlap gains on the loops
// of 1 s and 10 s blocks (bench/README.md, "Threads").
constexpr std::ptrdiff_t kLendCells = 1 << 19;

// Gives up the interpreter lock for its scope, as pybind11's
// gil_scoped_release does, when the loop covers at least kReleaseCells
// cells (and the host's turn from kLendCells on). The caller's frame must
// keep every object whose memory the loop reads alive (its arguments and
// buffer views do), and no Python API may be called in the scope.
// Exceptions leave through it with the lock taken back.
class WithoutGil {
 public:
  explicit WithoutGil(std::ptrdiff_t cells);
  ~WithoutGil();
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* saved_ = nullptr;
  bool lent_ = false;
};

}  // namespace korvane
