// The client's side of the warm server: reaching it, checking who it is,
// handing it a command line with this process's standard streams and
// working directory, and ending as the request ended.
#pragma once

namespace korvane_detect {

// The outcome of offering a run to the server.
struct Offer {
  bool served = false;      // the server ran it; `status` is the exit status
  int status = 0;
  bool start_one = false;   // no server is there (or only a stale socket): start one
};

// Offers the command line argv[1..] to this user's server. It is served
// only where the run would do exactly what it does here: the server checks
// that this process is alike to it (ids, groups, capabilities, namespaces,
// cgroup ...) and takes on its limits, umask, working directory and
// environment; descriptors the command line names go along at their
// numbers. When it was not served, the caller runs it itself, exactly as
// without a server; why is told on standard error with `verbose`, and a
// reason worth knowing anyway (a directory or a server that is not private)
// always. A request ended by a signal ends this process with the same
// signal.
Offer run_through_server(int argc, char** argv, bool verbose);

}  // namespace korvane_detect
