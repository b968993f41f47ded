/*
 * Puts /dev/null on whichever of descriptors 0 to 2 are closed and remembers which they were,
 * until standard_streams_given() clears the marks.
 */
#include "process/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace korvane_detect {
namespace {

bool g_closed[3] = {false, false, false};

}  // namespace

void guard_standard_streams() {
  for (int fd = 0; fd < 3; ++fd) {
    // Asking for the flags fails on a closed descriptor.
    if (fcntl(fd, F_GETFD) >= 0) continue;
    g_closed[fd] = true;
    // The lowest free descriptor is this one.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

bool standard_stream_closed(int fd) { return fd >= 0 && fd < 3 && g_closed[fd]; }

void standard_streams_given() {
  for (bool& closed : g_closed) closed = false;
}

}  // namespace korvane_detect
