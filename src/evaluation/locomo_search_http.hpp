// The small HTTP/1.1 server of the LoCoMo search server: keep-alive connections on a pool of I/O
// threads, and a separate pool of worker threads for the answers that take time, so that a slow
// or blocked answer never holds up the I/O threads (or the quick answers they give themselves).
//
//   auto server = Server::bind(*address, [](const Request& request) -> Routed { ... });
//   fmt::print(stderr, "listening on {}\n", address->to_string());
//   KELVARIN_TRY_STATUS((*server)->run());   // until stop()
//
// Request heads over 8 KiB are answered 431 and the connection is closed; a connection that
// sends nothing for 60 seconds (or stalls a request or an answer that long) is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::evaluation::locomo_search_http {

// An IP socket address as the command line gives it: "127.0.0.1:8099" or "[::1]:8099".
struct SocketAddress {
  std::string address;  // the IP address alone, without brackets
  std::uint16_t port = 0;
  bool is_v6 = false;
  bool is_loopback = false;

  // The address as it was parsed, brackets around an IPv6 address.
  std::string to_string() const;
};

// An IPv4 address and a port joined by a colon, or an IPv6 address in square brackets, a colon
// and the port; host names are refused ("invalid socket address syntax").
Result<SocketAddress> parse_socket_address(std::string_view text);

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the path and query as sent
};

struct Response {
  unsigned status = 200;
  std::string content_type;  // no content-type header when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
};

// What a route makes of a request: the answer at once, or work for the worker pool that answers.
using Deferred = std::function<Response()>;
using Routed = std::variant<Response, Deferred>;
// Called on an I/O thread; it must be quick and must not block.
using Handler = std::function<Routed(const Request&)>;

class Server {
 public:
  // Opens the listener on `address`. Threads: max(hardware concurrency, 2) for I/O and as many
  // workers. The system's error when the address cannot be bound.
  static Result<std::unique_ptr<Server>> bind(const SocketAddress& address, Handler handler);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The port the listener was bound to (the chosen one when the address asked for port 0).
  std::uint16_t port() const;
  // Serves on this thread and the I/O pool until stop(); the first failure of the I/O loop is
  // returned.
  Status run();
  // Ends run(): the listener and connections close; deferred work still running completes. Safe
  // from any thread.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvarin::evaluation::locomo_search_http
