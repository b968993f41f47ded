// --listen's address: what it reads and what counts as loopback.
#include <gtest/gtest.h>

#include <stdexcept>

#include "http_server.hpp"

namespace korvane_monitor {
namespace {

// One accepted spelling of the address with the host, port and loopback answer expected from it.
struct Case {
  const char* text;
  const char* host;
  int port;
  bool loopback;
};

class Listen : public ::testing::TestWithParam<Case> {};

TEST_P(Listen, ReadsAddressAndPort) {
  const Case& c = GetParam();
  const ListenAddress a = parse_listen(c.text);
  EXPECT_EQ(a.host, c.host);
  EXPECT_EQ(a.port, c.port);
  EXPECT_EQ(a.loopback(), c.loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, Listen,
    ::testing::Values(Case{"127.0.0.1:9300", "127.0.0.1", 9300, true},
                      Case{"127.8.9.10:0", "127.8.9.10", 0, true},
                      Case{"9300", "127.0.0.1", 9300, true},
                      Case{":9300", "127.0.0.1", 9300, true},
                      Case{"localhost:80", "localhost", 80, true},
                      Case{"[::1]:9300", "::1", 9300, true},
                      Case{"0.0.0.0:9300", "0.0.0.0", 9300, false},
                      Case{"128.0.0.1:9300", "128.0.0.1", 9300, false},
                      Case{"[::]:9300", "::", 9300, false},
                      Case{"192.168.1.2:65535", "192.168.1.2", 65535, false}));

// 65536 is one past the last port, and 80x must not be read as 80 with its tail dropped.
TEST(Listen, RefusesWhatIsNoAddressAndPort) {
  for (const char* text : {"", "host", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:65536",
                           "127.0.0.1:-1", "127.0.0.1:80x"}) {
    EXPECT_THROW(parse_listen(text), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace korvane_monitor
