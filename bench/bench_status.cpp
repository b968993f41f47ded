// /status.json for many stations that flicker all day: the board filled
// directly (no audio, no HTTP), then the document's size and the time to
// take a snapshot and write it, as the server does for each page update.
//
//   bench_status [stations] [hours] [flip_seconds] [timeline_spans]
//
// Defaults: 64 stations, 24 hours, a flip every second (a silence starts
// or ends at each 1-s block, as fast as blocks allow), the board's own cap.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_text.hpp"
#include "station_state.hpp"

using namespace korvane_monitor;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int stations = argc > 1 ? std::atoi(argv[1]) : 64;
  const double hours = argc > 2 ? std::atof(argv[2]) : 24.0;
  const double flip = argc > 3 ? std::atof(argv[3]) : 1.0;
  const size_t cap = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : StationBoard::kTimelineSpans;
  StationBoard board(cap);
  const Wall now = std::chrono::system_clock::now();
  const Wall from = now - std::chrono::duration_cast<Wall::duration>(std::chrono::duration<double>(hours * 3600));
  const long long flips = static_cast<long long>(hours * 3600 / flip);
  const auto fill_start = Clock::now();
  for (int k = 0; k < stations; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "Station %02d", k + 1);
    board.add(name, "https://radio.example/stream-" + std::to_string(k + 1) + ".mp3", false, from);
    board.opened(name, 1, from);
    for (long long i = 0; i < flips; ++i) {
      StationEvent e;
      e.kind = i % 2 ? "silence_end" : "silence_start";
      e.wall = from + std::chrono::duration_cast<Wall::duration>(std::chrono::duration<double>(i * flip));
      // An event as the monitor writes it, with the block's figures.
      e.json = std::string("{\"station\":\"") + name + "\",\"event\":\"" + e.kind +
               "\",\"time\":12345.0,\"detected_at\":12346.0,\"peak_dbfs\":-61.25,"
               "\"above_db_val_percentage\":0.125,\"cv\":0.4375}";
      board.event(name, e);
    }
  }
  const double fill = std::chrono::duration<double>(Clock::now() - fill_start).count();
  const int rounds = 20;
  size_t bytes = 0;
  const auto t = Clock::now();
  for (int r = 0; r < rounds; ++r) bytes = status_json(board.snapshot(), now).size();
  const double each = std::chrono::duration<double>(Clock::now() - t).count() / rounds;
  size_t spans = 0;
  for (const StationStatus& s : board.snapshot()) spans += s.timeline.size();
  std::printf(
      "%d stations, %.1f h, a flip every %.1f s (%lld each), cap %zu: %zu spans, "
      "/status.json %zu bytes (%.1f KB), snapshot+write %.2f ms; filling %.2f us an event\n",
      stations, hours, flip, flips, cap, spans, bytes, bytes / 1024.0, each * 1e3,
      fill * 1e6 / (static_cast<double>(flips) * stations));
  return 0;
}
