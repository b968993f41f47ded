// How korvane-detect writes values into JSON Lines: file names that need
// not be UTF-8, and times as seconds.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane_detect {

inline std::string json_text(const nlohmann::json& value) {
  // File names need not be UTF-8; JSON text must be.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline double seconds(long long frames, int samplerate) {
  return static_cast<double>(frames) / samplerate;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF): exactly the text that JSON can hold unchanged.
inline bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    int more = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c < 0x80) {
      ++p;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end - p <= more || p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= more; ++k) {
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    }
    p += more + 1;
  }
  return true;
}

// RFC 4648 base64, with padding.
inline std::string base64(std::string_view bytes) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += n > 1 ? digits[(v >> 6) & 63] : '=';
    out += n > 2 ? digits[v & 63] : '=';
  }
  return out;
}

// A file name in a JSON object: "file" is always UTF-8 text, with U+FFFD
// for bytes that are not UTF-8, so that every JSON reader takes it; a name
// that is not valid UTF-8 also gets "file_bytes", the base64 of its exact
// bytes, right after it. The Python package writes names by the same rule.
inline std::optional<std::string> file_bytes(const std::string& name) {
  if (valid_utf8(name)) return std::nullopt;
  return base64(name);
}

// `"file":...` and, when the name needs it, `,"file_bytes":...`.
inline std::string file_members(const std::string& name) {
  std::string text = "\"file\":" + json_text(name);
  if (const auto bytes = file_bytes(name)) text += ",\"file_bytes\":\"" + *bytes + "\"";
  return text;
}

}  // namespace korvane_detect
