// The feed of a live input: bytes pass through unchanged, a silence of the
// input longer than the stall timeout is one stall, the next bytes end it,
// and a quit or the end of the input ends the feed.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "input/stream_feed.hpp"

namespace kd = korvane_detect;

namespace {

struct Watch : kd::FeedWatch {
  std::atomic<bool> may{true};
  std::atomic<int> stalls{0}, resumes{0};
  bool may_stall() const override { return may; }
  void stalled(std::chrono::system_clock::time_point) override { ++stalls; }
  void resumed(std::chrono::system_clock::time_point) override { ++resumes; }
};

// A feed from a pipe to a socket, run in a thread.
struct Fixture {
  int in[2];
  int out[2];
  Watch watch;
  std::string error;
  std::thread feed;
  int quit[2];

  explicit Fixture(double timeout) {
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
    EXPECT_EQ(pipe(quit), 0);
    feed = std::thread([this, timeout] { error = kd::feed_stream(in[0], out[0], timeout, quit[0], watch); });
  }
  ~Fixture() {
    if (feed.joinable()) {
      [[maybe_unused]] auto n = write(quit[1], "q", 1);
      feed.join();
    }
    for (int fd : {in[0], in[1], out[0], out[1], quit[0], quit[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  void send(const std::string& text) { ASSERT_EQ(write(in[1], text.data(), text.size()), ssize_t(text.size())); }
  std::string receive(size_t n) {
    std::string got(n, '\0');
    size_t have = 0;
    while (have < n) {
      const ssize_t r = read(out[1], got.data() + have, n - have);
      if (r <= 0) break;
      have += static_cast<size_t>(r);
    }
    got.resize(have);
    return got;
  }
};

// Waits for `condition`, polling; false after a generous while.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(StreamFeed, PassesBytesOnAndEndsWithTheInput) {
  Fixture f(0.0);
  f.send("RIFF");
  f.send(std::string(100000, 'x'));
  EXPECT_EQ(f.receive(4), "RIFF");
  EXPECT_EQ(f.receive(100000), std::string(100000, 'x'));
  close(f.in[1]);
  f.in[1] = -1;
  f.feed.join();
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.watch.stalls, 0);
}

TEST(StreamFeed, SilenceBeyondTheTimeoutIsOneStallUntilDataComes) {
  Fixture f(0.05);
  f.send("a");
  EXPECT_EQ(f.receive(1), "a");
  ASSERT_TRUE(eventually([&] { return f.watch.stalls == 1; }));
  // Still stalled, not stalled again.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(f.watch.stalls, 1);
  EXPECT_EQ(f.watch.resumes, 0);
  f.send("b");
  EXPECT_EQ(f.receive(1), "b");
  EXPECT_TRUE(eventually([&] { return f.watch.resumes == 1; }));
  // And the next silence is the next stall.
  EXPECT_TRUE(eventually([&] { return f.watch.stalls == 2; }));
}

TEST(StreamFeed, NoStallBeforeItMayBeTold) {
  Fixture f(0.02);
  f.watch.may = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(f.watch.stalls, 0);
  f.watch.may = true;
  EXPECT_TRUE(eventually([&] { return f.watch.stalls == 1; }));
}

TEST(StreamFeed, QuitEndsAFeedThatWaitsForData) {
  Fixture f(0.0);
  ASSERT_EQ(write(f.quit[1], "q", 1), 1);
  f.feed.join();
  EXPECT_EQ(f.error, "");
}

TEST(StreamFeed, ReaderGoneEndsTheFeed) {
  Fixture f(0.0);
  close(f.out[1]);
  f.out[1] = -1;
  f.send("data");
  f.feed.join();
  EXPECT_EQ(f.error, "");
}

}  // namespace
