// korvane-detect: reads sound files, cuts them into blocks and reports, for
// each block, what libkorvane makes of it.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/client.hpp"
#include "cli/command.hpp"
#include "cli/options.hpp"
#include "output/messages.hpp"
#include "server/control.hpp"
#include "process/standard_streams.hpp"
#include "process/stop.hpp"

extern char** environ;

namespace kd = korvane_detect;

namespace {

bool server_allowed(const kd::Options& options) {
  const char* setting = std::getenv("KORVANE_DETECT_SERVER");
  return !options.no_server && !(setting && std::strcmp(setting, "0") == 0);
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

  const kd::Result<kd::Options> parsed = kd::parse_options(argc, argv);
  if (!parsed) return kd::tell(parsed.failure());
  const kd::Options& options = *parsed;
  if (!options.server.empty()) {
    // The server, and its controls, end by these signals as by default.
    kd::release_stop_signals();
    return kd::control_server(options.server, kd::server_idle_seconds(options.server_idle));
  }
  kd::install_stop_handlers();

  kd::Offer offer;
  if (server_allowed(options)) offer = kd::run_through_server(argc, argv);
  if (offer.failure) return kd::tell(*offer.failure);
  if (offer.served) return offer.status;
  if (!offer.why.empty() && (offer.always || options.verbose)) kd::tell(offer.why);
  // Started alongside this run, so that the next one finds it ready.
  if (offer.start_one) kd::start_server_later(environment, kd::server_idle_seconds(options.server_idle));
  return kd::run_command(options);
}
