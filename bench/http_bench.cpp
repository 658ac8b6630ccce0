// The memory service's HTTP front: how fast it answers over loopback with keep-alive, what
// authorization adds, and how fast the memory API answers on a real workspace store.
//
//   build/http_bench [REQUESTS_PER_CONNECTION] [MEMORIES] [MEMORY_REQUESTS]
//                    (defaults 20000, 10000 and 1000; "http_bench 2000 1000 200" is a quick run)
//
// Everything runs in this process, on one workspace opened the way the service opens it (its
// owner lock, its store, its staged writer on the service's write schedule) on tmpfs (/dev/shm
// when there is one, else the temporary folder). A keep-alive client of raw sockets talks to it.
//
// The front, on the empty store over TCP on 127.0.0.1: GET /health (public), and POST /search
// (a valid search, answered 200 after the whole authorization gate; the search of the empty
// store is part of the figure) with a server token and with a JSON Web Token; on 1 connection
// (latency p50 and p99) and on 64 connections at once (requests per second). Then validate_jwt
// alone, per call. Targets: p50 under 100 us on one connection; at least 20,000 requests/s with 64
// connections (on 2 cores); JWT validation under 10 us per request.
//
// The resident loopback listener's same-user check: GET /health over a loopback connection served
// as the resident HTTP listener serves it (the owner of the connection's other end asked of the
// kernel) and without the lookup, side by side in alternating order over 5 rounds, on one kept-
// alive connection and with a new connection per request (the check runs once per connection).
// Then the real listener of server::serve, and the lookup alone (netlink and /proc/net/tcp).
// Target: the check adds at most 20 us to either p50.
//
// The memory API, over TCP and over the workspace's Unix socket (served by the local transports):
// MEMORIES memories of one user in a few sessions are added through POST /add/batch (128 per
// batch) and flushed, then listed page by page; then on one connection per transport, p50 and p99
// over MEMORY_REQUESTS requests each: POST /add without waiting for visibility, POST
// /v1/memories/search (top_k 5, queries from the seeded vocabulary) and GET /v1/memories/{id}.
// Last, search over TCP again while 4 other connections add continuously, and once more idle on
// the store those adds grew (to tell the load from the growth). Targets: search p50 under 8 ms,
// GET p50 under 1 ms, /add p50 under 2 ms; search p99 under load within 1.5x of the idle search
// p99 of the same run.
//
// The run fails (exit 1) when an answer has another status than expected, when a search over TCP
// and the same search over the socket return different hits, when a GET returns another memory
// than the one asked for, or when the listed pages do not hold every seeded memory. Missed targets
// are printed, not failed. Run it under `taskset -c 0,1` for the 2-core figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/hmac.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/ip/address.hpp>

#include "common/socket_peer.hpp"
#include "local_ipc/paths.hpp"
#include "server/app_state.hpp"
#include "server/args.hpp"
#include "server/auth.hpp"
#include "server/http_server.hpp"
#include "server/local_transport.hpp"
#include "server/router.hpp"
#include "server/workspaces.hpp"
#include "support/check.hpp"
#include "support/figures.hpp"
#include "support/http.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
namespace server = kelvarin::server;
using kelvarin::bench::check;
using kelvarin::bench::micros_since;
using kelvarin::bench::percent_encoded;
using kelvarin::bench::quantile;
using kelvarin::bench::Rng;
using kelvarin::bench::usable_cores;
using kelvarin::bench::verdict;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The workspace folder, removed when a failed check ends the run.
fs::path g_bench_root;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "http_bench: %s\n", what.c_str());
  if (!g_bench_root.empty()) {
    std::error_code ignored;
    fs::remove_all(g_bench_root, ignored);
  }
  std::exit(1);
}

std::string base64url(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out.push_back(kAlphabet[(value >> (bits - 6)) & 63]);
      bits -= 6;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(value << (6 - bits)) & 63]);
  return out;
}

std::string mint_jwt(const std::string& secret, const std::string& sub) {
  const std::string head = base64url(R"({"alg":"HS256","typ":"JWT"})");
  const std::string body = base64url(
      fmt::format(R"({{"sub":"{}","exp":{}}})", sub, static_cast<long>(std::time(nullptr)) + 3600));
  const std::string signed_part = head + "." + body;
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
       &length);
  return signed_part + "." + base64url(std::string(reinterpret_cast<char*>(mac), length));
}

// ---- the client ---------------------------------------------------------------------------------

using Reply = kelvarin::bench::HttpReply;

// One keep-alive connection, over TCP to 127.0.0.1 or over a Unix socket, that sends a request
// and reads its answer whole (the service always sends a Content-Length, or no body).
class HttpClient {
 public:
  explicit HttpClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fail(fmt::format("connect to port {}: {}", port, std::strerror(errno)));
    }
  }
  explicit HttpClient(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof address.sun_path) fail("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fail(fmt::format("connect to {}: {}", path, std::strerror(errno)));
    }
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient() { ::close(fd_); }

  Reply exchange(std::string_view request) {
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) fail(fmt::format("send: {}", std::strerror(errno)));
      sent += static_cast<size_t>(n);
    }
    for (;;) {
      if (std::optional<Reply> reply = kelvarin::bench::take_http_reply(buffer_)) {
        return std::move(*reply);
      }
      char chunk[16384];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) fail("the service closed the connection");
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

