// The HTTP connection layer against peers that stall or overreach: deadlines on a request head,
// a request body and an idle kept-alive connection (408 where a request was started, a silent
// close otherwise), the size limits of a head (414, 431), shutdown with connections left open,
// and the shutdown signal's watcher when its owner lets go at once. Each case runs over a TCP
// server and over a Unix socket connection served directly.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "server/http_server.hpp"
#include "server/router.hpp"
#include "server/test_state.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Short deadlines, so that a stalled peer is found out quickly.
HttpDeadlines hs_short_deadlines() {
  HttpDeadlines deadlines;
  deadlines.head = 500ms;
  deadlines.body = 500ms;
  deadlines.idle = 500ms;
  deadlines.write = 500ms;
  return deadlines;
}

// Deadlines that never pass during a test.
HttpDeadlines hs_long_deadlines() {
  HttpDeadlines deadlines;
  deadlines.head = 1h;
  deadlines.body = 1h;
  deadlines.idle = 1h;
  deadlines.write = 1h;
  return deadlines;
}

struct HsReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// The first response in `bytes`, or none when they hold no complete one.
std::optional<HsReply> hs_parse(std::string_view bytes, size_t* used = nullptr) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos || end < 12) return std::nullopt;
  HsReply reply;
  reply.status = static_cast<unsigned>(std::atoi(std::string(bytes.substr(9, 3)).c_str()));
  size_t line = bytes.find("\r\n");
  while (line < end) {
    const size_t next = bytes.find("\r\n", line + 2);
    std::string field(bytes.substr(line + 2, next - line - 2));
    const size_t colon = field.find(':');
    std::string name = field.substr(0, colon);
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t value = colon + 1;
    while (value < field.size() && field[value] == ' ')
      ++value;
    reply.headers[name] = field.substr(value);
    line = next;
  }
  size_t length = 0;
  if (auto it = reply.headers.find("content-length"); it != reply.headers.end()) {
    length = std::stoul(it->second);
  }
  if (bytes.size() < end + 4 + length) return std::nullopt;
  reply.body = std::string(bytes.substr(end + 4, length));
  if (used != nullptr) *used = end + 4 + length;
  return reply;
}

