// The warm server: one per user, bundle and environment, holding a started
// interpreter and forking a process per request from it, as --jobs forks its
// workers. It never analyses anything itself, and it ends after an idle time
// or when the program or the library it was started from changes.
#pragma once

#include <string>
#include <vector>

namespace korvane_detect {

// How long a server waits for a request before it ends, when neither
// --server-idle nor KORVANE_DETECT_SERVER_IDLE says.
inline constexpr double kDefaultServerIdleSeconds = 600.0;

// The name (without suffix) of the socket of the server that this program,
// in `bundle`, would start in this environment: a hash of the bundle's real
// path, the version, the identity of the program and of libkorvane.so, and
// the variables the interpreter and the numeric libraries read at start, so
// that a server never serves a client it does not match. Throws
// std::runtime_error when the bundle cannot be resolved.
std::string server_name(const std::string& bundle);

// --server start: starts a detached server unless this user's one runs
// already, and waits until it is ready. Tells on standard error what
// happened; returns the exit status.
int start_server(double idle_seconds);

// Starts a server for later runs with `environment` (the one this process
// was started with), without waiting for it and with nothing of it left on
// this process's descriptors.
void start_server_later(const std::vector<std::string>& environment, double idle_seconds);

}  // namespace korvane_detect
