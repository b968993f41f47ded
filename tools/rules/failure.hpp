// A failure on its way up to the one place that tells it (main, through
// the message writer): what went wrong, as one message without the
// program's name, and the exit status it ends the program with.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace korvane_detect {

struct Failure {
  std::string message;
  int status = 1;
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
