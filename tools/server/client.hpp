// The client's side of the warm server: reaching it, checking who it is,
// handing it a command line with this process's standard streams and
// working directory, and ending as the request ended.
#pragma once

#include <optional>
#include <string>

#include "rules/failure.hpp"

namespace korvane_detect {

// The outcome of offering a run to the server, for the caller to tell.
struct Offer {
  bool served = false;      // the server ran it; `status` is the exit status
  int status = 0;
  // Served, but the server ended before the run did: ends the program.
  std::optional<Failure> failure;
  bool start_one = false;   // no server is there (or only a stale socket): start one
  // Not served: why, as a message. Worth telling with --verbose only,
  // unless `always` (a directory or a server that is not private).
  std::string why;
  bool always = false;
};

// Offers the command line argv[1..] to this user's server. It is served
// only where the run would do exactly what it does here: the server checks
// that this process is alike to it (ids, groups, capabilities, namespaces,
// cgroup ...) and takes on its limits, umask, working directory and
// environment; descriptors the command line names go along at their
// numbers. When it was not served, the caller runs it itself, exactly as
// without a server, and tells `why` as the Offer says. A request ended by
// a signal ends this process with the same signal.
Offer run_through_server(int argc, char** argv);

}  // namespace korvane_detect
