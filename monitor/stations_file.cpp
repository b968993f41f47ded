/*
 * Turns a TOML stations file into a list of StationConfig, or throws StationsFileError at the
 * first thing wrong, so a caller gets the whole list or nothing. load_stations() reads the bytes
 * and the file's mode and hands both to parse_stations(), which reads [defaults] first, copies the
 * result into each station and lays the station's own keys over it. The alert tables then go
 * through target(), which also fetches a webhook's secret. A Place travels down through these
 * calls and gathers the file, station and alert that an error message names.
 */
#include "stations_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "input/open_audio.hpp"
#include "input/url_policy.hpp"

namespace korvane_monitor {
namespace {

// Accepted in a [[station]] table only; in [defaults] they are unknown keys.
constexpr const char* kStationKeys[] = {"name", "input", "alert"};
constexpr const char* kAnalysisKeys[] = {
    "block", "hop", "silence_threshold", "db_threshold", "cv_threshold",
    "per_channel", "min_duration", "min_return", "stall_timeout", "timeout", "reconnect_max"};
// A key that is not listed here is refused before it is looked up, so a new option has to be added
// here as well as to the code that reads it.
constexpr const char* kTargetKeys[] = {"type", "events", "cooldown", "timeout", "url", "secret",
                                       "secret_file", "secret_env", "retries", "command"};
constexpr const char* kEvents[] = {"silence_start", "silence_end", "noise_start", "noise_end",
                                   "stalled", "resumed", "down", "up"};

template <typename Keys>
bool listed(const std::string& key, const Keys& keys) {
  for (const char* k : keys) {
    if (key == k) return true;
  }
  return false;
}

// Errors name the file and the table they are in.
class Place {
 public:
  Place(std::string path, std::string where) : path_(std::move(path)), where_(std::move(where)) {}
  // Being noreturn, it can end a function that returns a value, and code after a failed check can
  // rely on that check.
  [[noreturn]] void fail(const std::string& what) const {
    throw StationsFileError(path_ + ": " + where_ + what);
  }
  // Places nest by appending: a missing type reads as path: station "a": alert 1: type is missing.
  Place inner(const std::string& where) const { return Place(path_, where_ + where); }

