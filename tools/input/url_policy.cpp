#include "url_policy.hpp"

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
};

constexpr Family kFamilies[] = {
    {"http", "http,https,tcp,tls,crypto"},
    {"https", "http,https,tcp,tls,crypto"},
    {"rtmp", "rtmp,tcp"},
    {"rtmps", "rtmps,tcp,tls"},
    {"rtsp", "rtsp,rtp,udp,tcp"},
    {"rtsps", "rtsps,rtp,udp,tcp,tls"},
    {"srt", "srt"},
    {"udp", "udp"},
    {"rtp", "rtp,udp"},
};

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
    if (scheme == f.scheme) return f.whitelist;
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
