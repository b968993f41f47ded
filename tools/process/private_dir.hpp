// The private directory of this user's warm servers: where it is, made and
// checked so that only its owner can reach what is in it.
#pragma once

#include <stdexcept>
#include <string>

namespace korvane_detect {

// $XDG_RUNTIME_DIR/korvane-detect when that variable names an absolute
// path, /tmp/korvane-detect-UID otherwise.
std::string private_dir_path();

// The directory, opened.
class PrivateDir {
 public:
  // Makes the directory (mode 0700) if it is missing, then accepts it only
  // if it is a directory, not a symbolic link, owned by this user and
  // reachable by nobody else (mode 0700). Throws std::runtime_error saying
  // what is wrong in a sentence naming the path.
  explicit PrivateDir(const std::string& path);
  ~PrivateDir();
  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // A name for `entry` inside the directory that goes through the open
  // descriptor (/proc/self/fd/N/entry): short enough for a socket address
  // however long the path, and never re-resolving the checked path.
  std::string through_fd(const std::string& entry) const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace korvane_detect