// The client end of a connection, on a plain blocking descriptor. Reads give up after a guard
// of 20 seconds, far beyond any deadline used here, so that a connection left open fails the
// test instead of hanging it.
class HsClient {
 public:
  explicit HsClient(int fd) : fd_(fd) {
    timeval guard{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  HsClient(HsClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HsClient(const HsClient&) = delete;
  HsClient& operator=(const HsClient&) = delete;
  ~HsClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False once the peer has closed.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // One response of a kept-alive exchange.
  std::optional<HsReply> read_reply() {
    while (true) {
      size_t used = 0;
      if (auto reply = hs_parse(pending_, &used)) {
        pending_.erase(0, used);
        return reply;
      }
      if (!receive()) return std::nullopt;
    }
  }

  // Everything until the peer closes; `closed` says whether it did before the guard.
  std::string read_to_end(bool* closed) {
    while (receive()) {
    }
    *closed = eof_;
    return std::exchange(pending_, std::string());
  }

 private:
  bool receive() {
    char chunk[16 * 1024];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got == 0) eof_ = true;
    if (got < 0 && errno == ECONNRESET) eof_ = true;
    if (got <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

enum class HsTransport { kTcp, kUnix };

// An answer far larger than what the sockets between a client and the service buffer.
constexpr size_t kHsLargeAnswer = 32u << 20;

// A router with POST /echo answering the body's length and GET /large answering kHsLargeAnswer
// bytes, served over one transport until the
// object goes: a TcpServer on 127.0.0.1, or Unix socket pairs whose server ends are served one
// by one on an I/O pool.
class HsService {
 public:
  HsService(HsTransport transport, HttpDeadlines deadlines)
      : transport_(transport), deadlines_(deadlines), router_(hs_router(root_.path())) {
    if (transport_ == HsTransport::kTcp) {
      Result<TcpServer> bound = TcpServer::bind(router_, "127.0.0.1:0", 2, deadlines_);
      EXPECT_TRUE(bound.ok()) << bound.error().message();
      port_ = bound->port();
      server_ = std::make_unique<TcpServer>(std::move(*bound));
      thread_ = std::thread([this] { result_ = server_->run_until(shutdown_); });
      return;
    }
    for (int i = 0; i < 2; ++i)
      pool_.emplace_back([this] { io_.run(); });
  }
  ~HsService() { EXPECT_TRUE(stop().ok()); }

  // The TCP server's shutdown (the Unix connections close as the local transport closes them),
  // then waits until serving has ended.
  Status stop() {
    if (std::exchange(stopped_, true)) return result_;
    if (transport_ == HsTransport::kTcp) {
      shutdown_.trigger();
      if (thread_.joinable()) thread_.join();
      return result_;
    }
    {
      std::lock_guard lock(mutex_);
      for (const auto& weak : connections_) {
        if (auto connection = weak.lock()) connection->stop_unless_answering();
      }
    }
    work_.reset();
    for (std::thread& thread : pool_)
      thread.join();
    pool_.clear();
    return Status();
  }

  HsClient connect() {
    if (transport_ == HsTransport::kTcp) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      return HsClient(fd);
    }
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    asio::local::stream_protocol::socket server_end(io_);
    server_end.assign(asio::local::stream_protocol(), ends[0]);
    std::lock_guard lock(mutex_);
    connections_.push_back(
        serve_http_connection(std::move(server_end), router_, RequestMark::kLocal, deadlines_));
    return HsClient(ends[1]);
  }

 private:
  static Router hs_router(const std::filesystem::path& root) {
    RouterOptions options;
    options.extra_routes.push_back(
        {"/echo", "POST", [](const RequestContext& context, Responder respond) {
           respond(HttpResponse::json(200, std::to_string(context.request->body.size())));
         }});
    options.extra_routes.push_back(
        {"/large", "GET", [](const RequestContext&, Responder respond) {
           respond(HttpResponse::text(200, std::string(kHsLargeAnswer, 'x')));
         }});
    return app_router(server_test_state(root), std::move(options));
  }

  kelvarin::testing::TempDir root_{"http-server"};
  HsTransport transport_;
  HttpDeadlines deadlines_;
  Router router_;
  bool stopped_ = false;
  // TCP
  uint16_t port_ = 0;
  std::unique_ptr<TcpServer> server_;
  ShutdownSignal shutdown_;
  Status result_;
  std::thread thread_;
  // Unix
  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::vector<std::thread> pool_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<HttpConnection>> connections_;
};

std::string hs_get(std::string_view target, std::string_view extra_fields = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n", target, extra_fields);
}

// The head of a POST /echo announcing `length` bytes of body.
std::string hs_post_head(size_t length, std::string_view extra_fields = "") {
  return fmt::format(
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n{}\r\n",
      length, extra_fields);
}

std::string hs_post(std::string_view body) {
  return hs_post_head(body.size()) + std::string(body);
}

class HttpServerDeadlineTest : public ::testing::TestWithParam<HsTransport> {};

INSTANTIATE_TEST_SUITE_P(Transports, HttpServerDeadlineTest,
                         ::testing::Values(HsTransport::kTcp, HsTransport::kUnix),
                         [](const auto& info) {
                           return info.param == HsTransport::kTcp ? std::string("Tcp")
                                                                  : std::string("Unix");
                         });

TEST_P(HttpServerDeadlineTest, AStalledHeadOrBodyIsAnswered408AndClosed) {
  struct Case {
    const char* name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"head without its end", "GET /health HTTP/1.1\r\nHost: localhost\r\n"},
      {"head cut in its request line", "GET /heal"},
      {"body shorter than announced", hs_post_head(100) + "{\"te"},
      {"chunked body that stops",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n"},
  };
  HsService service(GetParam(), hs_short_deadlines());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HsClient client = service.connect();
    ASSERT_TRUE(client.send(c.sent));
    bool closed = false;
    const std::string received = client.read_to_end(&closed);
    EXPECT_TRUE(closed);
    std::optional<HsReply> reply = hs_parse(received);
    ASSERT_TRUE(reply.has_value()) << received;
    EXPECT_EQ(reply->status, 408u);
    EXPECT_EQ(reply->headers["connection"], "close");
    EXPECT_EQ(reply->headers["content-type"], "text/plain; charset=utf-8");
  }
}

TEST_P(HttpServerDeadlineTest, AHeadDrippedByteByByteEndsAtItsDeadline) {
  // The head's deadline counts from its start, not from its last byte: a peer that keeps
  // sending a byte now and then does not keep the connection.
  HsService service(GetParam(), hs_short_deadlines());
  HsClient client = service.connect();
  std::atomic<bool> done{false};
  std::thread drip([&] {
    const std::string head = "GET /health HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a');
    for (char c : head) {
      if (done.load() || !client.send(std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  bool closed = false;
  const std::string received = client.read_to_end(&closed);
  done = true;
  drip.join();
  EXPECT_TRUE(closed);
  std::optional<HsReply> reply = hs_parse(received);
  ASSERT_TRUE(reply.has_value()) << received;
  EXPECT_EQ(reply->status, 408u);
}

TEST_P(HttpServerDeadlineTest, AnAnswerThePeerStopsReadingIsDroppedAtItsDeadline) {
  HsService service(GetParam(), hs_short_deadlines());
  HsClient client = service.connect();
  ASSERT_TRUE(client.send(hs_get("/large")));
  // The peer reads nothing for four write deadlines, then everything it still can.
  std::this_thread::sleep_for(2s);
  bool closed = false;
  const std::string received = client.read_to_end(&closed);
  EXPECT_TRUE(closed);
  EXPECT_GT(received.size(), 0u);
  EXPECT_LT(received.size(), kHsLargeAnswer);
}

TEST_P(HttpServerDeadlineTest, AnIdleConnectionIsClosedWithoutAnAnswer) {
  HsService service(GetParam(), hs_short_deadlines());
  // A connection that never sends a byte.
  {
    HsClient silent = service.connect();
    bool closed = false;
    EXPECT_EQ(silent.read_to_end(&closed), "");
    EXPECT_TRUE(closed);
  }
  // A kept-alive connection after its answer.
  HsClient kept = service.connect();
  ASSERT_TRUE(kept.send(hs_get("/health")));
  std::optional<HsReply> reply = kept.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->headers.count("connection"), 0u);  // kept alive
  bool closed = false;
  EXPECT_EQ(kept.read_to_end(&closed), "");
  EXPECT_TRUE(closed);
}

TEST_P(HttpServerDeadlineTest, KeptAliveRequestsAreServedAcrossManyHeadDeadlines) {
  // Each request's deadline is its own: a connection that lives far longer than one head
  // deadline, with requests one after another, pipelined, with a go-ahead and chunked, is served.
  HttpDeadlines deadlines = hs_short_deadlines();
  deadlines.head = 1s;
  deadlines.body = 1s;
  deadlines.idle = 10s;
  HsService service(GetParam(), deadlines);
  HsClient client = service.connect();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(client.send(hs_get("/health")));
    std::optional<HsReply> health = client.read_reply();
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200u);

    ASSERT_TRUE(client.send(hs_post("{\"a\":1}") + hs_post("[1,2,3]")));
    std::optional<HsReply> first = client.read_reply();
    std::optional<HsReply> second = client.read_reply();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->body, "7");
    EXPECT_EQ(second->body, "7");

    const std::string body = "{\"waited\":true}";
    ASSERT_TRUE(client.send(hs_post_head(body.size(), "Expect: 100-continue\r\n")));
    std::optional<HsReply> go_ahead = client.read_reply();
    ASSERT_TRUE(go_ahead.has_value());
    EXPECT_EQ(go_ahead->status, 100u);
    ASSERT_TRUE(client.send(body));
    std::optional<HsReply> echoed = client.read_reply();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->body, std::to_string(body.size()));

    ASSERT_TRUE(
        client.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n2\r\n[1\r\n1\r\n]\r\n0\r\n\r\n"));
    std::optional<HsReply> chunked = client.read_reply();
    ASSERT_TRUE(chunked.has_value());
    EXPECT_EQ(chunked->body, "3");
    std::this_thread::sleep_for(400ms);
  }
}

TEST_P(HttpServerDeadlineTest, AnOversizedHeadIsRefusedWithItsStatusAndClosed) {
  struct Case {
    const char* name;
    std::string sent;
    unsigned status;
    const char* reason;
  };
  std::string many_fields;
  for (int i = 0; i < 2000; ++i)
    many_fields += fmt::format("X-Field-{}: {}\r\n", i, i);
  std::string large_fields;
  for (int i = 0; i < 70; ++i)
    large_fields += fmt::format("X-Large-{}: {}\r\n", i, std::string(1000, 'v'));
  const std::vector<Case> cases = {
      {"request line of 70 KB", hs_get("/health?q=" + std::string(70 * 1000, 'a')), 414,
       "the request line is longer than 8192 bytes"},
      {"request line just over the limit", hs_get("/" + std::string(8192, 'a')), 414,
       "the request line is longer than 8192 bytes"},
      {"2,000 header fields", hs_get("/health", many_fields), 431, "more than 100 header fields"},
      {"head over 64 KiB", hs_get("/health", large_fields), 431,
       "the head is longer than 65536 bytes"},
  };
  HsService service(GetParam(), hs_long_deadlines());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HsClient client = service.connect();
    client.send(c.sent);  // the server may stop reading before the end
    bool closed = false;
    const std::string received = client.read_to_end(&closed);
    EXPECT_TRUE(closed);
    std::optional<HsReply> reply = hs_parse(received);
    ASSERT_TRUE(reply.has_value()) << received.substr(0, 200);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->headers["connection"], "close");
    EXPECT_EQ(reply->body, std::string("Failed to read the request: ") + c.reason);
  }
}

TEST_P(HttpServerDeadlineTest, HeadsWithinTheLimitsAreServed) {
  std::string hundred_fields;
  for (int i = 0; i < 98; ++i)  // with Host and X-Last: 100
    hundred_fields += fmt::format("X-Field-{}: {}\r\n", i, i);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"bearer token of 60 KB",
       hs_get("/health", "Authorization: Bearer " + std::string(60 * 1000, 't') + "\r\n")},
      {"request line of 8 KiB", hs_get("/health?q=" + std::string(8192 - 30, 'a'))},
      {"100 header fields", hs_get("/health", hundred_fields + "X-Last: 1\r\n")},
  };
  HsService service(GetParam(), hs_long_deadlines());
  for (const auto& [name, sent] : cases) {
    SCOPED_TRACE(name);
    HsClient client = service.connect();
    ASSERT_TRUE(client.send(sent));
    std::optional<HsReply> reply = client.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200u);
  }
}

