// Serving the router over TCP: HTTP/1.1 with keep-alive on an I/O pool of a few threads, until a
// shutdown signal; then the listener closes, idle connections close, and connections with a
// request in progress answer it before they close.
//
//   Result<TcpServer> server = TcpServer::bind(app_router(state), "127.0.0.1:8080");
//   fmt::print("Kelvarin server listening on {}\n", server->local_address());
//   KELVARIN_TRY_STATUS(server->run_until(shutdown_signal()));   // blocks until SIGINT/SIGTERM
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "executables/server/router.hpp"

namespace kelvarin::executables::server {

// A one-shot event. Copies share it; it fires once, and later triggers have no effect.
class ShutdownSignal {
 public:
  // An event that only trigger() fires.
  ShutdownSignal();

  void trigger() const;
  bool triggered() const;
  // Runs `callback` once the event fires, on the firing thread; at once when it has fired.
  void on_trigger(std::function<void()> callback) const;

 private:
  friend ShutdownSignal shutdown_signal();
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// An event that fires when the process receives SIGINT or SIGTERM, whichever comes first. The
// signals are watched by a thread of the event's own for as long as a copy of it lives. A
// SIGTERM handler that cannot be installed stops the process with "install SIGTERM handler"; a
// failure to listen for SIGINT counts as the signal having arrived.
ShutdownSignal shutdown_signal();

// The status as its number and reason phrase: "503 Service Unavailable".
std::string http_status_line(uint16_t status);

class TcpServer {
 public:
  // Listens on "host:port" (an IPv6 host in brackets; a name is resolved and its addresses are
  // tried in order; port 0 picks a free port). Fails when the address cannot be read or bound.
  static Result<TcpServer> bind(Router router, std::string_view bind_host_port,
                                std::size_t io_threads = 2);
  // The same with the service's router.
  static Result<TcpServer> bind(AppState state, std::string_view bind_host_port);

  TcpServer(TcpServer&&) noexcept;
  TcpServer& operator=(TcpServer&&) noexcept;
  ~TcpServer();

  // The bound address as "127.0.0.1:8080" or "[::1]:8080".
  std::string local_address() const;
  uint16_t port() const;

  // Serves until `shutdown` fires and every open connection has finished; call once.
  Status run_until(const ShutdownSignal& shutdown);

 private:
  struct Impl;
  explicit TcpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvarin::executables::server