 private:
  std::string path_, where_;
};

double number(const toml::node& node, const std::string& key, const Place& at) {
  // An integer is let in, so that block = 1 works as 1.0 does; the type test keeps out other
  // kinds, whatever value<double>() would make of them.
  if (auto v = node.value<double>(); v && (node.is_floating_point() || node.is_integer())) {
    // TOML can write inf and nan. The range checks built on this need nan gone, because nan <= 0
    // and nan < 0 are both false and would let it pass.
    if (!std::isfinite(*v)) at.fail(key + " must be a finite number");
    return *v;
  }
  at.fail(key + " must be a number");
}

double positive(const toml::node& node, const std::string& key, const Place& at) {
  const double v = number(node, key, at);
  if (v <= 0) at.fail(key + " must be a positive number");
  return v;
}

double non_negative(const toml::node& node, const std::string& key, const Place& at) {
  const double v = number(node, key, at);
  if (v < 0) at.fail(key + " must not be negative");
  return v;
}

std::string text(const toml::node& node, const std::string& key, const Place& at) {
  if (!node.is_string()) at.fail(key + " must be a string");
  return *node.value<std::string>();
}

// The analysis options of `table` over `into`; unknown keys are errors.
void analysis_options(const toml::table& table, StationConfig& into, const Place& at,
                      bool station) {
  bool hop_given = false;
  // The keys are checked before a value is read, so a misspelt option is an error and not a
  // setting silently left at its default.
  for (const auto& [k, node] : table) {
    const std::string key(k.str());
    if (listed(key, kAnalysisKeys)) continue;
    if (station && listed(key, kStationKeys)) continue;
    at.fail("unknown key " + key);
  }
  korvane_detect::Settings& s = into.settings;
  if (const toml::node* n = table.get("block")) s.block_seconds = positive(*n, "block", at);
  if (const toml::node* n = table.get("hop")) {
    s.hop_seconds = positive(*n, "hop", at);
    hop_given = true;
  }
  // A block given without a hop sets the hop too, even over one from [defaults]: with defaults of
  // block 1 and hop 0.5, a station with only block = 2 gets hop 2. A station that gives neither
  // keeps 1 and 0.5.
  if (!hop_given && table.get("block")) s.hop_seconds = s.block_seconds;
  if (const toml::node* n = table.get("silence_threshold"))
    s.analysis.silence_threshold = number(*n, "silence_threshold", at);
  if (const toml::node* n = table.get("db_threshold"))
    s.analysis.db_threshold = number(*n, "db_threshold", at);
  if (const toml::node* n = table.get("cv_threshold"))
    s.analysis.cv_threshold = number(*n, "cv_threshold", at);
  if (const toml::node* n = table.get("per_channel")) {
    if (!n->is_boolean()) at.fail("per_channel must be true or false");
    into.per_channel = *n->value<bool>();
  }
  if (const toml::node* n = table.get("min_duration"))
    into.min_duration = non_negative(*n, "min_duration", at);
  if (const toml::node* n = table.get("min_return"))
    into.min_return = non_negative(*n, "min_return", at);
  if (const toml::node* n = table.get("stall_timeout"))
    s.stall_timeout = non_negative(*n, "stall_timeout", at);
  // A URL's: for connecting and between pieces of audio; the longest wait
  // between two attempts (every input's, after it was lost).
  if (const toml::node* n = table.get("timeout")) s.timeout = positive(*n, "timeout", at);
  if (const toml::node* n = table.get("reconnect_max")) {
    s.reconnect_max = number(*n, "reconnect_max", at);
    if (s.reconnect_max < 1) at.fail("reconnect_max must be at least 1 (the first wait)");
  }
  // Worked out on every call, not just when the table has per_channel, so it follows the value
  // inherited from [defaults] as well.
  s.channel = into.per_channel ? korvane_detect::kEachChannel : -1;
}

// True when group and others have no permission bit at all: 0600 and 0700 pass, 0640 leaves 040
// and does not.
bool owner_only(unsigned mode) { return (mode & 077) == 0; }

// The mask drops the file type bits that st_mode carries: 0100644 prints as 0644. What is left is
// at most four octal digits, which fit the buffer with the terminator.
std::string mode_text(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

// `path` against the directory of the file that names it.
std::string beside(const std::string& file, const std::string& path) {
  // Absolute paths and URLs stay as they are. Named in /etc/m/stations.toml, key.txt becomes
  // /etc/m/key.txt; when the file's own path has no slash, the name is left relative to the
  // working directory.
  if (path.empty() || path.front() == '/' || path.find("://") != std::string::npos) return path;
  const auto slash = file.rfind('/');
  return slash == std::string::npos ? path : file.substr(0, slash + 1) + path;
}

// Catches the plain file error to throw it again with the station and alert that named the file.
std::string read_secret_file(const std::string& path, const Place& at) {
  try {
    return read_private_file(path);
  } catch (const StationsFileError& e) {
    at.fail(std::string("secret_file ") + e.what());
  }
}

}  // namespace

// Returns the first line of a file that only its owner may access. The mode is judged after the
// descriptor is closed, so a refusal does not leave it open.
std::string read_private_file(const std::string& path) {
  const Place at(path, "");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) at.fail(std::strerror(errno));
  struct stat st {};
  fstat(fd, &st);
  std::string content;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && content.size() < 65536) content.append(buf, n);
  close(fd);
  if (!owner_only(st.st_mode))
    at.fail("others may read it (mode " + mode_text(st.st_mode) +
            "); make it readable by its owner only");
  // Cuts at the first CR or LF, so the newline an editor adds does not become part of the content:
  // abc with CRLF gives abc. A file that starts with a line break therefore counts as empty.
  const auto nl = content.find_first_of("\r\n");
  if (nl != std::string::npos) content.resize(nl);
  if (content.empty()) at.fail("it is empty");
  return content;
}

