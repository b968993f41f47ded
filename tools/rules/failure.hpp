// A failure on its way up to the one place that tells it (the top of its
// command, through the message writer): what went wrong, as one message
// without the program's name, and the exit status it ends the program
// with. --help and --version end the program the same way, with status 0
// and their text as an answer on standard output.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace korvane_detect {

struct Failure {
  std::string message;
  int status = 1;
  // `message` is the program's answer (the help, the version), written on
  // standard output as it is, not told on standard error.
  bool answer = false;
};

// A value, or the Failure that kept it from being made.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Failure failure) : failure_(std::move(failure)) {}
  explicit operator bool() const { return value_.has_value(); }
  const T& operator*() const { return *value_; }
  const Failure& failure() const { return *failure_; }

 private:
  std::optional<T> value_;
  std::optional<Failure> failure_;
};

}  // namespace korvane_detect