std::string http_get(std::string_view target) {
  return kelvarin::bench::http_get(target, "127.0.0.1");
}

std::string http_post(std::string_view target, std::string_view body,
                      std::string_view authorization = {}) {
  return kelvarin::bench::http_post(target, body, "127.0.0.1", authorization);
}

void expect_status(const Reply& reply, int expected, std::string_view what) {
  if (auto why = kelvarin::bench::unexpected_status(reply, expected, what)) fail(*why);
}

json parsed(const Reply& reply, std::string_view what) {
  json value = json::parse(reply.body, nullptr, false);
  if (value.is_discarded()) fail(fmt::format("{} answered no JSON: {}", what, reply.body));
  return value;
}

// ---- figures ------------------------------------------------------------------------------------

// One row of the memory API: p50 and p99 in milliseconds beside the p50 target. True when met.
bool print_latency(std::string_view what, const std::vector<double>& micros, double target_p50_ms) {
  const double p50 = quantile(micros, 0.5) / 1000;
  const double p99 = quantile(micros, 0.99) / 1000;
  const bool met = p50 < target_p50_ms;
  std::printf("%-44s p50 %7.3f ms, p99 %7.3f ms over %zu (target p50 < %g ms: %s)\n",
              std::string(what).c_str(), p50, p99, micros.size(), target_p50_ms, verdict(met));
  return met;
}

// ---- serving ------------------------------------------------------------------------------------

struct TcpServing {
  server::TcpServer server;
  server::ShutdownSignal stop;
  std::thread thread;
};

std::unique_ptr<TcpServing> serve_tcp(server::AppState state) {
  auto bound = server::TcpServer::bind(std::move(state), "127.0.0.1:0");
  check(bound, "bind");
  auto serving = std::make_unique<TcpServing>(TcpServing{std::move(bound).value(), {}, {}});
  serving->thread =
      std::thread([s = serving.get()] { check(s->server.run_until(s->stop), "serve"); });
  return serving;
}

void stop(std::unique_ptr<TcpServing>& serving) {
  serving->stop.trigger();
  serving->thread.join();
  serving.reset();
}

// The workspace's local transports (its socket, and the file queue beside it) on a thread of
// their own, as a resident service serves them.
struct SocketServing {
  server::Router router;
  fs::path socket;
  server::ShutdownSignal stop;
  kelvarin::Status result;
  std::thread thread;
};

std::unique_ptr<SocketServing> serve_socket(const fs::path& root, server::AppState state) {
  auto socket = kelvarin::local_ipc::socket_path(root);
  check(socket, "socket path");
  auto serving = std::make_unique<SocketServing>(
      SocketServing{server::app_router(std::move(state)), *socket, {}, {}, {}});
  serving->thread = std::thread([root, s = serving.get()] {
    s->result = server::serve(root, s->router, std::nullopt, false, std::nullopt, s->stop);
  });
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::error_code error;
    if (fs::is_socket(fs::symlink_status(serving->socket, error))) break;
    if (Clock::now() > deadline) fail("the workspace socket did not come up");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return serving;
}

void stop(std::unique_ptr<SocketServing>& serving) {
  serving->stop.trigger();
  serving->thread.join();
  check(serving->result, "serving the socket");
  serving.reset();
}

// ---- the service's front: health and authorization ------------------------------------------

void measure(const char* what, uint16_t port, const std::string& request, int per_connection,
             int expected_status) {
  {
    HttpClient connection(port);
    for (int i = 0; i < 200; ++i)
      expect_status(connection.exchange(request), expected_status, what);  // warm-up
    std::vector<double> latencies;
    latencies.reserve(per_connection);
    for (int i = 0; i < per_connection; ++i) {
      const auto start = Clock::now();
      const Reply reply = connection.exchange(request);
      latencies.push_back(micros_since(start));
      expect_status(reply, expected_status, what);
    }
    std::printf("%s, 1 connection: p50 %.1f us, p99 %.1f us (target p50 < 100 us)\n", what,
                quantile(latencies, 0.5), quantile(latencies, 0.99));
  }
  constexpr int kConnections = 64;
  const int each = std::max(per_connection / 16, 200);
  std::vector<std::thread> clients;
  std::atomic<int> wrong_status{0};
  const auto start = Clock::now();
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&] {
      HttpClient connection(port);
      for (int i = 0; i < each; ++i) {
        const int status = connection.exchange(request).status;
        if (status != expected_status) wrong_status = status;
      }
    });
  }
  for (auto& client : clients)
    client.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (wrong_status != 0) {
    fail(fmt::format("{} answered {}, not {}", what, wrong_status.load(), expected_status));
  }
  std::printf("%s, %d connections: %.0f requests/s (target >= 20,000 on 2 cores; %d cores here)\n",
              what, kConnections, kConnections * each / seconds, usable_cores());
}

