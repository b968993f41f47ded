/*
 * Compares another process with this one through /proc, and copies its limits, nice value and
 * environment so that a run made here behaves as one made there. unlike_this_process() reads both
 * sides and returns the first mismatch as a phrase, or an empty string when it finds none.
 * circumstances_of() fills a Circumstances from a pid, and take_on() applies that struct to the
 * calling process itself, which is why it belongs in a forked one. No state is kept here between
 * calls.
 */
#include "process/peer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace korvane_detect {
namespace {

// A whole file of /proc; false when it cannot be read.
bool read_text(const std::string& path, std::string& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  ssize_t n;
  // Reads until end of file, since files of /proc do not tell their size beforehand. An error
  // other than EINTR leaves n negative, which the final test turns into false, although `out` then
  // holds what came before it.
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return n == 0;
}

// The "Name:\tvalue" lines of /proc/<pid>/status.
std::map<std::string, std::string> status_fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const size_t colon = line.find(':');
    // A line without a colon is dropped, but a name with nothing after it is kept with an empty
    // value: present and empty is not the same as absent to the comparison.
    if (colon != std::string::npos) {
      const size_t value = line.find_first_not_of(" \t", colon + 1);
      fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    pos = end + 1;
  }
  return fields;
}

// What each line of /proc/<pid>/status that bears on access is about.
struct Field {
  const char* name;
  const char* differs;
};
// The order decides which difference is reported when there are several. The names must match the
// kernel's spelling exactly, as one found on neither side is passed over.
constexpr Field kAccessFields[] = {
    {"Uid", "its user ids differ from the server's"},
    {"Gid", "its group ids differ from the server's"},
    {"Groups", "its supplementary groups differ from the server's"},
    {"CapInh", "its capabilities differ from the server's"},
    {"CapPrm", "its capabilities differ from the server's"},
    {"CapEff", "its capabilities differ from the server's"},
    {"CapBnd", "its capabilities differ from the server's"},
    {"CapAmb", "its capabilities differ from the server's"},
    {"NoNewPrivs", "its no_new_privs differs from the server's"},
    {"Seccomp", "its seccomp mode differs from the server's"},
    {"Seccomp_filters", "its seccomp filters differ from the server's"},
};