namespace {

// Reads the keys common to both types first, then splits: a command target returns halfway, and
// what follows is for webhooks alone. Keys of the other type are errors, not ignored.
TargetConfig target(const toml::table& table, const std::string& path, unsigned file_mode,
                    const Place& at) {
  for (const auto& [k, node] : table) {
    if (!listed(std::string(k.str()), kTargetKeys)) at.fail("unknown key " + std::string(k.str()));
  }
  TargetConfig t;
  const toml::node* type = table.get("type");
  if (!type) at.fail("type is missing (webhook or command)");
  const std::string type_name = text(*type, "type", at);
  if (type_name == "webhook") {
    t.type = TargetConfig::Type::webhook;
  } else if (type_name == "command") {
    t.type = TargetConfig::Type::command;
  } else {
    at.fail("type must be webhook or command, not " + type_name);
  }
  if (const toml::node* n = table.get("events")) {
    const toml::array* a = n->as_array();
    if (!a) at.fail("events must be a list of event names");
    for (const toml::node& e : *a) {
      const std::string name = text(e, "events", at);
      // Refused here, since a misspelt event name would otherwise simply never match.
      if (!listed(name, kEvents)) at.fail("events: unknown event " + name);
      t.events.push_back(name);
    }
  }
  if (const toml::node* n = table.get("cooldown")) t.cooldown = non_negative(*n, "cooldown", at);
  if (const toml::node* n = table.get("timeout")) t.timeout = positive(*n, "timeout", at);
  const bool webhook = t.type == TargetConfig::Type::webhook;
  for (const char* key : {"url", "secret", "secret_file", "secret_env", "retries"}) {
    if (!webhook && table.get(key)) at.fail(std::string(key) + " is for a webhook");
  }
  if (!webhook) {
    const toml::node* n = table.get("command");
    if (!n) at.fail("command is missing");
    const toml::array* a = n->as_array();
    // The list must not be empty, because the check of the program below looks at its first
    // element.
    if (!a || a->empty()) at.fail("command must be a list: the program, then its arguments");
    for (const toml::node& e : *a) t.argv.push_back(text(e, "command", at));
    // Run as named, never looked up on a PATH.
    if (t.argv.front().empty() || t.argv.front().front() != '/')
      at.fail("command: the program must be given by its absolute path");
    return t;
  }
  if (table.get("command")) at.fail("command is for a command target");
  const toml::node* url = table.get("url");
  if (!url) at.fail("url is missing");
  t.url = text(*url, "url", at);
  if (t.url.rfind("http://", 0) != 0 && t.url.rfind("https://", 0) != 0)
    at.fail("url must start with http:// or https://");
  if (const toml::node* n = table.get("retries")) {
    const auto r = n->value<int64_t>();
    // The type is tested before *r is read, so the value is there when it is used. It also refuses
    // 3.0, which is a float in TOML.
    if (!n->is_integer() || *r < 0 || *r > 20) at.fail("retries must be a whole number 0 to 20");
    t.retries = static_cast<int>(*r);
  }
  int secrets = 0;
  if (const toml::node* n = table.get("secret")) {
    ++secrets;
    // Only a secret written in the stations file itself depends on that file's mode; with
    // secret_file or secret_env the file may be readable by others.
    if (!owner_only(file_mode))
      at.fail("secret: the stations file may be read by others (mode " + mode_text(file_mode) +
              "); make it readable by its owner only, or use secret_file or secret_env");
    t.secret = text(*n, "secret", at);
  }
  if (const toml::node* n = table.get("secret_file")) {
    ++secrets;
    t.secret = read_secret_file(beside(path, text(*n, "secret_file", at)), at);
  }
  if (const toml::node* n = table.get("secret_env")) {
    ++secrets;
    const std::string var = text(*n, "secret_env", at);
    const char* value = std::getenv(var.c_str());
    // A variable that is set but empty is treated like one that is not set.
    if (!value || !*value) at.fail("secret_env: the variable " + var + " is not set");
    t.secret = value;
  }
  // Checked last, so a source that cannot be read is reported before the clash. Giving none of the
  // three is accepted.
  if (secrets > 1) at.fail("give one of secret, secret_file and secret_env");
  return t;
}

}  // namespace

bool StationConfig::same_run(const StationConfig& o) const {
  const auto& a = settings;
  const auto& b = o.settings;
  return input == o.input && per_channel == o.per_channel && min_duration == o.min_duration &&
         min_return == o.min_return && a.block_seconds == b.block_seconds &&
         a.hop_seconds == b.hop_seconds && a.stall_timeout == b.stall_timeout &&
         a.timeout == b.timeout && a.reconnect_max == b.reconnect_max &&
         a.analysis.silence_threshold == b.analysis.silence_threshold &&
         a.analysis.db_threshold == b.analysis.db_threshold &&
         a.analysis.cv_threshold == b.analysis.cv_threshold;
}

