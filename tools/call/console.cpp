#include "call/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace korvane_detect {

int divert_library_output(bool show) {
  std::fflush(stdout);
  const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) return -1;
  const int target = show ? STDERR_FILENO : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (target < 0 || dup2(target, STDOUT_FILENO) < 0) {
    close(saved);
    return -1;
  }
  if (!show) close(target);
  // Line by line, so that shown library lines meet the tool's own messages
  // on standard error in the order they were made.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return saved;
}

}  // namespace korvane_detect