// The front on the workspace's empty store: health without secrets, a valid search with a server
// token and with a JSON Web Token, then validate_jwt alone.
void measure_front(const server::AppState& workspace, int per_connection) {
  const std::string secret = "bench-secret";
  const std::string token = "bench-token";
  const std::string jwt = mint_jwt(secret, "bench-user");
  const std::string search_body = R"({"query":"deploy rollback","user_id":"bench-user","top_k":5})";

  auto open = serve_tcp(workspace);
  measure("GET /health, no authentication", open->server.port(), http_get("/health"),
          per_connection, 200);
  stop(open);

  server::AppState token_state = workspace;
  token_state.server_token = std::make_shared<const std::string>(token);
  auto with_token = serve_tcp(std::move(token_state));
  measure("POST /search, server token", with_token->server.port(),
          http_post("/search", search_body, token), per_connection, 200);
  stop(with_token);

  server::AppState jwt_state = workspace;
  jwt_state.jwt_secret = std::make_shared<const std::string>(secret);
  auto with_jwt = serve_tcp(std::move(jwt_state));
  measure("POST /search, JSON Web Token", with_jwt->server.port(),
          http_post("/search", search_body, "Bearer " + jwt), per_connection, 200);
  stop(with_jwt);

  constexpr int kValidations = 200000;
  const int64_t now = std::time(nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < kValidations; ++i)
    check(server::validate_jwt(jwt, secret, now), "validate_jwt");
  const double per_call = micros_since(start) / kValidations;
  std::printf("validate_jwt: %.2f us per token (target < 10 us)\n", per_call);
}

// ---- the resident loopback listener: the same-user check -------------------------------------

