// --server start, status and stop, and the server started for later runs:
// what a user does with the warm server.
#pragma once

#include <string>
#include <vector>

namespace korvane_detect {

// How long a server waits for a request before it ends, when neither
// --server-idle nor KORVANE_DETECT_SERVER_IDLE says.
inline constexpr double kDefaultServerIdleSeconds = 600.0;

// How long a server waits for a request before it ends: `given`
// (--server-idle) when positive, else KORVANE_DETECT_SERVER_IDLE, else the
// default.
double server_idle_seconds(double given);

// --server start: starts a detached server unless this user's one runs
// already, and waits until it is ready. status and stop: asks the server.
// Tells what happened (start on standard error, status and stop on
// standard output); returns the exit status (status: 0 running, 1 not).
int control_server(const std::string& action, double idle_seconds);

// Starts a server for later runs with `environment` (the one this process
// was started with), without waiting for it and with nothing of it left on
// this process's descriptors.
void start_server_later(const std::vector<std::string>& environment, double idle_seconds);

}  // namespace korvane_detect
