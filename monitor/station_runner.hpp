// The stations running side by side in this process: each station's input
// read by the tool's live reading (its own threads, live_input.*), every
// block analysed on this thread, the interpreter's, with the station's own
// detector; its stretches found by the tool's summary, its events told to
// the board, the log and its alert targets. A station whose input ends or
// fails is down and tried again after a back-off; nothing of it reaches the
// others.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call/detector.hpp"
#include "run/live_input.hpp"
#include "station_state.hpp"
#include "stations_file.hpp"

namespace korvane_monitor {

class Station;

class StationRunner {
 public:
  // Lines for standard error: an event's JSON, or a message.
  using Log = std::function<void(const std::string&)>;
  // Checked at every turn of the loop (at least every 50 ms): true to stop;
  // a new set of stations to take on, when there is one.
  struct Control {
    std::function<bool()> stop;
    std::function<std::optional<std::vector<StationConfig>>()> reload;
  };

  StationRunner(StationBoard& board, Log log);
  ~StationRunner();

  // On this thread, which then holds the interpreter; the working directory
  // must be the bundle. Throws std::exception.
  void start();
  // Runs `stations` until control.stop(); a reload starts the added
  // stations, stops the removed ones, restarts the changed ones, gives new
  // alert queues to those whose alert targets alone changed and leaves the
  // others as they run.
  void run(std::vector<StationConfig> stations, const Control& control);

 private:
  void apply(std::vector<StationConfig> stations);
  // Its alert queues, made anew from its targets; the old ones are retired.
  void make_alerts(Station& s);
  void open(Station& s);
  void handle(korvane_detect::LiveItem& item);
  void retire(std::unique_ptr<Station> s);
  void restart_due();

  StationBoard& board_;
  Log log_;
  korvane_detect::Detector owner_;
  korvane_detect::LiveQueue queue_;
  std::map<std::string, std::unique_ptr<Station>> stations_;
  std::map<size_t, Station*> by_run_;  // the present run of each station
  size_t next_run_ = 0;
  std::vector<std::thread> retiring_;
};

}  // namespace korvane_monitor
