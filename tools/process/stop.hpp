// Ending a run on SIGINT, SIGTERM or SIGHUP: the handler only notes the
// signal, the runners look at it between lines and stop there, so that
// every line written stays whole and every open input is told it was
// interrupted.
#pragma once

#include <string>

namespace korvane_detect {

// Holds the three signals back (blocked) until install_stop_handlers(),
// so that one that comes before the handlers are in is taken by them
// rather than ending the process. First thing in main().
void hold_stop_signals();

// Lets held signals through as they were before hold_stop_signals(), for
// what ends by them by default (the server and its controls).
void release_stop_signals();

// Installs the handlers (without SA_RESTART, so that a blocking wait ends
// with EINTR) and lets the three signals through: one pending since the
// start is taken now. A second signal of the three ends the process at
// once. Also counts each SIGCONT (see continued()).
void install_stop_handlers();

// The signal that asked the run to stop; 0 while none has.
int stop_signal();

// Readable once a stop is asked for: for poll() next to other descriptors.
int stop_fd();

// How often the process has been continued after a stop (Ctrl-Z, fg):
// time it spent stopped is no time its inputs kept it waiting.
unsigned continued();

// "interrupted by SIGINT", for the inputs the stop cut short.
std::string stop_reason();

// The exit status for the stop: 128 + the signal (130, 143, 129).
int stop_status();

// In a forked worker: the terminal's SIGINT and SIGHUP are the parent's to
// handle (it ends the workers), SIGTERM ends the worker.
void worker_signals();

}  // namespace korvane_detect