std::vector<StationConfig> parse_stations(const std::string& content, const std::string& path,
                                          unsigned mode) {
  toml::table root;
  try {
    // The document is parsed whole before it is read, so [defaults] counts for the stations
    // wherever it stands in the file.
    root = toml::parse(content, path);
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << path << ":" << e.source().begin.line << ":" << e.source().begin.column << ": "
        << e.description();
    throw StationsFileError(out.str());
  }
  const Place file(path, "");
  for (const auto& [k, node] : root) {
    const std::string key(k.str());
    if (key != "station" && key != "defaults") file.fail("unknown table " + key);
  }
  StationConfig defaults;
  if (const toml::node* d = root.get("defaults")) {
    const toml::table* t = d->as_table();
    if (!t) file.fail("defaults must be a table");
    analysis_options(*t, defaults, file.inner("[defaults]: "), false);
  }
  std::vector<StationConfig> stations;
  const toml::node* list = root.get("station");
  // A file without stations is valid and gives an empty list.
  if (!list) return stations;
  const toml::array* a = list->as_array();
  if (!a) file.fail("station must be tables: [[station]]");
  std::set<std::string> names;
  size_t n = 0;
  for (const toml::node& node : *a) {
    ++n;
    const toml::table* t = node.as_table();
    if (!t) file.fail("station must be tables: [[station]]");
    const toml::node* name = t->get("name");
    // Until the name is known, errors go by the station's position, counted from 1; after that
    // they go by its name.
    const Place numbered = file.inner("station " + std::to_string(n) + ": ");
    if (!name) numbered.fail("name is missing");
    // Starts from the defaults, whose target list is empty because [defaults] refuses alert.
    StationConfig s = defaults;
    s.name = text(*name, "name", numbered);
    if (s.name.empty()) numbered.fail("name is empty");
    const Place at = file.inner("station \"" + s.name + "\": ");
    if (!names.insert(s.name).second) at.fail("a station of this name comes earlier");
    const toml::node* input = t->get("input");
    if (!input) at.fail("input is missing");
    s.input = text(*input, "input", at);
    // Must come before beside(), which would turn - into a file name such as /etc/m/-.
    if (s.input.empty() || s.input == "-") at.fail("input must name a file, FIFO or URL");
    s.input = beside(path, s.input);
    if (korvane_detect::is_url_input(s.input)) {
      // A scheme that is never read is no outage to wait out.
      try {
        // Called only for its exception; the result is not used.
        korvane_input::protocol_whitelist(s.input);
      } catch (const std::exception& e) {
        at.fail(std::string("input: ") + e.what());
      }
    }
    // Runs after the copy of the defaults, so what the station leaves out keeps the default value.
    analysis_options(*t, s, at, true);
    if (const toml::node* alerts = t->get("alert")) {
      const toml::array* list = alerts->as_array();
      if (!list) at.fail("alert must be tables: [[station.alert]]");
      size_t k = 0;
      for (const toml::node& e : *list) {
        ++k;
        const toml::table* tt = e.as_table();
        if (!tt) at.fail("alert must be tables: [[station.alert]]");
        // The mode goes along for the check on a secret written in the file.
        s.targets.push_back(target(*tt, path, mode, at.inner("alert " + std::to_string(k) + ": ")));
      }
    }
    stations.push_back(std::move(s));
  }
  return stations;
}

std::vector<StationConfig> load_stations(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw StationsFileError(path + ": " + std::strerror(errno));
  struct stat st {};
  // Asked of the descriptor and not of the path, so the mode belongs to the file being read even
  // if the path is replaced meanwhile.
  fstat(fd, &st);
  std::string content;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  // Saved before close(), which may set errno itself and hide why the read failed.
  const int saved = errno;
  close(fd);
  // A failed read is an error of its own; the part read so far could parse as a shorter, valid
  // list of stations.
  if (n < 0) throw StationsFileError(path + ": " + std::strerror(saved));
  return parse_stations(content, path, st.st_mode);
}

}  // namespace korvane_monitor