// A loopback listener whose connections are served either as the resident HTTP listener serves
// them (the owner of each connection's other end asked of the kernel, from the addresses the
// accept gives) or with the mark it gave before it asked, so that the two differ by the check
// only.
class LoopbackServing {
 public:
  LoopbackServing(const server::Router& router, bool check)
      : router_(router),
        check_(check),
        acceptor_(io_,
                  boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        local_(acceptor_.local_endpoint()) {
    accept();
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  ~LoopbackServing() {
    io_.stop();
    for (std::thread& thread : threads_)
      thread.join();
  }

  uint16_t port() const { return local_.port(); }

 private:
  void accept() {
    acceptor_.async_accept(peer_, [this](boost::system::error_code error,
                                         boost::asio::ip::tcp::socket connection) {
      if (error) return;
      const server::RequestMark mark = check_ ? server::loopback_connection_mark(local_, peer_)
                                              : server::RequestMark::kLocalIfBrowserSafe;
      // Only the open ones are kept, as the resident keeps them: a closed connection's
      // memory goes back for the next one.
      std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
      connections_.push_back(server::serve_http_connection(std::move(connection), router_, mark));
      accept();
    });
  }

  const server::Router& router_;
  bool check_;
  boost::asio::io_context io_{2};
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::ip::tcp::endpoint peer_;  // of the connection being accepted
  std::vector<std::weak_ptr<server::HttpConnection>> connections_;  // on the accept handler
  std::vector<std::thread> threads_;
};

// One request over `connection`, in microseconds.
double timed_exchange(HttpClient& connection, const std::string& request, std::string_view what) {
  const auto start = Clock::now();
  const Reply reply = connection.exchange(request);
  const double micros = micros_since(start);
  expect_status(reply, 200, what);
  return micros;
}

// One request on a connection of its own (connect, ask, read the answer), in microseconds.
double timed_new_connection(uint16_t port, const std::string& request) {
  const auto start = Clock::now();
  HttpClient connection(port);
  const Reply reply = connection.exchange(request);
  const double micros = micros_since(start);
  expect_status(reply, 200, "GET /health on a new connection");
  return micros;
}

// p50 of `requests` requests on one kept-alive connection, in microseconds.
double keep_alive_p50(uint16_t port, const std::string& request, int requests) {
  HttpClient connection(port);
  for (int i = 0; i < 200; ++i)
    timed_exchange(connection, request, "GET /health");
  std::vector<double> micros;
  micros.reserve(requests);
  for (int i = 0; i < requests; ++i)
    micros.push_back(timed_exchange(connection, request, "GET /health"));
  return quantile(micros, 0.5);
}

// p50 of `requests` requests each on a connection of its own.
double new_connection_p50(uint16_t port, const std::string& request, int requests) {
  std::vector<double> micros;
  micros.reserve(requests);
  for (int i = -20; i < requests; ++i) {
    const double took = timed_new_connection(port, request);
    if (i >= 0) micros.push_back(took);
  }
  return quantile(micros, 0.5);
}

double median_of(std::vector<double> values) {
  return quantile(std::move(values), 0.5);
}

// The check on and off side by side: both listeners serve at once and the requests alternate
// between them (which goes first alternates too), so that the machine's load weighs on both
// alike; over several rounds. Then the real listener of server::serve with the check, and the
// kernel lookup alone.
void measure_peer_check(const fs::path& root, const server::AppState& workspace,
                        int per_connection) {
  constexpr int kRounds = 5;
  const int keep_alive_requests = std::max(per_connection / 4, 1000);
  const int fresh_requests = std::max(per_connection / 20, 500);
  const server::Router router = server::app_router(workspace);
  const std::string request = http_get("/health");
  std::vector<double> kept_off, kept_on, fresh_off, fresh_on;
  for (int round = 0; round < kRounds; ++round) {
    LoopbackServing off(router, false);
    LoopbackServing on(router, true);
    std::vector<double> round_kept_off, round_kept_on, round_fresh_off, round_fresh_on;
    {
      HttpClient to_off(off.port());
      HttpClient to_on(on.port());
      for (int i = -200; i < keep_alive_requests; ++i) {
        const bool off_first = i % 2 == 0;
        const double first = timed_exchange(off_first ? to_off : to_on, request, "GET /health");
        const double second = timed_exchange(off_first ? to_on : to_off, request, "GET /health");
        if (i < 0) continue;
        round_kept_off.push_back(off_first ? first : second);
        round_kept_on.push_back(off_first ? second : first);
      }
    }
    for (int i = -20; i < fresh_requests; ++i) {
      const bool off_first = i % 2 == 0;
      const double first = timed_new_connection(off_first ? off.port() : on.port(), request);
      const double second = timed_new_connection(off_first ? on.port() : off.port(), request);
      if (i < 0) continue;
      round_fresh_off.push_back(off_first ? first : second);
      round_fresh_on.push_back(off_first ? second : first);
    }
    kept_off.push_back(quantile(round_kept_off, 0.5));
    kept_on.push_back(quantile(round_kept_on, 0.5));
    fresh_off.push_back(quantile(round_fresh_off, 0.5));
    fresh_on.push_back(quantile(round_fresh_on, 0.5));
    std::printf(
        "loopback listener round %d: keep-alive p50 off %.1f us, on %.1f us; new connection per "
        "request p50 off %.1f us, on %.1f us\n",
        round + 1, kept_off.back(), kept_on.back(), fresh_off.back(), fresh_on.back());
  }
  const double kept_added = median_of(kept_on) - median_of(kept_off);
  const double fresh_added = median_of(fresh_on) - median_of(fresh_off);
  std::printf(
      "same-user check, median of %d rounds: keep-alive p50 %.1f -> %.1f us (%+.1f us), new "
      "connection per request p50 %.1f -> %.1f us (%+.1f us) (target: adds <= 20 us: %s)\n",
      kRounds, median_of(kept_off), median_of(kept_on), kept_added, median_of(fresh_off),
      median_of(fresh_on), fresh_added, verdict(kept_added <= 20 && fresh_added <= 20));

  // The listener itself, as a resident runs it (its socket and file queue beside it).
  {
    const uint16_t port = kelvarin::bench::free_loopback_port();
    server::ShutdownSignal stop;
    kelvarin::Status result;
    std::thread serving([&] {
      result =
          server::serve(root, router, fmt::format("127.0.0.1:{}", port), false, std::nullopt, stop);
    });
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) break;
      if (Clock::now() > deadline) fail("the resident HTTP listener did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double kept = keep_alive_p50(port, request, keep_alive_requests);
    const double fresh = new_connection_p50(port, request, fresh_requests);
    stop.trigger();
    serving.join();
    check(result, "serving the resident HTTP listener");
    std::printf(
        "server::serve loopback listener (check on): keep-alive p50 %.1f us, new connection "
        "per request p50 %.1f us\n",
        kept, fresh);
  }

  // The kernel lookup alone, on one live connection.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listener(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::asio::ip::tcp::socket client(io);
    client.connect(listener.local_endpoint());
    boost::asio::ip::tcp::socket accepted(io);
    listener.accept(accepted);
    const boost::asio::ip::tcp::endpoint local = accepted.local_endpoint();
    const boost::asio::ip::tcp::endpoint peer = accepted.remote_endpoint();
    namespace socket_peer = kelvarin::common::socket_peer;
    using Lookup = std::function<kelvarin::Result<uint32_t>()>;
    const int fd = accepted.native_handle();
    const std::vector<std::pair<const char*, Lookup>> lookups = {
        {"netlink, addresses known (as the listener asks)",
         [&] { return socket_peer::tcp_peer_uid(*local.data(), *peer.data()); }},
        {"netlink, addresses asked of the socket",
         [&] { return socket_peer::tcp_peer_uid_netlink(fd); }},
        {"/proc/net/tcp (without netlink)", [&] { return socket_peer::tcp_peer_uid_proc(fd); }},
    };
    for (const auto& [name, lookup] : lookups) {
      const int lookups_run = std::string_view(name).starts_with("/proc") ? 2000 : 20000;
      std::vector<double> micros;
      micros.reserve(lookups_run);
      for (int i = 0; i < lookups_run; ++i) {
        const auto start = Clock::now();
        auto owner = lookup();
        micros.push_back(micros_since(start));
        if (!owner.ok() || *owner != ::geteuid()) {
          fail(fmt::format("the {} lookup answered {}", name,
                           owner.ok() ? std::to_string(*owner) : owner.error().to_string()));
        }
      }
      std::printf("peer owner lookup through %s: p50 %.2f us, p99 %.2f us\n", name,
                  quantile(micros, 0.5), quantile(micros, 0.99));
    }
  }
}

// ---- the memory API -----------------------------------------------------------------------------

constexpr const char* kUser = "bench-user";
constexpr size_t kSessions = 6;
constexpr size_t kBatch = 128;

const char* const kPeople[] = {"Alice", "Bruno", "Chen", "Dana",  "Emeka", "Farah",
                               "Gita",  "Hiro",  "Ines", "Jonas", "Kaito", "Leila"};
const char* const kComponents[] = {
    "indexer", "gateway",   "scheduler", "migrator",  "exporter", "replica", "cache",   "pipeline",
    "webhook", "dashboard", "tokenizer", "compactor", "journal",  "ledger",  "crawler", "router"};
const char* const kEvents[] = {"outage",   "rollback",  "release",   "incident",
                               "upgrade",  "migration", "benchmark", "audit",
                               "failover", "hotfix",    "retro",     "demo"};
const char* const kFaults[] = {
    "timed out",       "crashed",    "slowed down",        "leaked memory", "dropped requests",
    "ran out of disk", "deadlocked", "stalled on startup", "flapped",       "returned stale data"};
const char* const kActions[] = {"pinned",  "bumped",  "rolled back", "profiled",
                                "rewrote", "sharded", "throttled",   "documented",
                                "patched", "doubled", "halved",      "disabled"};
const char* const kThings[] = {"connection pool", "retry budget", "timeout",         "batch size",
                               "heap limit",      "feature flag", "TLS certificate", "cron job",
                               "index shard",     "worker count", "query plan",      "log level"};
const char* const kProjects[] = {"atlas", "borealis", "cobalt",  "delta",
                                 "ember", "fjord",    "granite", "harbor"};
const char* const kDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"};

// The memories and queries of the run: sentences an agent would keep about a team's services,
// the same on every machine.
class BenchText {
 public:
  explicit BenchText(uint64_t seed) : rng_(seed) {}

