/*
 * Writes the program's messages to standard error or standard output, each through a short-lived
 * Output on that descriptor. The public functions differ in the stream and in whether the
 * program's name is put in front; all of them end in write_text().
 */
#include "output/messages.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "output/output.hpp"

namespace korvane_detect {
namespace {

void write_text(int fd, const char* name, const std::string& text) {
  Output out(fd, name, true, false);
  out.write(text);
  out.close();
}

void write_line(int fd, const char* name, std::string line) {
  line += '\n';
  write_text(fd, name, line);
}

std::string named(std::string_view message) {
  std::string line = "korvane-detect: ";
  line += message;
  return line;
}

}  // namespace

void tell(std::string_view message) { write_line(STDERR_FILENO, "standard error", named(message)); }

void tell_on_output(std::string_view message) {
  write_line(STDOUT_FILENO, "standard output", named(message));
}

// The first pass only measures and uses up `args`, so the second needs its own copy. The extra
// byte is for the terminating zero, removed afterwards; a format error leaves an empty message.
void tellf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.pop_back();
  tell(text);
}

// An answer goes out unchanged, with no name or line end added.
int tell(const Failure& failure) {
  if (failure.answer) {
    write_text(STDOUT_FILENO, "standard output", failure.message);
  } else {
    tell(failure.message);
  }
  return failure.status;
}

void answer_line(std::string_view line) {
  write_line(STDOUT_FILENO, "standard output", std::string(line));
}

}  // namespace korvane_detect
