/*
 * Works out which server socket belongs to this program and environment, and talks to it.
 * server_name hashes the bundle's real path, the version, two file stamps and the start-time
 * variables, so a client and a server arrive at the same name separately, without exchanging it.
 * Callers pass that name with an opened private directory to connect_to_server, which checks the
 * peer's user; ask_server wraps it for a single question and answer.
 */
#include "server/contact.hpp"

#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "unknown"
#endif

extern char** environ;

namespace korvane_detect {
namespace {

// What tells one build of a file from another.
std::string file_stamp(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  // Device and inode tell a file that was replaced by another, size and modification time one that
  // was rewritten in place. A file that cannot be examined gets the fixed word above instead, so
  // two such files compare equal.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Read when the interpreter starts, or by the numeric libraries and the
// allocator when they load; the server's interpreter has them fixed.
bool matters_at_start(const std::string& name) {
  auto ends_with = [&](const char* tail) {
    const size_t n = std::strlen(tail);
    return name.size() >= n && name.compare(name.size() - n, n, tail) == 0;
  };
  // rfind with position 0 can match only at the start, so these are prefix tests: LC_ALL counts,
  // MY_LC_ALL does not. OMP_NUM_THREADS is caught by its ending.
  return name.rfind("PYTHON", 0) == 0 || name.rfind("LC_", 0) == 0 || name == "LANG" ||
         name.rfind("LD_", 0) == 0 || name.rfind("ASAN_", 0) == 0 ||
         name.rfind("UBSAN_", 0) == 0 || name == "GLIBC_TUNABLES" || ends_with("_NUM_THREADS");
}

uint64_t fnv1a(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string program_path() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  exe[n] = '\0';
  return exe;
}

Stamps stamps_of(const std::string& bundle, const std::string& program) {
  return {file_stamp(bundle + "/libkorvane.so"), file_stamp(program)};
}

std::string server_name(const std::string& bundle) {
  char real[PATH_MAX];
  if (!realpath(bundle.c_str(), real)) {
    throw std::runtime_error("cannot resolve " + bundle + ": " + std::strerror(errno));
  }
  std::string identity = std::string(real) + '\n' + KORVANE_VERSION + '\n';
  const Stamps stamps = stamps_of(real, program_path());
  identity += stamps.library + '\n' + stamps.program + '\n';
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (matters_at_start(entry.substr(0, entry.find('=')))) variables.push_back(entry);
  }
  // The order of environ must not matter: the same variables in another order have to give the
  // same name.
  std::sort(variables.begin(), variables.end());
  for (const std::string& v : variables) identity += v + '\n';
  char text[40];
  std::snprintf(text, sizeof text, "server-%016llx",
                static_cast<unsigned long long>(fnv1a(identity)));
  return text;
}

Result<PrivateDir> open_private_dir() {
  try {
    return PrivateDir(private_dir_path());
  } catch (const std::runtime_error& e) {
    return Failure{e.what()};
  }
}

int connect_to_server(const PrivateDir& dir, const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir.through_fd(name + ".sock");
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close() may overwrite errno, and the caller tells a stale socket from none by it.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  // Whoever listens there must be this user.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool ask_server(const PrivateDir& dir, const std::string& name, wire::Type type,
                wire::Message& answer) {
  const int fd = connect_to_server(dir, name);
  if (fd < 0) return false;
  wire::Message m;
  m.type = type;
  // A server echoes the type of a query or stop, so an answer of another type counts as none.
  const bool ok = wire::send_with_fds(fd, m, {}) && wire::receive(fd, answer) &&
                  answer.type == type;
  close(fd);
  return ok;
}

}  // namespace korvane_detect
