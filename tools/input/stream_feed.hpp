// A live input's bytes as they arrive: read from its descriptor when poll()
// says they are there and passed on to the socket its decoder reads (which
// libsndfile then treats as the pipe it would have read), so that the
// arrival itself is seen: an input that sends nothing for the stall
// timeout is stalled until it sends again, and a stop is seen at once
// rather than after a read that may never end.
#pragma once

#include <chrono>
#include <string>

namespace korvane_detect {

struct FeedWatch {
  virtual ~FeedWatch() = default;
  // Whether a stall may be told yet (not before the input's header is in:
  // there is no stream time to stop at).
  virtual bool may_stall() const = 0;
  virtual void stalled(std::chrono::system_clock::time_point wall) = 0;
  virtual void resumed(std::chrono::system_clock::time_point wall) = 0;
};

// Opens a live input for the feed: "-" is standard input, anything else is
// opened without waiting for a FIFO's writer. Returns the descriptor, or -1
// with errno set.
int open_live_input(const std::string& path);

// Passes everything from `in` to `out` until `in` ends, `quit_fd` becomes
// readable, or `out`'s reader is gone. `stall_timeout` seconds (0: never)
// without data make a stall. Returns why the input could not be read to its
// end (a read error), empty otherwise. Closes neither descriptor.
std::string feed_stream(int in, int out, double stall_timeout, int quit_fd, FeedWatch& watch);

}  // namespace korvane_detect
