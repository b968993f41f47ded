// The one writer of the tool's messages: every line korvane-detect writes
// on standard error ("korvane-detect: " and the message), and the answers
// of --server status and stop on standard output, each a whole line in one
// write through an Output on the stream, which stays open.
#pragma once

#include <string_view>

#include "rules/failure.hpp"

namespace korvane_detect {

// "korvane-detect: `message`" and a newline on standard error.
void tell(std::string_view message);
// The same, printf-formatted.
void tellf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Tells the failure's message (an answer: writes it on standard output as
// it is); returns its exit status.
int tell(const Failure& failure);
// "korvane-detect: `message`" and a newline on standard output.
void tell_on_output(std::string_view message);
// `line` and a newline on standard output, as it is.
void answer_line(std::string_view line);

}  // namespace korvane_detect