TEST(HttpServerSlowClientsTest, ThreeHundredSlowConnectionsAreAllAnsweredAndClosed) {
  HttpDeadlines deadlines = hs_short_deadlines();
  deadlines.head = 1s;  // room to open them all
  HsService service(HsTransport::kTcp, deadlines);
  std::vector<HsClient> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(service.connect());
    ASSERT_TRUE(clients.back().send(i % 2 == 0 ? std::string("GET / HTTP/1.1\r\nX-a: b\r\n")
                                               : hs_post_head(100) + "{\"a\""));
  }
  int answered = 0;
  for (HsClient& client : clients) {
    bool closed = false;
    std::optional<HsReply> reply = hs_parse(client.read_to_end(&closed));
    EXPECT_TRUE(closed);
    if (reply && reply->status == 408) ++answered;
  }
  EXPECT_EQ(answered, 300);
}

TEST_P(HttpServerDeadlineTest, ShutdownEndsWithIdleAndHalfOpenConnectionsOpen) {
  // Deadlines that never pass: only the shutdown can end these connections.
  HsService service(GetParam(), hs_long_deadlines());
  HsClient fresh = service.connect();
  HsClient kept = service.connect();
  ASSERT_TRUE(kept.send(hs_get("/health")));
  ASSERT_TRUE(kept.read_reply().has_value());
  HsClient partial = service.connect();
  ASSERT_TRUE(partial.send("GET /health HTTP/1.1\r\n"));
  HsClient half_closed = service.connect();
  ASSERT_TRUE(half_closed.send("GET /health HTTP/1.1\r\n"));
  half_closed.shutdown_write();
  // The connections are being served before the shutdown comes.
  HsClient probe = service.connect();
  ASSERT_TRUE(probe.send(hs_get("/health")));
  ASSERT_TRUE(probe.read_reply().has_value());

  Status stopped = service.stop();
  EXPECT_TRUE(stopped.ok()) << stopped.error().message();
  for (HsClient* client : {&fresh, &kept, &partial, &half_closed}) {
    bool closed = false;
    client->read_to_end(&closed);
    EXPECT_TRUE(closed);
  }
}

TEST(HttpServerShutdownSignalTest, TheOwnerMayDropItsCopyWhileTheSignalIsBeingHandled) {
  // The signal's handler holds the last reference when the owner, woken by it, lets go first;
  // the watcher's thread and context must outlive that handler.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::optional<ShutdownSignal> signal(shutdown_signal());
    std::promise<void> woken;
    std::future<void> woken_future = woken.get_future();
    std::promise<void> dropped;
    std::shared_future<void> dropped_future = dropped.get_future().share();
    signal->on_trigger([&woken, dropped_future] {
      woken.set_value();
      dropped_future.wait();  // the handler goes on only after the owner has let go
    });
    std::raise(SIGTERM);
    woken_future.wait();
    signal.reset();
    dropped.set_value();
  }
  // A signal watched afterwards still works.
  ShutdownSignal later = shutdown_signal();
  std::promise<void> fired;
  std::future<void> fired_future = fired.get_future();
  later.on_trigger([&fired] { fired.set_value(); });
  std::raise(SIGTERM);
  fired_future.wait();
  EXPECT_TRUE(later.triggered());
}

}  // namespace
}  // namespace kelvarin::server
