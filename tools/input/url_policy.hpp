// Which protocols FFmpeg may use for an input. A remote input gets only
// the protocols of its own URL family, so that a playlist, a redirect or a
// nested reference cannot make the reader open a local file or reach out
// through another protocol; a local file gets only "file".
#pragma once

#include <string>

namespace korvane_input {

// "scheme://..." with a scheme of letters, digits, "+", "-", "." that starts
// with a letter. Anything else is a path, also when it holds a colon.
bool is_url(const std::string& text);

// The URL's scheme, lower-cased ("http"); empty for a path.
std::string url_scheme(const std::string& text);

// FFmpeg's protocol_whitelist for a URL. Throws AudioError naming the scheme
// and the schemes there are when the scheme is not one the reader opens,
// and saying why when its host or port can never be reached (no host, an
// unclosed '[', a port outside 1 to 65535).
std::string protocol_whitelist(const std::string& url);

// "http, https, rtmp, ...", for help texts and errors.
std::string url_scheme_names();

// The whitelist for a local path: the file alone.
inline constexpr const char* kFileWhitelist = "file";

}  // namespace korvane_input
