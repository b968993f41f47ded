// /status.json for many stations that flicker all day: the board filled
// directly (no audio), then the document's size, the time to
// take a snapshot and write it, as the server does for each page update,
// and the time of a fetch from the monitor's own HTTP server on loopback.
//
//   bench_status [stations] [hours] [flip_seconds] [timeline_spans] [channels]
//
// Defaults: 64 stations, 24 hours, a flip every second (a silence starts
// or ends at each 1-s block, as fast as blocks allow), the board's own cap,
// one channel (more: per_channel stations, each channel flipping).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board_text.hpp"
#include "http_server.hpp"
#include "station_state.hpp"

using namespace korvane_monitor;
using Clock = std::chrono::steady_clock;

// One GET of /status.json over loopback, as the page's poll does; the bytes
// of the whole answer.
size_t fetch_status(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return 0;
  }
  const std::string request = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), 0) < 0) {
    close(fd);
    return 0;
  }
  size_t total = 0;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<size_t>(n);
  close(fd);
  return total;
}

int main(int argc, char** argv) {
  const int stations = argc > 1 ? std::atoi(argv[1]) : 64;
  const double hours = argc > 2 ? std::atof(argv[2]) : 24.0;
  const double flip = argc > 3 ? std::atof(argv[3]) : 1.0;
  const size_t cap = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : StationBoard::kTimelineSpans;
  const int channels = argc > 5 ? std::atoi(argv[5]) : 1;
  StationBoard board(cap);
  const Wall now = std::chrono::system_clock::now();
  const Wall from = now - std::chrono::duration_cast<Wall::duration>(std::chrono::duration<double>(hours * 3600));
  const long long flips = static_cast<long long>(hours * 3600 / flip);
  const auto fill_start = Clock::now();
  for (int k = 0; k < stations; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "Station %02d", k + 1);
    board.add(name, "https://radio.example/stream-" + std::to_string(k + 1) + ".mp3", channels > 1, from);
    board.opened(name, channels, from);
    for (long long i = 0; i < flips * channels; ++i) {
      StationEvent e;
      if (channels > 1) e.channel = static_cast<int>(i % channels);
      e.kind = (i / channels) % 2 ? "silence_end" : "silence_start";
      e.wall = from + std::chrono::duration_cast<Wall::duration>(
                          std::chrono::duration<double>((i / channels) * flip));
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
  HttpServer server(parse_listen("127.0.0.1:0"), "", board);
  std::vector<double> fetches;
  size_t answer = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto f = Clock::now();
    answer = fetch_status(server.port());
    fetches.push_back(std::chrono::duration<double>(Clock::now() - f).count() * 1e3);
  }
  std::sort(fetches.begin(), fetches.end());
  size_t spans = 0;
  for (const StationStatus& s : board.snapshot()) spans += s.timeline.size();
  std::printf(
      "%d stations of %d channel(s), %.1f h, a flip every %.1f s (%lld each), cap %zu: %zu spans, "
      "/status.json %zu bytes (%.1f KB), snapshot+write %.2f ms, HTTP fetch p50 %.2f ms max %.2f ms "
      "(%zu bytes with headers); filling %.2f us an event\n",
      stations, channels, hours, flip, flips, cap, spans, bytes, bytes / 1024.0, each * 1e3,
      fetches[fetches.size() / 2], fetches.back(), answer,
      fill * 1e6 / (static_cast<double>(flips) * stations * channels));
  return 0;
}
