/*
 * Makes paths absolute and finds the bundle directory from the path of the running executable.
 */
#include "call/bundle.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvane_detect {

std::string absolute_path(const std::string& path) {
  // Only joins, without resolving "..": in /data, "a.wav" becomes "/data/a.wav".
  if (path == "-" || (!path.empty() && path[0] == '/')) return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    throw std::runtime_error(std::string("cannot tell the working directory: ") +
                             std::strerror(errno));
  }
  return std::string(cwd) + "/" + path;
}

std::string find_bundle() {
  char exe[PATH_MAX];
  // readlink() adds no terminator; the byte held back leaves room for it.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    throw std::runtime_error(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
  }
  exe[n] = '\0';
  std::string dir(exe);
  // Cuts two levels: /opt/k/bin/tool gives /opt/k/bin, then /opt/k. For /bin/tool the second slash
  // is at 0, and the root itself is the bundle.
  dir.resize(dir.rfind('/'));  // bin/
  const auto slash = dir.rfind('/');
  dir = slash == 0 ? "/" : dir.substr(0, slash);
  struct stat st {};
  for (const char* entry : {"/libkorvane.so", "/lib/python3.12"}) {
    if (stat((dir + entry).c_str(), &st) != 0) {
      throw std::runtime_error("no bundle around " + std::string(exe) + ": " + dir + entry +
                               " is missing");
    }
  }
  return dir;
}

}  // namespace korvane_detect