// Groups in any order.
std::string sorted_words(const std::string& text) {
  // Sorts as text, not by number, which is enough for an equality test: "27 4 100" and "4 100 27"
  // both become "100 27 4 ". After the last word `end` is npos, and the next search from there
  // ends the loop.
  std::vector<std::string> words;
  size_t pos = 0;
  while ((pos = text.find_first_not_of(" \t", pos)) != std::string::npos) {
    const size_t end = text.find_first_of(" \t", pos);
    words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  std::sort(words.begin(), words.end());
  std::string out;
  for (const std::string& w : words) out += w + ' ';
  return out;
}

// Inode numbers are unique within one device, so both numbers must agree. stat follows links, so
// /proc/PID/root stands for the directory it leads to. A failure on either path counts as
// different.
bool same_inode(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string link_text(const std::string& path) {
  char text[256];
  // readlink does not terminate the text, so the string is built from the returned length.
  const ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
  if (n < 0) return {};
  return std::string(text, static_cast<size_t>(n));
}

// As ulimit and prlimit name them.
std::string limit_name(int resource) {
  // The position is the Linux resource number: 7 gives "nofile", while 16 falls past the end and
  // is shown as "16".
  static const char* const names[] = {"cpu",     "fsize",  "data",       "stack",
                                      "core",    "rss",    "nproc",      "nofile",
                                      "memlock", "as",     "locks",      "sigpending",
                                      "msgqueue", "nice",  "rtprio",     "rttime"};
  if (resource >= 0 && resource < static_cast<int>(sizeof names / sizeof *names)) {
    return names[resource];
  }
  return std::to_string(resource);
}

}  // namespace

std::string unlike_this_process(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string theirs, ours;
  if (!read_text(proc + "/status", theirs) || !read_text("/proc/self/status", ours)) {
    return "its process cannot be examined";
  }
  const auto their_fields = status_fields(theirs);
  const auto our_fields = status_fields(ours);
  for (const Field& f : kAccessFields) {
    const auto t = their_fields.find(f.name);
    const auto o = our_fields.find(f.name);
    // A field on one side alone is a difference; one on neither side, as on a kernel without it,
    // is skipped.
    if ((t == their_fields.end()) != (o == our_fields.end())) return f.differs;
    if (t == their_fields.end()) continue;
    const bool same = std::strcmp(f.name, "Groups") == 0
                          ? sorted_words(t->second) == sorted_words(o->second)
                          : t->second == o->second;
    if (!same) return f.differs;
  }
  // Every namespace this kernel has, the ones for children included.
  DIR* ns = opendir("/proc/self/ns");
  if (!ns) return "the server's namespaces cannot be examined";
  std::string differs;
  while (const dirent* e = readdir(ns)) {
    if (e->d_name[0] == '.') continue;
    const std::string name = e->d_name;
    const std::string mine = link_text("/proc/self/ns/" + name);
    const std::string its = link_text(proc + "/ns/" + name);
    // A link that cannot be read on either side counts as a difference, so missing permission
    // leads to a refusal and not to a match.
    if (its.empty() || mine.empty()) {
      differs = "its " + name + " namespace cannot be examined";
    } else if (its != mine) {
      differs = "it is in another " + name + " namespace";
    }
    // Leaves the loop instead of returning, so that closedir() still runs.
    if (!differs.empty()) break;
  }
  closedir(ns);
  if (!differs.empty()) return differs;
  // The field maps hold their own copies, so both texts can be reused here.
  if (!read_text(proc + "/cgroup", theirs) || !read_text("/proc/self/cgroup", ours)) {
    return "its cgroup cannot be examined";
  }
  if (theirs != ours) return "it is in another cgroup";
  if (!same_inode(proc + "/root", "/")) return "its root directory differs from the server's";
  // A security module's label, where there is one.
  const bool labelled = read_text("/proc/self/attr/current", ours);
  // Without a label of our own the check is skipped; with one, failing to read theirs is a
  // difference.
  if (labelled && (!read_text(proc + "/attr/current", theirs) || theirs != ours)) {
    return "its security label differs from the server's";
  }
  return {};
}

bool circumstances_of(pid_t pid, Circumstances& out, std::string& why) {
  // One slot for each resource number, because take_on() uses the index as the resource.
  out.limits.assign(RLIM_NLIMITS, rlimit{});
  for (int r = 0; r < RLIM_NLIMITS; ++r) {
    // A null new limit makes prlimit read without setting anything.
    if (prlimit(pid, static_cast<__rlimit_resource>(r), nullptr, &out.limits[r]) != 0) {
      why = std::string("its resource limits cannot be read: ") + std::strerror(errno);
      return false;
    }
  }
  // -1 is a valid nice value as well as the error return, so errno, cleared first, is what tells
  // them apart.
  errno = 0;
  out.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (errno != 0) {
    why = std::string("its nice value cannot be read: ") + std::strerror(errno);
    return false;
  }
  std::string text;
  if (!read_text("/proc/" + std::to_string(pid) + "/environ", text)) {
    why = "its environment cannot be read";
    return false;
  }
  out.environment.clear();
  size_t pos = 0;
  // Entries end in a zero byte: "A=1", zero, "B=2", zero gives two entries. Empty ones are
  // dropped.
  while (pos < text.size()) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.environment.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return true;
}

bool take_on(const Circumstances& c, std::string& why) {
  for (int r = 0; r < static_cast<int>(c.limits.size()); ++r) {
    const auto resource = static_cast<__rlimit_resource>(r);
    rlimit now{};
    // A limit that already matches is left alone, so no call is made that could be refused. When a
    // later step fails, the limits set before it stay changed.
    if (getrlimit(resource, &now) == 0 && now.rlim_cur == c.limits[r].rlim_cur &&
        now.rlim_max == c.limits[r].rlim_max) {
      continue;
    }
    if (setrlimit(resource, &c.limits[r]) != 0) {
      why = "its " + limit_name(r) + " limit cannot be taken on: " +
            std::strerror(errno);
      return false;
    }
  }
  errno = 0;
  // Here 0 means the calling process. As in circumstances_of(), errno separates a real -1 from a
  // failure.
  if (getpriority(PRIO_PROCESS, 0) != c.nice || errno != 0) {
    if (setpriority(PRIO_PROCESS, 0, c.nice) != 0) {
      why = "its nice value " + std::to_string(c.nice) + " cannot be taken on: " +
            std::strerror(errno);
      return false;
    }
  }
  // Comes after the steps that can fail, so a refusal leaves the old environment in place.
  // Pointers got from getenv() earlier must not be used after this.
  clearenv();
  for (const std::string& entry : c.environment) {
    const size_t eq = entry.find('=');
    // Splits at the first '=', so "A=1=2" sets A to "1=2". An entry with no name before the sign
    // is passed over, and a repeated name keeps its last value.
    if (eq == std::string::npos || eq == 0) continue;
    setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }
  return true;
}

}  // namespace korvane_detect
