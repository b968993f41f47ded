// --listen: /metrics (Prometheus text format), /status.json (the same as
// data, with the last events and the 24-hour timeline) and / (the status
// page), on a thread of its own. A token, when set, is required of every
// request as "Authorization: Bearer <token>"; an address beyond loopback
// is served only with one.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "station_state.hpp"

namespace httplib {
class Server;
}

namespace korvane_monitor {

struct ListenAddress {
  std::string host;  // without brackets
  int port = 0;
  bool loopback() const;
};

// "ADDR:PORT", "[v6]:PORT", or "PORT" and ":PORT" for 127.0.0.1; throws
// std::invalid_argument naming the text.
ListenAddress parse_listen(const std::string& text);

class HttpServer {
 public:
  // Binds at once; throws std::runtime_error when it cannot, or when the
  // address is beyond loopback and `token` is empty.
  HttpServer(const ListenAddress& address, std::string token, const StationBoard& board);
  ~HttpServer();  // stops and joins
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port bound (the one asked for, or the kernel's choice for 0).
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace korvane_monitor
