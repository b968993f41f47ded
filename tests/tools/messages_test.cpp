// The tool's one message writer: each message a whole line with the
// program's name, on a standard stream that stays open for the next.
#include "output/messages.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace korvane_detect {
namespace {

// Standard error or output on a pipe for the test's length; what arrived
// is read with the writer's end put back.
class Captured {
 public:
  explicit Captured(int stream) : stream_(stream), saved_(dup(stream)) {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    EXPECT_EQ(dup2(fds_[1], stream_), stream_);
    close(fds_[1]);
  }
  ~Captured() { restore(); }
  std::string text() {
    restore();
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, stream_);
    close(saved_);
    saved_ = -1;
  }
  int stream_;
  int saved_;
  int fds_[2] = {-1, -1};
};

TEST(Messages, EachAWholeLineAndTheStreamStaysOpen) {
  Captured err(STDERR_FILENO);
  tell("x.wav: cannot open: No such file or directory");
  tell("two\nlines");
  EXPECT_EQ(err.text(),
            "korvane-detect: x.wav: cannot open: No such file or directory\n"
            "korvane-detect: two\nlines\n");
}

TEST(Messages, FormattedBeyondAnyFixedBuffer) {
  const std::string long_name(1000, 'n');
  Captured err(STDERR_FILENO);
  tellf("process %d: %s, %.2f s", 42, long_name.c_str(), 1.5);
  EXPECT_EQ(err.text(), "korvane-detect: process 42: " + long_name + ", 1.50 s\n");
}

TEST(Messages, AFailureIsToldAndGivesItsStatus) {
  Captured err(STDERR_FILENO);
  EXPECT_EQ(tell(Failure{"cannot start the server: gone", 3}), 3);
  EXPECT_EQ(err.text(), "korvane-detect: cannot start the server: gone\n");
}

TEST(Messages, AnswersOnStandardOutput) {
  Captured out(STDOUT_FILENO);
  tell_on_output("no server running");
  answer_line("not running: socket /run/s.sock");
  EXPECT_EQ(out.text(), "korvane-detect: no server running\nnot running: socket /run/s.sock\n");
}

}  // namespace
}  // namespace korvane_detect
