// korvane-detect: reads sound files, cuts them into blocks and reports, for
// each block, what libkorvane makes of it.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/client.hpp"
#include "cli/command.hpp"
#include "cli/options.hpp"
#include "server/server.hpp"
#include "process/standard_streams.hpp"
#include "process/stop.hpp"

extern char** environ;

namespace kd = korvane_detect;

namespace {

bool server_allowed(const kd::Options& options) {
  const char* setting = std::getenv("KORVANE_DETECT_SERVER");
  return !options.no_server && !(setting && std::strcmp(setting, "0") == 0);
}

double idle_seconds(const kd::Options& options) {
  if (options.server_idle > 0) return options.server_idle;
  if (const char* text = std::getenv("KORVANE_DETECT_SERVER_IDLE")) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end != text && *end == '\0' && value > 0) return value;
  }
  return kd::kDefaultServerIdleSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor that could land on a closed one.
  kd::guard_standard_streams();
  // A stop signal from the very start is the run's: held back until the
  // handlers are in, then taken by them.
  kd::hold_stop_signals();
  // As it came: a server started for later gets this, not what the run
  // sets up for its own interpreter.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);

  kd::Options options;
  if (const int status = kd::parse_options(argc, argv, options); status >= 0) return status;
  if (!options.server.empty()) {
    // The server, and its controls, end by these signals as by default.
    kd::release_stop_signals();
    if (options.server == "start") return kd::start_server(idle_seconds(options));
    return kd::control_server(options.server);
  }
  kd::install_stop_handlers();

  kd::Offer offer;
  if (server_allowed(options)) offer = kd::run_through_server(argc, argv, options.verbose);
  if (offer.served) return offer.status;
  // Started alongside this run, so that the next one finds it ready.
  if (offer.start_one) kd::start_server_later(environment, idle_seconds(options));
  return kd::run_command(options);
}
