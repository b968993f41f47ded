#include "process/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace korvane_detect {

std::string private_dir_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/korvane-detect";
  return "/tmp/korvane-detect-" + std::to_string(getuid());
}

namespace {

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the directory `st` describes is not private to this user; empty when
// it is.
std::string not_private(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != getuid()) return "belongs to uid " + std::to_string(st.st_uid) +
                                    ", not to uid " + std::to_string(getuid());
  if ((st.st_mode & 07777) != 0700) return "has mode " + mode_text(st.st_mode) + ", not 0700";
  return {};
}

}  // namespace

PrivateDir::PrivateDir(const std::string& path) : path_(path) {
  auto refuse = [](const std::string& why) { throw std::runtime_error(why); };
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    refuse("cannot make " + path + ": " + std::strerror(errno));
  }
  // lstat first for a clear reason; then the descriptor's own fstat, which
  // is what is used from here on, so that a swap in between gains nothing.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) refuse("cannot examine " + path + ": " + std::strerror(errno));
  if (std::string reason = not_private(st); !reason.empty()) refuse(path + " " + reason);
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) refuse("cannot open " + path + ": " + std::strerror(errno));
  if (fstat(fd, &st) != 0 || !not_private(st).empty()) {
    close(fd);
    refuse(path + " changed while it was checked");
  }
  fd_ = fd;
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

PrivateDir::~PrivateDir() {
  if (fd_ >= 0) close(fd_);
}

std::string PrivateDir::through_fd(const std::string& entry) const {
  return "/proc/self/fd/" + std::to_string(fd_) + "/" + entry;
}

}  // namespace korvane_detect
