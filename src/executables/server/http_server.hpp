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

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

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

// How a connection marks its requests as local, which lets them pass authorization.
enum class RequestMark {
  kRemote,  // never
  kLocal,   // always (the resident socket)
  // A connection of the service's own user on the loopback resident HTTP listener: only a
  // request that passes the browser check for a service without authentication (its Host is
  // loopback, its Origin (if any) the same origin, and it is no cross-site fetch), and only while
  // the service has no credential configured. Others go through authorization as they are.
  kLocalIfBrowserSafe,
  // A connection of another user, or of an owner that could not be found, on that listener:
  // never local; authorization refuses its requests unless they carry a configured credential.
  kOtherUser,
};

// One connection being served.
class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  // Closes the connection now when it waits for a request, else after the current answer.
  virtual void stop() = 0;
  // Closes the connection now unless the router has its request, in which case the answer is
  // still sent and the connection closes after it.
  virtual void stop_unless_answering() = 0;
};

// Serves HTTP/1.1 with keep-alive on an accepted connection until the peer closes it or an error
// ends it (silently): every request goes to `router` with its local mark set by `mark`. The
// router must outlive the connection; while a request is with the router, the socket's
// execution context counts it as outstanding work. Handlers of one connection run one after
// another.
std::shared_ptr<HttpConnection> serve_http_connection(boost::asio::ip::tcp::socket socket,
                                                      const Router& router, RequestMark mark);
std::shared_ptr<HttpConnection> serve_http_connection(
    boost::asio::local::stream_protocol::socket socket, const Router& router, RequestMark mark);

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
