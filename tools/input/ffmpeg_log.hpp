// FFmpeg's log, caught per thread. FFmpeg logs the details of a failure
// (the HTTP status line, a refused protocol) and returns a bare code, so a
// reader keeps what FFmpeg logs on its thread while it calls in, and makes
// its reasons from that. Nothing goes to standard error: the host writes
// the messages.
#pragma once

#include <string>
#include <vector>

namespace korvane_input {

struct FfmpegLog {
  // Warnings and errors, the last kKept, oldest first.
  std::vector<std::string> messages;
  // HTTP requests made, redirects included.
  int requests = 0;
  // The last Location an HTTP response gave.
  std::string location;
  static constexpr size_t kKept = 16;
};

// While it lives, what FFmpeg logs on this thread goes into `log`. Nests:
// the inner scope wins until it ends.
class FfmpegLogScope {
 public:
  explicit FfmpegLogScope(FfmpegLog& log);
  ~FfmpegLogScope();
  FfmpegLogScope(const FfmpegLogScope&) = delete;
  FfmpegLogScope& operator=(const FfmpegLogScope&) = delete;

 private:
  FfmpegLog* outer_;
};

}  // namespace korvane_input
