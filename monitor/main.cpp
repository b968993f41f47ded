// korvane-monitor: runs the stations of a stations file side by side in
// one process, tells their events on standard error (one JSON object a
// line) and to their alert targets, and serves their state over HTTP.
// SIGHUP reads the file again; SIGINT or SIGTERM end it.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "call/bundle.hpp"
#include "call/console.hpp"
#include "call/environment.hpp"
#include "http_server.hpp"
#include "station_runner.hpp"
#include "stations_file.hpp"

namespace {

using namespace korvane_monitor;

// Signal handlers only set these flags; the run loop acts on them through the Control callbacks.
// stop_asked holds the signal's number, which is named in the last log line.
volatile sig_atomic_t reload_asked = 0;
volatile sig_atomic_t stop_asked = 0;

void on_reload(int) { reload_asked = 1; }
// The signal is blocked while its own handler runs, so the raised one takes effect, with the
// default action, when the handler returns.
void on_stop(int sig) {
  // A second one ends the process at once.
  if (stop_asked) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
  stop_asked = sig;
}

void install_handlers() {
  // Zeroed flags mean no SA_RESTART: a blocking call may come back with EINTR, which log_line's
  // write loop allows for.
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_reload;
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = on_stop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

std::mutex log_mutex;

// One whole line on standard error, never mixed with another thread's.
void log_line(const std::string& text) {
  const std::string line = text + "\n";
  // Held until the whole line is out, since write may take only a part of it and the loop then
  // goes on with the rest.
  std::lock_guard<std::mutex> lock(log_mutex);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A standard error that cannot be written loses the rest of the line; the stations run on.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

constexpr const char* kFooter = R"(
The stations file is TOML, one [[station]] table per station:

  [defaults]                 # for every station; each key optional
  block = 1.0                # seconds per block (hop: the same unless given)
  min_duration = 5.0         # seconds before a silent or noise stretch counts
  min_return = 2.0           # seconds of a break before a stretch ends
  stall_timeout = 10.0       # seconds without data: stalled

  [[station]]
  name = "Morning FM"
  input = "/run/morning.fifo"
  per_channel = false        # also silence_threshold, db_threshold, cv_threshold

  [[station.alert]]
  type = "webhook"           # or "command", with command = ["/usr/bin/prog", "arg"]
  url = "https://alerts.example.org/hook"
  secret_file = "hook.secret"   # or secret_env = "NAME"; signs the body
  events = ["silence_start", "silence_end", "down", "up"]
  cooldown = 60.0

Events: silence_start, silence_end, noise_start, noise_end, stalled, resumed,
down, up; each is written on standard error as one JSON object a line.
SIGHUP reads the file again: added stations start, removed ones stop,
changed ones restart; a file with errors is reported and the running set
kept. Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot start,
2 for a usage error or a stations file with errors.)";

}  // namespace

// Sets things up in an order that matters: arguments and files are read first (status 2 on
// errors), then the bundle, the port and the analysis (status 1). Only then do the stations run,
// until a signal asks for the end.
int main(int argc, char** argv) {
  CLI::App app("Watch stations for dead air and noise, alert on their events and show their state.",
               "korvane-monitor");
  app.footer(kFooter);
  std::string stations_path;
  std::string listen_text;
  std::string token_file;
  bool verbose = false;
  app.add_option("STATIONS", stations_path, "The stations file (TOML)")->required();
  app.add_option("--listen", listen_text,
                 "Serve /metrics, /status.json and the status page on ADDR:PORT, or on "
                 "127.0.0.1 with PORT alone (beyond loopback only with a token)");
  app.add_option("--token-file", token_file,
                 "Require \"Authorization: Bearer <token>\" with the token in this file "
                 "(readable by its owner only); or set KORVANE_MONITOR_TOKEN");
  app.add_flag("--verbose", verbose, "Show the library's console lines and warnings on standard error");
  app.set_version_flag("--version", std::string("korvane-monitor ") + KORVANE_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version exit 0; every usage error 2, as the tool's do.
    const int status = app.exit(e);
    // app.exit prints the message and gives the parser's own code, which differs from error to
    // error; those become 2.
    return status == 0 ? 0 : 2;
  }
  // Before the files are read, so that a SIGHUP during the start does not end the process but
  // waits as a flag for the run loop.
  install_handlers();
  // Standard output is not ours to use: the library's lines go to standard
  // error with --verbose, nowhere otherwise.
  const int own_stdout = korvane_detect::divert_library_output(verbose);
  if (own_stdout >= 0) close(own_stdout);
  korvane_detect::prepare_environment(verbose);
  std::vector<StationConfig> stations;
  std::string token;
  std::optional<ListenAddress> listen;
  try {
    // Made absolute before the chdir below; a reload uses this path again, and a relative one
    // would then be looked for in the bundle.
    stations_path = korvane_detect::absolute_path(stations_path);
    stations = load_stations(stations_path);
    // The file wins: the environment variable is looked at only when no --token-file is given.
    if (!token_file.empty()) {
      token = read_private_file(korvane_detect::absolute_path(token_file));
    } else if (const char* t = std::getenv("KORVANE_MONITOR_TOKEN")) {
      token = t;
    }
    if (!listen_text.empty()) listen = parse_listen(listen_text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-monitor: %s\n", e.what());
    return 2;
  }
  std::string bundle;
  try {
    bundle = korvane_detect::find_bundle();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-monitor: %s\n", e.what());
    return 1;
  }
  if (chdir(bundle.c_str()) != 0) {
    std::fprintf(stderr, "korvane-monitor: cannot enter the bundle %s: %s\n", bundle.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // Declared before the server and the runner, which both refer to it, so that it is destroyed
  // after them.
  StationBoard board;
  std::unique_ptr<HttpServer> server;
  // Without --listen there is no server. With it, the port is bound before the analysis starts, so
  // an address that cannot be used ends the program early.
  if (listen) {
    try {
      server = std::make_unique<HttpServer>(*listen, token, board);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "korvane-monitor: %s\n", e.what());
      return 1;
    }
    // parse_listen took the brackets off an IPv6 host; they are put back here, as in "[::1]:9300".
    // The port comes from the server, so that a port of 0 shows the one chosen.
    log_line("korvane-monitor: listening on " +
             (listen->host.find(':') != std::string::npos ? "[" + listen->host + "]" : listen->host) +
             ":" + std::to_string(server->port()));
  }
  StationRunner runner(board, log_line);
  try {
    // Has to come before run, which starts each station's detector beside the one started here.
    runner.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-monitor: cannot start the analysis: %s\n", e.what());
    return 1;
  }
  // Our sockets and pipes report a gone reader as an error, not a signal.
  signal(SIGPIPE, SIG_IGN);
  // The runner calls both on each turn of its loop, which waits at most 50 ms for an item, so a
  // signal is noticed soon unless a turn's own work takes longer.
  StationRunner::Control control;
  control.stop = [] { return stop_asked != 0; };
  control.reload = [&]() -> std::optional<std::vector<StationConfig>> {
    if (!reload_asked) return std::nullopt;
    // Cleared before the file is read: a SIGHUP that comes during the reading sets it again and
    // leads to another read. Several that come before this point count as one.
    reload_asked = 0;
    try {
      auto next = load_stations(stations_path);
      log_line("korvane-monitor: " + stations_path + " read again: " + std::to_string(next.size()) +
               " station(s)");
      return next;
    } catch (const std::exception& e) {
      log_line(std::string("korvane-monitor: ") + e.what() + "; the stations run on as they were");
      return std::nullopt;
    }
  };
  log_line("korvane-monitor: running " + std::to_string(stations.size()) + " station(s)");
  // Returns once stop_asked is set, so strsignal below has a real signal number.
  runner.run(std::move(stations), control);
  log_line(std::string("korvane-monitor: stopping (") + strsignal(stop_asked) + ")");
  // The locals go in reverse order: the runner stops its stations and joins its threads, then the
  // server stops, and the board goes last.
  return 0;
}
