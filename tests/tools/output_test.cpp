// The tool's output writer: whole lines held until they are due, every
// byte through whatever signals interrupt a blocked write, and a file cut
// back to its last whole line when a write fails.
#include "output/output.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

namespace korvane_detect {
namespace {

// What a non-blocking read end holds right now.
std::string available(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

struct Pipe {
  Pipe() {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  // The write end, for an Output to own.
  int take_write_end() {
    const int fd = fds[1];
    fds[1] = -1;
    return fd;
  }
  int fds[2] = {-1, -1};
};

std::string numbered_lines(int count, size_t width) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string line = std::to_string(i) + ' ';
    line.resize(width - 1, 'x');
    text += line + '\n';
  }
  return text;
}

// An output into a pipe whose reader looks at what has arrived so far.
struct Watched {
  explicit Watched(bool line_buffered) : out(p.take_write_end(), "standard output", line_buffered) {
    fcntl(p.fds[0], F_SETFL, O_NONBLOCK);
  }
  std::string arrived() { return available(p.fds[0]); }
  Pipe p;
  Output out;
};

TEST(Output, HoldsLinesUntilFlushedAndThenWritesOnlyWholeOnes) {
  Watched w(false);
  w.out.write("first\nsecond, in part");
  EXPECT_EQ(w.arrived(), "");
  w.out.flush();
  EXPECT_EQ(w.arrived(), "first\n");
  w.out.print(" and %d more\n", 1);
  w.out.flush();
  EXPECT_EQ(w.arrived(), "second, in part and 1 more\n");
  EXPECT_TRUE(w.out.close());
  EXPECT_EQ(w.out.failure(), "");
}

TEST(Output, LineBufferedWritesEachLineWhenItIsComplete) {
  Watched w(true);
  w.out.write("a");
  EXPECT_EQ(w.arrived(), "");
  w.out.write("b\nc");
  EXPECT_EQ(w.arrived(), "ab\n");
  EXPECT_TRUE(w.out.close());
  EXPECT_EQ(w.arrived(), "c");
}

TEST(Output, LinesGoOutUnaskedOnceAChunkIsFull) {
  Watched w(false);
  Output& out = w.out;
  const std::string text = numbered_lines(100, 200);  // 20000 bytes
  out.write(text.substr(0, 20000 - 50));
  const std::string early = w.arrived();
  EXPECT_FALSE(early.empty());
  EXPECT_EQ(early.back(), '\n');
  out.write(text.substr(20000 - 50));
  EXPECT_TRUE(out.close());
  EXPECT_EQ(early + w.arrived(), text);
}

void ignore(int) {}

TEST(Output, SignalsInterruptingABlockedWriteLoseNothing) {
  // A handler without SA_RESTART, as the tool's stop handlers are: each
  // signal ends the blocked write with EINTR or a short count.
  struct sigaction sa {}, old {};
  sa.sa_handler = ignore;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, &old);
  Pipe p;
  // One page: a line that finds no room waits with nothing written, and a
  // signal ends that wait with EINTR; a larger piece waits with part of it
  // written, and a signal makes that a short write.
  fcntl(p.fds[1], F_SETPIPE_SZ, 4096);
  const std::string text = numbered_lines(4000, 250);  // 1 MB, far more than a pipe holds
  std::atomic<bool> done{false};
  bool closed = false;
  std::thread writer([&] {
    Output out(p.take_write_end(), "standard output", true);
    for (size_t at = 0; at < text.size(); at += 250) out.write(text.substr(at, 250));
    // And one piece of 50 lines.
    out.write(text.substr(0, 50 * 250));
    closed = out.close();
    done = true;
  });
  // The reader reads a little at a time, and signals the writer while it
  // waits for room.
  std::string got;
  char buf[8192];
  while (true) {
    if (!done) pthread_kill(writer.native_handle(), SIGUSR1);
    usleep(200);
    const ssize_t n = read(p.fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.size(), text.size() + 50 * 250);
  EXPECT_TRUE(got == text + text.substr(0, 50 * 250));
}

TEST(Output, NonBlockingDescriptorWaitsForRoom) {
  Pipe p;
  fcntl(p.fds[1], F_SETFL, O_NONBLOCK);
  const std::string text = numbered_lines(2000, 100);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(p.fds[0], buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      usleep(100);
    }
  });
  {
    Output out(p.take_write_end(), "standard output", false);
    out.write(text);
    EXPECT_TRUE(out.close()) << out.failure();
  }
  reader.join();
  EXPECT_TRUE(got == text);
}

// A write that fails after a short write of what still fits, as on a
// full disk: the file may grow to `limit` bytes (beyond, EFBIG).
struct FullCase {
  const char* name;
  rlim_t limit;
  size_t kept;       // of the 300-byte lines written
  const char* told;  // the end of the message
};

class FullFile : public ::testing::TestWithParam<FullCase> {
 protected:
  void SetUp() override {
    char name[] = "/tmp/korvane-output-XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    old_xfsz_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit r = old_limit_;
    r.rlim_cur = GetParam().limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
  }
  void TearDown() override {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_xfsz_);
    unlink(path_.c_str());
  }
  std::string contents() {
    std::string got;
    char buf[4096];
    const int fd = open(path_.c_str(), O_RDONLY);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fd);
    return got;
  }

  int fd_ = -1;
  std::string path_;
  struct rlimit old_limit_ {};
  void (*old_xfsz_)(int) = SIG_DFL;
};

TEST_P(FullFile, EndsWithItsLastWholeLineAndSaysSo) {
  Output out(fd_, "out.jsonl", false);
  const std::string text = numbered_lines(10, 300);
  out.write(text);
  EXPECT_FALSE(out.close());
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(out.failure(), std::string("cannot write the output to out.jsonl: File too large; ") +
                               GetParam().told);
  EXPECT_EQ(contents(), text.substr(0, GetParam().kept));
  // Nothing more goes out after a failure.
  out.write("late\n");
  out.flush();
  EXPECT_EQ(contents(), text.substr(0, GetParam().kept));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FullFile,
    ::testing::Values(FullCase{"piece_of_a_line", 1000, 900,
                               "the file is cut back to its last whole line"},
                      FullCase{"at_a_line_end", 600, 600, "the file ends with its last whole line"},
                      FullCase{"nothing_fits", 0, 0, "the file ends with its last whole line"}),
    [](const ::testing::TestParamInfo<FullCase>& info) { return std::string(info.param.name); });

TEST(Output, FailureOfWhatIsNoFileNamesNoFile) {
  Pipe p;
  close(p.fds[0]);
  p.fds[0] = -1;
  std::signal(SIGPIPE, SIG_IGN);  // EPIPE instead of the signal, for this test
  Output out(p.take_write_end(), "standard output", false);
  out.write("line\n");
  EXPECT_FALSE(out.close());
  std::signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(out.failure(), "cannot write the output: Broken pipe");
}

}  // namespace
}  // namespace korvane_detect
