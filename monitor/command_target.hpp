// An alert given to a program: run without a shell (the configured argv
// as it is), the event's JSON on its standard input, its output on our
// standard error, killed (with its process group) after the time limit.
#pragma once

#include <string>
#include <vector>

#include "alert_queue.hpp"

namespace korvane_monitor {

class CommandTarget : public Delivery {
 public:
  explicit CommandTarget(const TargetConfig& config) : argv_(config.argv), timeout_(config.timeout) {}
  bool deliver(const std::string& body, std::string& error) override;
  std::string describe() const override { return "command " + argv_.front(); }

 private:
  std::vector<std::string> argv_;
  double timeout_;
};

}  // namespace korvane_monitor
