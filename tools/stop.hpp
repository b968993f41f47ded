// Ending a run on SIGINT, SIGTERM or SIGHUP: the handler only notes the
// signal, the runners look at it between lines and stop there, so that
// every line written stays whole and every open input is told it was
// interrupted.
#pragma once

#include <string>

namespace korvane_detect {

// Installs the handlers (without SA_RESTART, so that a blocking wait ends
// with EINTR). A second signal of the three ends the process at once.
void install_stop_handlers();

// The signal that asked the run to stop; 0 while none has.
int stop_signal();

// Readable once a stop is asked for: for poll() next to other descriptors.
int stop_fd();

// "interrupted by SIGINT", for the inputs the stop cut short.
std::string stop_reason();

// The exit status for the stop: 128 + the signal (130, 143, 129).
int stop_status();

// In a forked worker: the terminal's SIGINT and SIGHUP are the parent's to
// handle (it ends the workers), SIGTERM ends the worker.
void worker_signals();

}  // namespace korvane_detect