  std::string sentence(size_t serial) {
    const char* person = rng_.pick(kPeople);
    const char* component = rng_.pick(kComponents);
    const char* event = rng_.pick(kEvents);
    const char* project = rng_.pick(kProjects);
    const char* thing = rng_.pick(kThings);
    std::string text;
    switch (rng_.below(5)) {
      case 0:
        text = fmt::format("{} said the {} {} during the {} on {}.", person, component,
                           rng_.pick(kFaults), event, rng_.pick(kDays));
        break;
      case 1:
        text = fmt::format("We {} the {} of the {} in {} after the {}.", rng_.pick(kActions), thing,
                           component, project, event);
        break;
      case 2:
        text = fmt::format("{} prefers to check the {} of the {} before every {} of {}.", person,
                           thing, component, event, project);
        break;
      case 3:
        text = fmt::format("The {} of {} is planned for {}; {} owns the {} until then.", event,
                           project, rng_.pick(kDays), person, component);
        break;
      default:
        text = fmt::format("The {} in {} {} because the {} was wrong, so {} {} it.", component,
                           project, rng_.pick(kFaults), thing, person, rng_.pick(kActions));
        break;
    }
    return text + fmt::format(" Ticket {}-{}.", project, serial);
  }

  // Two or three words of the vocabulary, as an agent asks: every query finds memories.
  std::string query() {
    switch (rng_.below(4)) {
      case 0:
        return fmt::format("{} {}", rng_.pick(kComponents), rng_.pick(kEvents));
      case 1:
        return fmt::format("what did {} say about the {}", rng_.pick(kPeople),
                           rng_.pick(kComponents));
      case 2:
        return fmt::format("{} {} {}", rng_.pick(kThings), rng_.pick(kComponents),
                           rng_.pick(kProjects));
      default:
        return fmt::format("why did the {} {}", rng_.pick(kComponents), rng_.pick(kFaults));
    }
  }

