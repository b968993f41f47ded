/*
 * Checks how an FFmpeg error code, the log lines collected with it, the number of redirects and
 * the last redirect's address become one sentence for a person. Each table row is passed to
 * failure_reason and the answer must match the row's text in full. Several rows share a code and
 * differ only in the log, redirects or location, which pins down what takes precedence over the
 * code's own text. A separate short test covers how a number of seconds is written.
 */
#include "failure_reason.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace korvane_input {
namespace {

// One failure as failure_reason receives it, with the text it must give. The log lines keep
// FFmpeg's bracketed prefix and their newline, and the expected reasons contain neither. Rows that
// omit location pass an empty string.
struct ReasonCase {
  int error;
  std::vector<std::string> log;
  int redirects;
  const char* reason;
  std::string location = {};  // of the last redirect
};

class FailureReason : public testing::TestWithParam<ReasonCase> {};

TEST_P(FailureReason, AsAPersonReadsIt) {
  const ReasonCase& c = GetParam();
  EXPECT_EQ(failure_reason(c.error, c.log, c.redirects, c.location), c.reason);
}

// EIO alone reads "input/output error", and still does after 2 redirects, while 8 redirects turn
// it into "too many redirects (8)". In the whitelist row the telling line is the second of the
// log, so looking at the first alone would miss it.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureReason,
    testing::Values(
        ReasonCase{AVERROR_HTTP_NOT_FOUND, {}, 0, "HTTP 404 Not Found"},
        // The server's own status line beats the code's class.
        ReasonCase{AVERROR_HTTP_SERVER_ERROR,
                   {"[http @ 0x1] HTTP error 503 Service Unavailable\n"},
                   0,
                   "HTTP 503 Service Unavailable"},
        ReasonCase{AVERROR_HTTP_SERVER_ERROR, {}, 0, "HTTP server error (5xx)"},
        ReasonCase{AVERROR(ECONNREFUSED), {"[tcp @ 0x1] Connection to tcp://h:1 failed\n"}, 0,
                   "connection refused"},
        ReasonCase{AVERROR_EOF, {}, 0, "end of stream"},
        ReasonCase{AVERROR(ECONNRESET), {}, 0, "connection reset by the server"},
        ReasonCase{AVERROR(EINVAL),
                   {"[hls @ 0x1] something\n",
                    "[file @ 0x2] Protocol 'file' not on whitelist 'http,https,tcp,tls,crypto'!\n"},
                   0,
                   "refused to open a 'file' URL: not allowed from this input"},
        ReasonCase{AVERROR(EIO), {}, 8, "too many redirects (8)"},
        // http refuses to leave http and https with a bare EINVAL.
        ReasonCase{AVERROR(EINVAL), {}, 0,
                   "refused to follow a redirect to 'file:///etc/passwd': not allowed from this "
                   "input",
                   "file:///etc/passwd"},
        ReasonCase{AVERROR(EINVAL), {}, 0, "invalid argument"},
        ReasonCase{AVERROR(EIO),
                   {"[tcp @ 0x1] Failed to resolve hostname nowhere.invalid: Name or service "
                    "not known\n"},
                   0,
                   "cannot resolve host name nowhere.invalid: Name or service not known"},
        // A live HTTP stream the server closed, and a download cut short.
        ReasonCase{AVERROR(EIO),
                   {"[http @ 0x1] Stream ends prematurely at 100000, should be "
                    "18446744073709551615\n"},
                   0,
                   "end of stream"},
        ReasonCase{AVERROR(EIO),
                   {"[http @ 0x1] Stream ends prematurely at 500, should be 1000\n"},
                   0,
                   "end of stream at byte 500 of 1000"},
        ReasonCase{AVERROR(EIO),
                   {"[tls @ 0x55d1c0] Peer certificate failed verification\n"},
                   0,
                   "TLS: peer certificate failed verification"},
        // Otherwise FFmpeg's own text, as a clause.
        ReasonCase{AVERROR(EIO), {}, 2, "input/output error"},
        ReasonCase{AVERROR_INVALIDDATA, {}, 0,
                   "invalid data (not a format FFmpeg reads, or damaged)"}));

// A whole number is written without a decimal point, so 10 gives "10 s" and not "10.0 s".
TEST(SecondsText, ShortestForm) {
  EXPECT_EQ(seconds_text(10), "10 s");
  EXPECT_EQ(seconds_text(2.5), "2.5 s");
}

}  // namespace
}  // namespace korvane_input
