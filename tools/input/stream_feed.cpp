#include "input/stream_feed.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "process/stop.hpp"

namespace korvane_detect {
namespace {

using Clock = std::chrono::steady_clock;

// False once `out` takes no more (its reader is gone).
bool send_all(int out, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(out, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int open_live_input(const std::string& path) {
  if (path == "-") return STDIN_FILENO;
  // A FIFO's open would wait for a writer, beyond the reach of a stop.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string feed_stream(int in, int out, double stall_timeout, int quit_fd, FeedWatch& watch) {
  // Reads only what poll() says is there, so a read never waits; large
  // enough that a writer as fast as it can go costs few calls.
  static thread_local char buf[65536];
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(stall_timeout));
  Clock::time_point last = Clock::now();
  bool stalled = false;
  unsigned continued_at = continued();
  while (true) {
    if (continued() != continued_at) {
      // The tool itself was stopped (Ctrl-Z): its input may well have
      // delivered meanwhile. The wait for data starts again.
      continued_at = continued();
      last = Clock::now();
    }
    int wait_ms = -1;
    if (stall_timeout > 0 && !stalled) {
      const auto left = last + timeout - Clock::now();
      wait_ms = static_cast<int>(std::ceil(std::chrono::duration<double, std::milli>(left).count()));
      if (wait_ms < 0) wait_ms = 0;
    }
    pollfd fds[2] = {{in, POLLIN, 0}, {quit_fd, POLLIN, 0}};
    const int ready = poll(fds, quit_fd >= 0 ? 2 : 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::string("poll: ") + std::strerror(errno);
    }
    if (quit_fd >= 0 && fds[1].revents) return {};
    if (ready == 0) {
      if (continued() != continued_at || Clock::now() - last < timeout) continue;
      if (watch.may_stall()) {
        stalled = true;
        watch.stalled(std::chrono::system_clock::now());
      } else {
        last = Clock::now();
      }
      continue;
    }
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::string("cannot read: ") + std::strerror(errno);
    }
    if (n == 0) return {};  // the writer closed it
    last = Clock::now();
    if (stalled) {
      stalled = false;
      watch.resumed(std::chrono::system_clock::now());
    }
    if (!send_all(out, buf, static_cast<size_t>(n))) return {};
  }
}

}  // namespace korvane_detect
