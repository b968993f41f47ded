#include "failure_reason.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korvane_input {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.' ||
                           text.back() == '!' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// What follows `prefix` in the last message that holds it; `found` tells.
std::string after(const std::vector<std::string>& log, const char* prefix, bool& found) {
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    const size_t at = it->find(prefix);
    if (at != std::string::npos) {
      found = true;
      return trimmed(it->substr(at + std::strlen(prefix)));
    }
  }
  found = false;
  return {};
}

struct Known {
  int error;
  const char* reason;
};

const Known kKnown[] = {
    {AVERROR_HTTP_BAD_REQUEST, "HTTP 400 Bad Request"},
    {AVERROR_HTTP_UNAUTHORIZED, "HTTP 401 Unauthorized"},
    {AVERROR_HTTP_FORBIDDEN, "HTTP 403 Forbidden"},
    {AVERROR_HTTP_NOT_FOUND, "HTTP 404 Not Found"},
    {AVERROR_HTTP_OTHER_4XX, "HTTP client error (4xx)"},
    {AVERROR_HTTP_SERVER_ERROR, "HTTP server error (5xx)"},
    {AVERROR_EOF, "end of stream"},
    {AVERROR(ECONNREFUSED), "connection refused"},
    {AVERROR(ECONNRESET), "connection reset by the server"},
    {AVERROR(EPIPE), "connection closed by the server"},
    {AVERROR(ETIMEDOUT), "connection timed out"},
    {AVERROR(EHOSTUNREACH), "host unreachable"},
    {AVERROR(ENETUNREACH), "network unreachable"},
    {AVERROR(ENOENT), "no such file"},
    {AVERROR(EACCES), "permission denied"},
    {AVERROR(EISDIR), "is a directory"},
    {AVERROR_PROTOCOL_NOT_FOUND, "protocol not supported by the linked FFmpeg"},
    {AVERROR_INVALIDDATA, "invalid data (not a format FFmpeg reads, or damaged)"},
    {AVERROR_DECODER_NOT_FOUND, "no decoder for the codec in the linked FFmpeg"},
    {AVERROR_DEMUXER_NOT_FOUND, "not a format FFmpeg reads"},
    {AVERROR_STREAM_NOT_FOUND, "not audio (no audio stream)"},
};

}  // namespace

bool ends_stream(int error, const std::vector<std::string>& log) {
  if (error == AVERROR_EOF) return true;
  if (error != AVERROR(EIO)) return false;
  bool found = false;
  const std::string text = after(log, "Stream ends prematurely at ", found);
  // "should be" the largest count: no length was given.
  return found && text.find(", should be 18446744073709551615") != std::string::npos;
}

std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", seconds);
  return buf;
}

std::string failure_reason(int error, const std::vector<std::string>& log, int redirects,
                           const std::string& location) {
  bool found = false;
  // The status line as the server sent it beats the code's class.
  std::string text = after(log, "HTTP error ", found);
  if (found && !text.empty()) return "HTTP " + text;
  text = after(log, "Protocol '", found);
  if (found) {
    const std::string proto = text.substr(0, text.find('\''));
    if (text.find("not on whitelist") != std::string::npos) {
      return "refused to open a '" + proto + "' URL: not allowed from this input";
    }
  }
  // http: a connection that closes, where a stream without a length ends
  // ("should be" the largest count) or a download is cut short.
  if (ends_stream(error, log)) return "end of stream";
  text = after(log, "Stream ends prematurely at ", found);
  if (found) {
    const size_t should = text.find(", should be ");
    return "end of stream at byte " + text.substr(0, should) + " of " +
           text.substr(should == std::string::npos ? text.size() : should + 12);
  }
  // http refuses a redirect out of http and https with a bare EINVAL.
  if (error == AVERROR(EINVAL) && !location.empty()) {
    return "refused to follow a redirect to '" + location + "': not allowed from this input";
  }
  // TLS says what failed in its own words: an untrusted certificate, a
  // handshake the server broke off.
  text = after(log, "[tls @ ", found);
  if (found) {
    text = text.substr(text.find("] ") == std::string::npos ? 0 : text.find("] ") + 2);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "TLS: " + text;
  }
  text = after(log, "Failed to resolve hostname ", found);
  if (found) return "cannot resolve host name " + text;
  // http gives up after 8 redirects with a bare I/O error.
  if (error == AVERROR(EIO) && redirects >= 8) {
    return "too many redirects (" + std::to_string(redirects) + ")";
  }
  for (const Known& k : kKnown) {
    if (k.error == error) return k.reason;
  }
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, buf, sizeof buf);
  std::string reason = trimmed(buf);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

}  // namespace korvane_input
