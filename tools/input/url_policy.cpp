#include "url_policy.hpp"

#include <algorithm>
#include <cctype>

#include "rules/audio_types.hpp"

namespace korvane_input {
namespace {

struct Family {
  const char* scheme;
  // What FFmpeg needs below the scheme's own protocol and nothing else:
  // http(s) redirects stay within http and https; HLS segments come over
  // the same, "crypto" decrypts AES-128 segments; RTSP carries RTP over UDP
  // or interleaved in its TCP connection.
  const char* whitelist;
  // A listener (udp://@:1234, srt://:9000?mode=listener) names no host.
  bool needs_host;
};

constexpr Family kFamilies[] = {
    {"http", "http,https,tcp,tls,crypto", true},
    {"https", "http,https,tcp,tls,crypto", true},
    {"rtmp", "rtmp,tcp", true},
    {"rtmps", "rtmps,tcp,tls", true},
    {"rtsp", "rtsp,rtp,udp,tcp", true},
    {"rtsps", "rtsps,rtp,udp,tcp,tls", true},
    {"srt", "srt", false},
    {"udp", "udp", false},
    {"rtp", "rtp,udp", false},
};

// A host and port that no connection can ever be made to: told at once,
// not retried as an outage for as long as the run lasts.
void check_authority(const std::string& url, const Family& family) {
  const size_t begin = url.find("://") + 3;
  const size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  std::string authority = url.substr(begin, end - begin);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  auto bad = [&](const std::string& why) {
    throw AudioError("not a URL that can be opened: " + why);
  };
  std::string port;
  size_t host_end = authority.rfind(':');
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) bad("the host's '[' has no ']'");
    if (close + 1 < authority.size() && authority[close + 1] != ':') {
      bad("after the host's ']' comes '" + authority.substr(close + 1) + "', not ':PORT'");
    }
    host_end = close + 1 < authority.size() ? close + 1 : std::string::npos;
  }
  if (host_end != std::string::npos) port = authority.substr(host_end + 1);
  const std::string host = authority.substr(0, host_end);
  if (family.needs_host && (host.empty() || host == "[]")) bad("it names no host");
  if (host_end == std::string::npos || port.empty()) return;  // the scheme's own port
  bool digits = port.size() <= 5;
  for (const char c : port) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    bad("the port '" + port + "' is not a number from 1 to 65535");
  }
}

}  // namespace

bool is_url(const std::string& text) { return !url_scheme(text).empty(); }

std::string url_scheme(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  std::string scheme;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') {
      return text.compare(i, 3, "://") == 0 ? scheme : std::string();
    }
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    scheme += static_cast<char>(std::tolower(c));
  }
  return {};
}

std::string protocol_whitelist(const std::string& url) {
  const std::string scheme = url_scheme(url);
  for (const Family& f : kFamilies) {
    if (scheme != f.scheme) continue;
    check_authority(url, f);
    return f.whitelist;
  }
  throw AudioError("cannot open a '" + scheme + "' URL (the URLs read are " + url_scheme_names() +
                   ")");
}

std::string url_scheme_names() {
  std::string names;
  for (const Family& f : kFamilies) {
    if (!names.empty()) names += ", ";
    names += f.scheme;
  }
  return names;
}

}  // namespace korvane_input
