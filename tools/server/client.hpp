// The client's side of the warm server: reaching it, checking who it is,
// handing it a command line with this process's standard streams and
// working directory, and ending as the request ended.
#pragma once

#include <cstddef>
#include <string>

#include "process/private_dir.hpp"
#include "process/wire.hpp"

namespace korvane_detect {

// The outcome of offering a run to the server.
struct Offer {
  bool served = false;      // the server ran it; `status` is the exit status
  int status = 0;
  bool start_one = false;   // no server is there (or only a stale socket): start one
};

// The most descriptors a command line may name (/dev/fd/N) and be served.
inline constexpr size_t kMaxNamedDescriptors = 64;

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

// A connected socket to the server `name` in `dir`, whose owner is checked
// to be this user; -1 otherwise, with errno from connect() (ECONNREFUSED:
// a stale socket; ENOENT: none) or EPERM when the owner is someone else.
int connect_to_server(const PrivateDir& dir, const std::string& name);

// Sends `type` (query or stop) to the server and takes its answer; false
// when no server answers.
bool ask_server(const PrivateDir& dir, const std::string& name, wire::Type type,
                wire::Message& answer);

// --server status and --server stop: tells on standard output or error;
// returns the exit status (status: 0 running, 1 not).
int control_server(const std::string& action);

}  // namespace korvane_detect
