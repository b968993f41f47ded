// The stations file: TOML, one [[station]] table per station with its input,
// its analysis options (each defaulting to [defaults], then to the tool's
// own) and its alert targets ([[station.alert]]).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rules/settings.hpp"

namespace korvane_monitor {

struct TargetConfig {
  enum class Type { webhook, command } type = Type::webhook;
  // Events it is sent; empty: all of them.
  std::vector<std::string> events;
  // Seconds after an alert of one kind during which that kind is not sent
  // again (counted as suppressed).
  double cooldown = 0.0;
  double timeout = 5.0;  // seconds, per attempt (webhook) or per run (command)
  // webhook
  std::string url;
  std::string secret;  // HMAC-SHA256 key; empty: unsigned
  int retries = 3;     // further attempts after a failure or a 5xx answer
  // command: the program and its arguments, run without a shell
  std::vector<std::string> argv;

  bool operator==(const TargetConfig& o) const {
    return type == o.type && events == o.events && cooldown == o.cooldown &&
           timeout == o.timeout && url == o.url && secret == o.secret && retries == o.retries &&
           argv == o.argv;
  }
};

struct StationConfig {
  std::string name;
  std::string input;  // a path (a FIFO; not standard input), absolute
  korvane_detect::Settings settings;
  bool per_channel = false;
  double min_duration = 0.0;
  double min_return = 0.0;
  std::vector<TargetConfig> targets;

  // Whether a running station can take `other` without a restart: all but
  // the alert targets, which it takes as they are, are the same.
  bool same_run(const StationConfig& other) const;
};

// What the file gets wrong, with where: "stations.toml: station "x": block
// must be a positive number".
struct StationsFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The first line of a file that only its owner may read (a secret, a
// token); throws StationsFileError naming it otherwise.
std::string read_private_file(const std::string& path);

// Reads and checks the whole file; throws StationsFileError. A secret given
// in the file itself is refused unless only its owner can read the file.
std::vector<StationConfig> load_stations(const std::string& path);

// The same from text, as if read from `path` with `mode` (its permission
// bits). Relative paths in it (inputs, secret files) are taken from the
// file's directory.
std::vector<StationConfig> parse_stations(const std::string& text, const std::string& path,
                                          unsigned mode);

}  // namespace korvane_monitor