 private:
  Rng rng_;
};

json add_request(const std::string& request_id, size_t serial, std::string content) {
  return json{
      {"request_id", request_id},
      {"messages", json::array({json{{"role", serial % 2 == 0 ? "user" : "assistant"},
                                     {"timestamp", 1'760'000'000'000 + int64_t(serial) * 60'000},
                                     {"content", std::move(content)}}})},
      {"user_id", kUser},
      {"session_id", fmt::format("bench-session-{}", serial % kSessions)}};
}

std::string search_request(const std::string& query) {
  return http_post("/v1/memories/search",
                   json{{"query", query}, {"user_id", kUser}, {"top_k", 5}}.dump());
}

// The hit ids of a search answer, in rank order; every hit must be the bench user's.
std::vector<std::string> hit_ids(const Reply& reply) {
  const json answer = parsed(reply, "POST /v1/memories/search");
  std::vector<std::string> ids;
  for (const json& hit : answer.at("data")) {
    if (hit.contains("user_id") && hit["user_id"] != kUser) {
      fail("a search answered a memory of " + hit["user_id"].dump());
    }
    ids.push_back(hit.at("id").get<std::string>());
  }
  return ids;
}

void flush(HttpClient& client) {
  expect_status(client.exchange(http_post("/flush", "")), 204, "POST /flush");
}

// Adds `memories` memories in batches of 128, flushes, and answers how long the adding took.
double seed(HttpClient& client, BenchText& text, size_t memories) {
  const auto start = Clock::now();
  for (size_t first = 0; first < memories; first += kBatch) {
    const size_t count = std::min(kBatch, memories - first);
    json batch = json::array();
    for (size_t i = first; i < first + count; ++i)
      batch.push_back(add_request(fmt::format("seed-{}", i), i, text.sentence(i)));
    const Reply reply = client.exchange(http_post("/add/batch", batch.dump()));
    expect_status(reply, 200, "POST /add/batch");
    const json answers = parsed(reply, "POST /add/batch");
    if (!answers.is_array() || answers.size() != count) {
      fail(fmt::format("POST /add/batch answered {} results for {} requests", answers.size(),
                       count));
    }
    for (const json& answer : answers) {
      if (answer.value("success", false) != true) fail("a seeded add failed: " + answer.dump());
    }
  }
  flush(client);
  return micros_since(start) / 1e6;
}

// Every memory id of the bench user, page by page. The first page must be full and the pages
// must hold exactly `expected` memories.
std::vector<std::string> list_all(HttpClient& client, size_t expected) {
  std::vector<std::string> ids;
  std::optional<std::string> cursor;
  size_t pages = 0;
  do {
    std::string target = fmt::format("/v1/memories?user_id={}&limit=100", kUser);
    if (cursor) target += "&cursor=" + percent_encoded(*cursor);
    const Reply reply = client.exchange(http_get(target));
    expect_status(reply, 200, "GET /v1/memories");
    const json page = parsed(reply, "GET /v1/memories");
    for (const json& record : page.at("data")) {
      if (record.at("user_id") != kUser) fail("the list holds " + record.dump());
      ids.push_back(record.at("id").get<std::string>());
    }
    if (pages++ == 0 && page.at("data").size() != std::min<size_t>(100, expected)) {
      fail(fmt::format("the first list page holds {} memories", page.at("data").size()));
    }
    cursor.reset();
    if (page.at("next_cursor").is_string()) cursor = page["next_cursor"].get<std::string>();
  } while (cursor);
  if (ids.size() != expected) {
    fail(fmt::format("the list pages hold {} memories, not {}", ids.size(), expected));
  }
  if (std::set<std::string>(ids.begin(), ids.end()).size() != ids.size()) {
    fail("the list pages repeat a memory");
  }
  return ids;
}

// POST /add without waiting for visibility, each request new.
std::vector<double> time_adds(HttpClient& client, BenchText& text, std::string_view transport,
                              int requests) {
  std::vector<double> micros;
  micros.reserve(requests);
  for (int i = -20; i < requests; ++i) {  // the first 20 warm the connection up
    const std::string request_id = fmt::format("add-{}-{}", transport, i + 20);
    const std::string request = http_post(
        "/add", add_request(request_id, size_t(i + 20), text.sentence(size_t(i + 20))).dump());
    const auto start = Clock::now();
    const Reply reply = client.exchange(request);
    if (i >= 0) micros.push_back(micros_since(start));
    expect_status(reply, 200, "POST /add");
    const json answer = parsed(reply, "POST /add");
    if (answer.value("request_id", "") != request_id || answer.value("success", false) != true) {
      fail("POST /add answered " + reply.body);
    }
  }
  return micros;
}

std::vector<double> time_gets(HttpClient& client, const std::vector<std::string>& ids,
                              int requests) {
  std::vector<double> micros;
  micros.reserve(requests);
  Rng rng(7);
  for (int i = -20; i < requests; ++i) {
    const std::string& id = ids[rng.below(ids.size())];
    const std::string request =
        http_get(fmt::format("/v1/memories/{}?user_id={}", percent_encoded(id), kUser));
    const auto start = Clock::now();
    const Reply reply = client.exchange(request);
    if (i >= 0) micros.push_back(micros_since(start));
    expect_status(reply, 200, "GET /v1/memories/{id}");
    const json record = parsed(reply, "GET /v1/memories/{id}");
    if (record.value("id", "") != id || record.value("user_id", "") != kUser) {
      fail(fmt::format("GET of {} answered {}", id, reply.body.substr(0, 300)));
    }
  }
  return micros;
}

struct SearchFigures {
  std::vector<double> tcp;
  std::vector<double> socket;
  size_t empty = 0;    // searches that found nothing
  double slowest = 0;  // microseconds, either transport
  std::string slowest_query;
};

// Each query over TCP and over the socket: both must answer the same hits.
SearchFigures time_searches(HttpClient& tcp, HttpClient& socket,
                            const std::vector<std::string>& queries, int requests) {
  SearchFigures figures;
  const int warm_up = static_cast<int>(queries.size());
  for (int i = -warm_up; i < requests; ++i) {
    const std::string& query = queries[size_t(i + warm_up) % queries.size()];
    const std::string request = search_request(query);
    // Each transport goes first every other time, so that neither gains from the other's run.
    Reply over_tcp;
    Reply over_socket;
    double tcp_micros = 0;
    double socket_micros = 0;
    auto timed = [&](HttpClient& client, Reply& reply, double& micros) {
      const auto start = Clock::now();
      reply = client.exchange(request);
      micros = micros_since(start);
    };
    if (i % 2 == 0) {
      timed(tcp, over_tcp, tcp_micros);
      timed(socket, over_socket, socket_micros);
    } else {
      timed(socket, over_socket, socket_micros);
      timed(tcp, over_tcp, tcp_micros);
    }
    expect_status(over_tcp, 200, "POST /v1/memories/search over TCP");
    expect_status(over_socket, 200, "POST /v1/memories/search over the socket");
    const std::vector<std::string> hits = hit_ids(over_tcp);
    if (hits != hit_ids(over_socket)) {
      fail(fmt::format("\"{}\" found other memories over TCP than over the socket:\n{}\n{}", query,
                       over_tcp.body.substr(0, 500), over_socket.body.substr(0, 500)));
    }
    if (i < 0) continue;
    if (hits.empty()) ++figures.empty;
    if (std::max(tcp_micros, socket_micros) > figures.slowest) {
      figures.slowest = std::max(tcp_micros, socket_micros);
      figures.slowest_query = query;
    }
    figures.tcp.push_back(tcp_micros);
    figures.socket.push_back(socket_micros);
  }
  return figures;
}

// Searches on one connection, the queries in turn, until `requests` or `stop()`.
template <typename Stop>
std::vector<double> time_searches_on(HttpClient& client, const std::vector<std::string>& queries,
                                     int requests, std::string_view what, Stop stop) {
  std::vector<double> micros;
  micros.reserve(requests);
  for (int i = 0; i < requests && !stop(); ++i) {
    const std::string request = search_request(queries[size_t(i) % queries.size()]);
    const auto sent = Clock::now();
    const Reply reply = client.exchange(request);
    micros.push_back(micros_since(sent));
    expect_status(reply, 200, fmt::format("POST /v1/memories/search {}", what));
    hit_ids(reply);
  }
  return micros;
}

struct LoadedFigures {
  std::vector<double> search;
  uint64_t adds = 0;
  double seconds = 0;
};

// Search over TCP while `writers` other connections POST /add as fast as they are answered.
LoadedFigures time_loaded_searches(uint16_t port, const std::vector<std::string>& queries,
                                   int requests, int writers) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> adds{0};
  std::atomic<int> wrong_status{0};
  std::string wrong_body;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      HttpClient client(port);
      BenchText text(1000 + uint64_t(w));
      for (size_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
        const std::string request = http_post(
            "/add",
            add_request(fmt::format("load-{}-{}", w, i), i, text.sentence(1'000'000 + i)).dump());
        const Reply reply = client.exchange(request);
        if (reply.status != 200) {
          int expected = 0;
          if (wrong_status.compare_exchange_strong(expected, reply.status)) {
            wrong_body = reply.body;
          }
          return;
        }
        adds.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // The writers are under way before the first timed search.
  while (adds.load() < uint64_t(writers) * 10 && wrong_status.load() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  LoadedFigures figures;
  HttpClient client(port);
  const uint64_t adds_before = adds.load();
  const auto start = Clock::now();
  figures.search = time_searches_on(client, queries, requests, "under load",
                                    [&] { return wrong_status.load() != 0; });
  figures.seconds = micros_since(start) / 1e6;
  figures.adds = adds.load() - adds_before;
  done = true;
  for (std::thread& thread : threads)
    thread.join();
  if (wrong_status != 0) {
    fail(fmt::format("POST /add under load answered {}: {}", wrong_status.load(), wrong_body));
  }
  return figures;
}

void measure_memory_api(const fs::path& root, const server::AppState& workspace, size_t memories,
                        int requests) {
  auto tcp_serving = serve_tcp(workspace);
  auto socket_serving = serve_socket(root, workspace);
  bool all_met = true;
  {
    HttpClient tcp(tcp_serving->server.port());
    HttpClient socket(socket_serving->socket);
    BenchText text(42);

    const double seeding = seed(tcp, text, memories);
    std::printf(
        "seeded %zu memories through POST /add/batch and POST /flush in %.1f s "
        "(%.0f memories/s)\n",
        memories, seeding, double(memories) / seeding);
    const std::vector<std::string> ids = list_all(tcp, memories);
    std::printf("GET /v1/memories pages list all %zu memories\n", ids.size());

    BenchText added(43);
    all_met &= print_latency("POST /add, no wait, TCP", time_adds(tcp, added, "tcp", requests), 2);
    all_met &= print_latency("POST /add, no wait, socket",
                             time_adds(socket, added, "socket", requests), 2);
    flush(tcp);

    BenchText asked(44);
    std::set<std::string> distinct;
    while (distinct.size() < 200)
      distinct.insert(asked.query());
    const std::vector<std::string> queries(distinct.begin(), distinct.end());
    const SearchFigures searched = time_searches(tcp, socket, queries, requests);
    all_met &= print_latency("POST /v1/memories/search, top_k 5, TCP", searched.tcp, 8);
    all_met &= print_latency("POST /v1/memories/search, top_k 5, socket", searched.socket, 8);
    std::printf(
        "  the same %zu searches found the same hits over TCP and the socket "
        "(%zu found nothing)\n",
        searched.tcp.size(), searched.empty);
    std::printf("  the slowest took %.3f ms: \"%s\"\n", searched.slowest / 1000,
                searched.slowest_query.c_str());

    all_met &= print_latency("GET /v1/memories/{id}, TCP", time_gets(tcp, ids, requests), 1);
    all_met &= print_latency("GET /v1/memories/{id}, socket", time_gets(socket, ids, requests), 1);

    constexpr int kWriters = 4;
    const LoadedFigures loaded =
        time_loaded_searches(tcp_serving->server.port(), queries, requests, kWriters);
    all_met &= print_latency("POST /v1/memories/search, 4 adding, TCP", loaded.search, 8);
    const double idle_p99 = quantile(searched.tcp, 0.99);
    const double loaded_p99 = quantile(loaded.search, 0.99);
    const double ratio = loaded_p99 / idle_p99;
    std::printf("  %d connections added %llu memories meanwhile (%.0f adds/s)\n", kWriters,
                static_cast<unsigned long long>(loaded.adds), double(loaded.adds) / loaded.seconds);
    std::printf("search p99 under load / idle: %.3f ms / %.3f ms = %.2fx (target <= 1.5x: %s)\n",
                loaded_p99 / 1000, idle_p99 / 1000, ratio, verdict(ratio <= 1.5));
    all_met &= ratio <= 1.5;
    flush(tcp);

    // The adds under load grew the store: idle again, the same searches on the grown store.
    const std::vector<double> idle_again =
        time_searches_on(tcp, queries, requests, "after the load", [] { return false; });
    all_met &= print_latency("POST /v1/memories/search, idle again, TCP", idle_again, 8);
    const double again_p99 = quantile(idle_again, 0.99);
    std::printf("search p99 under load / idle on the grown store: %.3f ms / %.3f ms = %.2fx\n",
                loaded_p99 / 1000, again_p99 / 1000, loaded_p99 / again_p99);
  }
  stop(socket_serving);
  stop(tcp_serving);
  std::printf("memory API targets: %s (%d cores here)\n", all_met ? "all met" : "NOT all met",
              usable_cores());
}

// A fresh folder on tmpfs when the machine has one.
fs::path make_bench_root() {
  for (const fs::path& base : {fs::path("/dev/shm"), fs::temp_directory_path()}) {
    std::error_code error;
    if (!fs::is_directory(base, error)) continue;
    std::string pattern = (base / "khb-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) return fs::canonical(pattern);
  }
  fail("cannot make a workspace folder");
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: http_bench [REQUESTS_PER_CONNECTION [MEMORIES [MEMORY_REQUESTS]]]\n"
      "  The memory service's HTTP front over loopback, its authorization and the memory API on\n"
      "  a workspace store (defaults 20000, 10000 and 1000; \"http_bench 2000 1000 200\" is a\n"
      "  quick run).\n");
  usage.answer_help(argc, argv);
  if (argc > 4) usage.fail();
  const int per_connection =
      argc > 1 ? usage.count_int(argv[1], "REQUESTS_PER_CONNECTION", 1) : 20000;
  const long memories = argc > 2 ? usage.count_int(argv[2], "MEMORIES", 1) : 10000;
  const int memory_requests = argc > 3 ? usage.count_int(argv[3], "MEMORY_REQUESTS", 1) : 1000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the figures in order with the service's lines
  g_bench_root = make_bench_root();
  const fs::path root = g_bench_root;
  std::printf("workspace %s, %d cores\n", root.c_str(), usable_cores());
  {
    // The service's store and writer, as it opens a workspace with its default options.
    kelvarin::pipeline::config::PipelineOptions options = server::memory_pipeline_options(
        std::nullopt, false, false, false, true, server::SegmentRoutingArg{}.strategy());
    options.lang = server::Args{}.lang;
    auto opened =
        server::open_workspace_runtime(root, options, server::server_writer::WriteSchedule{});
    check(opened, "opening the workspace");
    auto telemetry = kelvarin::services::telemetry::OperationalTelemetry::create();
    check(telemetry, "telemetry");
    std::optional<server::AppState> state(server::AppState{
        std::move(telemetry).value(), opened->runtime.writer, opened->runtime.project_root,
        opened->runtime.index_path, opened->runtime.memory, opened->runtime.direct_write_lock,
        nullptr, nullptr, nullptr, nullptr, nullptr});
    measure_front(*state, per_connection);
    measure_peer_check(root, *state, per_connection);
    measure_memory_api(root, *state, size_t(memories), memory_requests);
    // The last writer handle goes with the workspace: its final checkpoint, then its thread ends.
    state.reset();
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
