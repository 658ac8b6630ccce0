// Serving the router over TCP: HTTP/1.1 with keep-alive on an I/O pool of a few threads, until a
// shutdown signal; then the listener closes, idle connections close, and connections with a
// request in progress answer it before they close. A peer that stalls while it sends a request,
// or leaves a kept-alive connection unused, loses the connection after a deadline.
//
//   Result<TcpServer> server = TcpServer::bind(app_router(state), "127.0.0.1:8080");
//   fmt::print("Kelvarin server listening on {}\n", server->local_address());
//   KELVARIN_TRY_STATUS(server->run_until(shutdown_signal()));   // blocks until SIGINT/SIGTERM
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/error.hpp"
#include "server/router.hpp"

namespace kelvarin::server {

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

// The deadlines of the parts of a request that the peer controls; the router's own time-out
// covers the time spent answering. A request head must arrive whole within `head` (for a fresh
// connection counted from its start, for a kept-alive one from the request's first byte); a body
// must not pause longer than `body` between two pieces; a kept-alive connection waits `idle` for
// its next request; an answer being sent must not wait longer than `write` for the peer to take
// its next bytes. A head or body that stalls is answered 408 and the connection closes; an idle
// connection, or one whose peer stops reading its answer, closes without a word.
struct HttpDeadlines {
  // A head is a few hundred bytes that every real client sends at once; 10 s is a wide margin
  // for a slow network and still ends a peer that drips its head to hold a connection.
  static constexpr std::chrono::milliseconds kHead{10'000};
  // Bytes of a body in flight keep coming; 15 s without one means a stuck or hostile peer, while
  // a large body on a slow link still arrives, since only the pauses are limited.
  static constexpr std::chrono::milliseconds kBody{15'000};
  // HTTP client libraries keep pooled connections for about a minute between bursts of requests;
  // a connection nobody uses for longer is forgotten.
  static constexpr std::chrono::milliseconds kIdle{60'000};
  // A peer that takes none of its answer's bytes for 15 s no longer reads; the answer (up to
  // tens of megabytes) is dropped rather than held for ever.
  static constexpr std::chrono::milliseconds kWrite{15'000};

  std::chrono::milliseconds head = kHead;
  std::chrono::milliseconds body = kBody;
  std::chrono::milliseconds idle = kIdle;
  std::chrono::milliseconds write = kWrite;
};

// The size limits of a request head: a longer request line is answered 414, a larger head or
// more header fields 431; the connection closes after the answer.
inline constexpr std::size_t kHttpRequestLineLimit = 8 * 1024;
inline constexpr std::size_t kHttpHeadLimit = 64 * 1024;  // room for long bearer tokens
inline constexpr std::size_t kHttpHeaderFieldLimit = 100;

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

// Serves HTTP/1.1 with keep-alive on an accepted connection until the peer closes it, a deadline
// passes or an error ends it: every request goes to `router` with its local mark set by `mark`.
// The router must outlive the connection; while a request is with the router, the socket's
// execution context counts it as outstanding work. Handlers of one connection run one after
// another.
std::shared_ptr<HttpConnection> serve_http_connection(boost::asio::ip::tcp::socket socket,
                                                      const Router& router, RequestMark mark,
                                                      const HttpDeadlines& deadlines = {});
std::shared_ptr<HttpConnection> serve_http_connection(
    boost::asio::local::stream_protocol::socket socket, const Router& router, RequestMark mark,
    const HttpDeadlines& deadlines = {});

class TcpServer {
 public:
  // Listens on "host:port" (an IPv6 host in brackets; a name is resolved and its addresses are
  // tried in order; port 0 picks a free port). Fails when the address cannot be read or bound.
  static Result<TcpServer> bind(Router router, std::string_view bind_host_port,
                                std::size_t io_threads = 2, HttpDeadlines deadlines = {});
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

}  // namespace kelvarin::server
