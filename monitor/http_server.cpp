/*
 * Reads the listen address and serves the station board over HTTP. A request first passes the
 * pre-routing handler, which answers 401 or lets it go on to its route; the two data routes take a
 * fresh snapshot of the board and format it on the spot. The board is held by reference, so it
 * must outlive the server.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/crypto.h>

#include "board_text.hpp"
#include "page_assets.hpp"

namespace korvane_monitor {

bool ListenAddress::loopback() const {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

ListenAddress parse_listen(const std::string& text) {
  // The last colon, since an IPv6 address has its own: "[::1]:9300" splits into "[::1]" and
  // "9300".
  const auto colon = text.rfind(':');
  const bool port_only = text.find_first_not_of("0123456789") == std::string::npos;
  if (text.empty() || (colon == std::string::npos && !port_only))
    throw std::invalid_argument("--listen: expected ADDR:PORT (e.g. 127.0.0.1:9300), got '" + text + "'");
  ListenAddress a;
  // Without an address: loopback.
  a.host = colon == std::string::npos || colon == 0 ? "127.0.0.1" : text.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  // stoi stops at the first character that is no digit: "93x" gives 93 with used 2 of 3, and is
  // refused below. When it throws, p stays -1 and fails the same test.
  size_t used = 0;
  int p = -1;
  try {
    p = std::stoi(port, &used);
  } catch (const std::exception&) {
  }
  if (port.empty() || used != port.size() || p < 0 || p > 65535)
    throw std::invalid_argument("--listen: the port in '" + text + "' must be 0 to 65535");
  a.port = p;
  return a;
}

namespace {

bool token_matches(const std::string& header, const std::string& token) {
  const std::string expected = "Bearer " + token;
  // The sizes must agree before the bytes are compared; CRYPTO_memcmp takes the same time wherever
  // they differ, so timing does not tell how much of a token was right.
  return header.size() == expected.size() &&
         CRYPTO_memcmp(header.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

HttpServer::HttpServer(const ListenAddress& address, std::string token, const StationBoard& board)
    : server_(std::make_unique<httplib::Server>()) {
  if (!address.loopback() && token.empty())
    throw std::runtime_error("--listen " + address.host +
                             ": an address beyond loopback needs a token (--token-file or "
                             "KORVANE_MONITOR_TOKEN)");
  httplib::Server& s = *server_;
  // Nothing here takes a body; a client cannot make it hold a large one.
  s.set_payload_max_length(64 * 1024);
  s.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
    // The page's own files hold no data; what it fetches asks for the token.
    const bool asset = req.path == "/" || req.path == "/page.js" || req.path == "/page.css";
    if (token.empty() || asset || token_matches(req.get_header_value("Authorization"), token))
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    res.set_content("a bearer token is required\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  s.Get("/metrics", [&board](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics_text(board.snapshot(), std::chrono::system_clock::now()),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  s.Get("/status.json", [&board](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(status_json(board.snapshot(), std::chrono::system_clock::now()),
                    "application/json");
  });
  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'");
    res.set_content(page_html(), "text/html; charset=utf-8");
  });
  s.Get("/page.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(page_js(), "text/javascript; charset=utf-8");
  });
  s.Get("/page.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(page_css(), "text/css; charset=utf-8");
  });
  if (address.port == 0) {
    port_ = s.bind_to_any_port(address.host);
    // A failed bind to any port gives a negative number; as 0 it meets the same check as a failed
    // fixed port.
    if (port_ < 0) port_ = 0;
  } else {
    port_ = s.bind_to_port(address.host, address.port) ? address.port : 0;
  }
  if (port_ == 0)
    throw std::runtime_error("--listen " + address.host + ":" + std::to_string(address.port) +
                             ": cannot listen there");
  // The port is bound by now, so a failure has already been thrown to the caller and port() is
  // right as soon as the constructor returns.
  thread_ = std::thread([&s] { s.listen_after_bind(); });
}

HttpServer::~HttpServer() {
  // stop makes listen_after_bind return, which the join waits for; destroying a thread still
  // joinable would end the process.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvane_monitor
