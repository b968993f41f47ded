// FFmpeg's failures as reasons a person reads: an AVERROR code, with what
// FFmpeg logged during the failing call, becomes "HTTP 503 Service
// Unavailable", "connection refused", "end of stream". Pure: no FFmpeg calls
// but av_strerror.
#pragma once

#include <string>
#include <vector>

namespace korvane_input {

// `error` is the AVERROR code the call returned; `log` the messages FFmpeg
// logged on the calling thread meanwhile, oldest first. `redirects` counts
// the HTTP requests after the first one, `location` is where the last
// redirect pointed.
std::string failure_reason(int error, const std::vector<std::string>& log, int redirects = 0,
                           const std::string& location = {});

// Whether a failure is the end of a stream that has no length: an HTTP
// response without one, which the server closed.
bool ends_stream(int error, const std::vector<std::string>& log);

// Seconds as the reasons give them: "10 s", "2.5 s".
std::string seconds_text(double seconds);

}  // namespace korvane_input
