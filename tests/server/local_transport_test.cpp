// The resident service's local transports: the workspace socket (local requests, a stale file
// replaced, a second resident refused, the socket removed at shutdown only while it is ours), the
// resident HTTP listener (local marks on a loopback bind only for this user's browser-safe
// requests, another user's connections refused, the port moved on a conflict with the settings
// file rewritten in place), where the owner listens recorded with its lock, and the settings
// editor.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local_ipc/paths.hpp"
#include "memory_api/workspace.hpp"
#include "server/local_transport.hpp"
#include "server/test_state.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using local_ipc::socket_path;
using local_ipc::startup_marker_path;
using tcp = boost::asio::ip::tcp;
using unix_stream = boost::asio::local::stream_protocol;

// Holds copies of the two response parts the tests check, so nothing refers to the reader's buffer
// or message after the call returns.
struct TransportTestReply {
  unsigned status = 0;
  std::string body;
};

// GET `target` with `host`, on a connection the caller keeps (so keep-alive is exercised).
template <class Socket>
TransportTestReply transport_test_get(Socket& socket, const std::string& target,
                                      const std::string& host = "127.0.0.1") {
  // 11 is Beast's encoding of HTTP/1.1. The write and read below are the overloads without an
  // error code, so a dropped connection throws and fails the test instead of returning status 0.
  http::request<http::string_body> request(http::verb::get, target, 11);
  request.set(http::field::host, host);
  request.keep_alive(true);
  http::write(socket, request);
  // A new buffer per call works because the caller sends its next request after this reply has
  // been read in full. With pipelined requests, bytes of a later response could be left here and
  // lost.
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return {response.result_int(), response.body()};
}

// A router whose "/probe" answers {"local": whether the request came marked local}.
Router transport_test_router(const fs::path& root) {
  RouterOptions options;
  // The route echoes the request's own `local_ipc` flag, so a test sees through the router what
  // the transport decided, without looking inside the transport.
  options.extra_routes.push_back(
      {"/probe", "GET", [](const RequestContext& context, Responder respond) {
         respond(
             HttpResponse::json(200, nlohmann::json{{"local", context.request->local_ipc}}.dump()));
       }});
  return app_router(server_test_state(root), std::move(options));
}

bool transport_test_local(const TransportTestReply& reply) {
  // The status is checked first, so the text of a refusal is never parsed. A 200 whose body lacks
  // "local" throws, which fails the test.
  return reply.status == 200 && nlohmann::json::parse(reply.body).at("local").get<bool>();
}

// Polls `done` every 5 ms for up to 10 seconds. It may be called many times, so it has to be
// repeatable. The last call after the loop covers a condition that came true during the final
// sleep.
template <class Predicate>
bool transport_test_eventually(Predicate&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// symlink_status does not follow links, so a link to a socket does not count. The overload with an
// error code makes a missing file plain false, which polling needs, instead of an exception.
bool transport_test_is_socket(const fs::path& path) {
  std::error_code error;
  return fs::is_socket(fs::symlink_status(path, error));
}

// `serve` on a thread of its own until stop().
class TransportTestService {
 public:
  // The router is captured by reference and must outlive this object, so the tests declare it
  // first. The other arguments are copied into the thread's lambda, since callers pass temporaries
  // such as a formatted bind string.
  TransportTestService(const fs::path& root, const Router& router,
                       std::optional<std::string> http_bind = std::nullopt, bool auto_port = false,
                       std::optional<fs::path> settings = std::nullopt)
      : thread_([=, this, &router] {
          // `result_` is written without the mutex because stop() reads it after join(), which
          // orders the two. `ended_` needs the lock since ended() may be called while the thread
          // still runs.
          result_ = serve(root, router, http_bind, auto_port, settings, shutdown_);
          std::lock_guard lock(mutex_);
          ended_ = true;
        }) {}
  // Stops the service when a failed ASSERT leaves a test early. Without the join, destroying a
  // running std::thread would terminate the whole test program.
  ~TransportTestService() { static_cast<void>(stop()); }

  // May be called more than once: a test calls it for the status and the destructor calls it
  // again. The joinable() check skips the second join, and the stored result is returned both
  // times.
  Status stop() {
    shutdown_.trigger();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  ShutdownSignal shutdown_;
  Status result_;
  std::mutex mutex_;
  bool ended_ = false;
  // Declared last so that the signal, result, mutex and flag exist before the thread starts using
  // them. Members are initialised in declaration order, so moving this up would start serve() on
  // unconstructed state.
  std::thread thread_;
};

// Gives each test a workspace folder of its own and the socket path belonging to it. No service is
// started here, because several tests must first put files in its way.
class LocalTransportTest : public ::testing::Test {
 protected:
  // The stale-socket test binds at this path with no further preparation, so the folder that holds
  // the socket has to exist once this has run.
  void SetUp() override {
    Result<fs::path> path = socket_path(root_.path());
    ASSERT_TRUE(path.ok());
    socket_ = *path;
  }

  // Waits for the service's socket, then connects to it.
  void connect(unix_stream::socket& client) {
    // A failed ASSERT in a helper leaves the helper, not the test that called it, so the caller
    // carries on with an unconnected socket and fails there too.
    ASSERT_TRUE(transport_test_eventually([&] { return transport_test_is_socket(socket_); }));
    boost::system::error_code error;
    // A socket file appears at bind, before the service listens, so an early connect can be
    // refused and has to be retried. The socket is closed before each try because connect()
    // reopens a closed one, giving every attempt a fresh descriptor. The error left by close() is
    // overwritten by connect().
    ASSERT_TRUE(transport_test_eventually([&] {
      client.close(error);
      client.connect(unix_stream::endpoint(socket_.string()), error);
      return !error;
    })) << error.message();
  }

  kelvarin::testing::TempDir root_{"lt"};
  fs::path socket_;
  // Never run: the clients use blocking calls, which need the context but no event loop.
  asio::io_context io_;
};

// Checks the workspace socket from start to removal: requests are marked local, the file modes
// keep other users out, and the file is gone after a normal stop.
TEST_F(LocalTransportTest, SocketRequestsReachTheRouterMarkedLocal) {
  Router router = transport_test_router(root_.path());
  TransportTestService service(root_.path(), router);
  unix_stream::socket client(io_);
  connect(client);
  // Two requests on one connection: keep-alive holds.
  EXPECT_TRUE(transport_test_local(transport_test_get(client, "/probe")));
  // The Host header carries no weight on this transport. The same name sent to the loopback TCP
  // listener is answered with 403.
  EXPECT_TRUE(transport_test_local(transport_test_get(client, "/probe", "evil.com")));
  struct stat metadata {};
  ASSERT_EQ(::stat(socket_.c_str(), &metadata), 0);
  // The mask drops the file-type bits and keeps the permissions. The socket is for its owner alone
  // (0600), and so is its folder (0700), checked below.
  EXPECT_EQ(metadata.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket_.parent_path().c_str(), &metadata), 0);
  EXPECT_EQ(metadata.st_mode & 0777, 0700u);
  client.close();
  EXPECT_TRUE(service.stop().ok());
  // stop() has joined the service thread by now, so this check cannot run ahead of the removal.
  EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(LocalTransportTest, StaleSocketFileIsReplacedAndStartupMarkerRemoved) {
  {
    // A socket file nobody accepts on, as a crashed resident leaves it.
    unix_stream::acceptor stale(io_);
    // Bound but never listening, so a connect is refused. Closing a Unix socket does not unlink
    // its path, which is why the file is still there after this block.
    stale.open();
    stale.bind(unix_stream::endpoint(socket_.string()));
  }
  ASSERT_TRUE(transport_test_is_socket(socket_));
  std::ofstream(startup_marker_path(socket_)) << "";
  Router router = transport_test_router(root_.path());
  TransportTestService service(root_.path(), router);
  unix_stream::socket client(io_);
  // The stale file satisfies the helper's first wait at once, so here it is the retry loop that
  // waits for the service to replace the file and accept.
  connect(client);
  EXPECT_TRUE(transport_test_local(transport_test_get(client, "/probe")));
  EXPECT_FALSE(fs::exists(startup_marker_path(socket_)));
}

TEST_F(LocalTransportTest, SecondResidentIsRefusedAndTheFirstKeepsItsSocket) {
  Router router = transport_test_router(root_.path());
  TransportTestService first(root_.path(), router);
  unix_stream::socket client(io_);
  connect(client);

  // Never triggered, so the call below has to return by itself. It runs on the test's own thread,
  // and a second resident that was let in would hang the test.
  ShutdownSignal never;
  Status second = serve(root_.path(), router, std::nullopt, false, std::nullopt, never);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "a resident Kelvarin service already owns this workspace");
  EXPECT_TRUE(transport_test_is_socket(socket_));
  // The first connection would survive even if the socket file had been unlinked, so it shows only
  // that the first service still runs. The new connection below goes through the path and shows
  // that the file still leads to it.
  EXPECT_TRUE(transport_test_local(transport_test_get(client, "/probe")));
  unix_stream::socket again(io_);
  again.connect(unix_stream::endpoint(socket_.string()));
  EXPECT_TRUE(transport_test_local(transport_test_get(again, "/probe")));
}

TEST_F(LocalTransportTest, ShutdownLeavesASocketFileReplacedMeanwhile) {
  Router router = transport_test_router(root_.path());
  TransportTestService service(root_.path(), router);
  unix_stream::socket client(io_);
  connect(client);
  client.close();
  // Removing and recreating puts a regular file where the socket was, while the service keeps its
  // listener open. Shutdown therefore cannot decide by the path alone whether the file is its own
  // to delete.
  fs::remove(socket_);
  std::ofstream(socket_) << "another process's";
  EXPECT_TRUE(service.stop().ok());
  EXPECT_TRUE(fs::exists(socket_));
}

TEST_F(LocalTransportTest, SocketPathTooLongLeavesTheQueueAndStillStops) {
  // A Unix socket address holds about 108 bytes on Linux. A folder name of 100 characters below
  // the temporary root pushes the socket path past that, while socket_path() itself still
  // succeeds.
  const fs::path deep = root_.path() / std::string(100, 'd');
  fs::create_directories(deep);
  Result<fs::path> path = socket_path(deep);
  ASSERT_TRUE(path.ok());
  std::ofstream(startup_marker_path(*path)) << "";
  Router router = transport_test_router(deep);
  ::testing::internal::CaptureStderr();
  std::string output;
  {
    TransportTestService service(deep, router);
    // There is no socket to connect to here, so the removal of the startup marker serves as the
    // sign that the service has come up.
    ASSERT_TRUE(transport_test_eventually([&] { return !fs::exists(startup_marker_path(*path)); }));
    EXPECT_TRUE(service.stop().ok());
    // Read after stop() has joined the thread, so the "stopped" line, printed at the very end, is
    // in the captured text.
    output = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_NE(output.find("resident IPC socket unavailable; using file queue: "), std::string::npos)
      << output;
  EXPECT_EQ(output.find("Kelvarin resident IPC listening on"), std::string::npos) << output;
  EXPECT_NE(output.find("Kelvarin resident stopped on " + path->string()), std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(LocalTransportTest, AFailingRecoveryScanIsPrintedOnceNotEveryTick) {
  // The queue's folder is taken by a file: no watcher, and every 20 ms scan fails again.
  const fs::path runtime = root_.path() / ".kelvarin" / "runtime";
  fs::create_directories(runtime);
  // A regular file under this name makes it impossible to open or create the folder, and it stays
  // that way for the whole test, so each scan fails for the same reason.
  std::ofstream(runtime / "requests") << "not a folder";
  Router router = transport_test_router(root_.path());
  ::testing::internal::CaptureStderr();
  std::string output;
  {
    TransportTestService service(root_.path(), router);
    // At one scan per 20 ms this leaves room for about 20 failures, enough to tell one printed
    // message from one per scan.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(service.stop().ok());
    output = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_NE(output.find("resident queue setup failed; using recovery scans: "), std::string::npos)
      << output;
  std::size_t printed = 0;
  // Counts the occurrences by searching again from one character past the last hit. Finding the
  // text once would not be enough, as the point is that it is not repeated.
  for (std::size_t at = output.find("resident file-queue recovery scan failed: ");
       at != std::string::npos;
       at = output.find("resident file-queue recovery scan failed: ", at + 1)) {
    ++printed;
  }
  EXPECT_EQ(printed, 1u) << output;
}

// ---- the resident HTTP listener ---------------------------------------------------------------

// A port of 127.0.0.1 that was free a moment ago.
uint16_t transport_test_free_port() {
  // Binding to port 0 lets the kernel choose a free port. The acceptor closes on return so the
  // service can bind it. Another process could take the port in between, so this is a likely free
  // port and not a reserved one.
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

TEST_F(LocalTransportTest, LoopbackListenerMarksBrowserSafeRequestsOnly) {
  Router router = transport_test_router(root_.path());
  const uint16_t port = transport_test_free_port();
  const std::string bind = fmt::format("127.0.0.1:{}", port);
  ::testing::internal::CaptureStderr();
  TransportTestService service(root_.path(), router, bind);
  unix_stream::socket unix_client(io_);
  connect(unix_client);  // start-up is over once the socket answers
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(output.find("Kelvarin resident HTTP listening on " + bind), std::string::npos)
      << output;

  tcp::socket client(io_);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The Host here is the bind address with its port. The next request reuses this connection with
  // another Host and is refused, so the decision is made per request and not once per connection.
  EXPECT_TRUE(transport_test_local(transport_test_get(client, "/probe", bind)));
  // A rebound name is not honoured as local, and without authentication the browser check
  // refuses it.
  EXPECT_EQ(transport_test_get(client, "/probe", "evil.com").status, 403u);
  // A fresh connection whose Host carries the right port is refused as well: a matching port does
  // not make up for a foreign name.
  tcp::socket other(io_);
  other.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_EQ(transport_test_get(other, "/probe", "evil.com:" + std::to_string(port)).status, 403u);
}

// What a child process running as `uid` got for `request` sent to 127.0.0.1:`port`: the
// response's first bytes (status line, headers, body), or "" when it could not ask.
std::string transport_test_answer_as(uid_t uid, uint16_t port, const std::string& request) {
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return {};
  // If fork fails, `child` is -1 and the code below runs as the parent: it closes the one write
  // end, reads end-of-file at once and returns "".
  const pid_t child = ::fork();
  // Groups are dropped first, then the group id, then the user id, because giving up root first
  // would take away the right to change the other two. Leaving through _exit skips the exit
  // handlers and stdio buffers copied from the parent.
  if (child == 0) {
    // Only system calls from here: the parent's threads may hold any lock.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(1);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A short write counts as failure, like a refused connect: the child exits without output and
    // the parent sees an empty answer.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::_exit(1);
    }
    char buffer[4096];
    ssize_t got = 0;
    // Reads until the server closes the connection, so the request has to ask for that with
    // "Connection: close". On a connection kept alive this loop would go on waiting.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
      if (::write(answer[1], buffer, static_cast<size_t>(got)) != got) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string out;
  char buffer[4096];
  ssize_t got = 0;
  // Ends once no write end of the pipe is open: the parent has closed its copy and the child's
  // goes when it exits. Draining before waitpid matters because a child blocked on a full pipe
  // would never exit.
  while ((got = ::read(answer[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<size_t>(got));
  ::close(answer[0]);
  // Guarded because waitpid(-1) would wait for any child of this process, which is what a failed
  // fork would otherwise ask for.
  if (child > 0) ::waitpid(child, nullptr, 0);
  return out;
}

TEST_F(LocalTransportTest, LoopbackListenerRefusesAnotherUsersConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Any uid other than that of this process would do, as long as the connection belongs to a
  // different user.
  constexpr uid_t kNobody = 65534;
  Router router = transport_test_router(root_.path());
  const uint16_t port = transport_test_free_port();
  const std::string bind = fmt::format("127.0.0.1:{}", port);
  TransportTestService service(root_.path(), router, bind);
  unix_stream::socket unix_client(io_);
  connect(unix_client);

  for (const char* target : {"/health", "/dashboard", "/probe"}) {
    // The Host is the bind address, which the listener accepts from this user at the end of the
    // test. The uid behind the connection is thus what makes the difference.
    const std::string answer = transport_test_answer_as(
        kNobody, port,
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, bind));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << target << ": " << answer;
    EXPECT_NE(answer.find(R"({"detail":"connection from another user is not allowed"})"),
              std::string::npos)
        << target << ": " << answer;
  }
  // This user's connections to the same listener are still local.
  tcp::socket client(io_);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_TRUE(transport_test_local(transport_test_get(client, "/probe", bind)));
}

// Checks that a connection whose owner can no longer be found is treated as foreign, not as local.
// The same pair of endpoints is asked about twice, before and after the client goes.
TEST(LocalTransportPeer, APeerGoneBeforeItIsAskedAboutCountsAsAnotherUser) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket accepted(io);
  listener.accept(accepted);
  // Both endpoints are saved while the connection is up, since asking a disconnected socket for
  // its remote endpoint can fail.
  const tcp::endpoint local = accepted.local_endpoint();
  const tcp::endpoint peer = accepted.remote_endpoint();
  EXPECT_EQ(loopback_connection_mark(local, peer), RequestMark::kLocalIfBrowserSafe);
  client.close();
  char byte = 0;
  boost::system::error_code error;
  // Blocks until the client's close has arrived, seen as end-of-file. Without this the second
  // lookup could race the close and still find the client's socket.
  accepted.read_some(asio::buffer(&byte, 1), error);
  ASSERT_EQ(error, asio::error::eof);
  EXPECT_EQ(loopback_connection_mark(local, peer), RequestMark::kOtherUser);
}

TEST_F(LocalTransportTest, TheOwnerLockRecordsWhereTheServiceListens) {
  // The lock is taken by the test itself and held while the service runs. The service is a thread
  // of this process, so the pid in the expected message is that of the test.
  auto owner = memory_api::workspace::WorkspaceOwnerLock::acquire(root_.path());
  ASSERT_TRUE(owner.ok()) << owner.error().to_string();
  Router router = transport_test_router(root_.path());
  const uint16_t port = transport_test_free_port();
  TransportTestService service(root_.path(), router, fmt::format("127.0.0.1:{}", port));
  unix_stream::socket client(io_);
  connect(client);
  const std::string expected = fmt::format(
      "a resident Kelvarin service already owns this workspace (pid {}, listening on "
      "{} and http://127.0.0.1:{})",
      ::getpid(), socket_.string(), port);
  // The record is written right after the socket is bound.
  std::string message;
  // A client can connect before the record is complete, so the refusal is requested again until
  // its text matches. `message` keeps the latest text for the failure output, and "acquired" would
  // mean the lock let a second owner in.
  EXPECT_TRUE(transport_test_eventually([&] {
    auto second = memory_api::workspace::WorkspaceOwnerLock::acquire(root_.path());
    message = second.ok() ? "acquired" : second.error().message();
    return message == expected;
  })) << message;
}

TEST_F(LocalTransportTest, NonLoopbackListenerDoesNotMarkRequests) {
  Router router = transport_test_router(root_.path());
  const uint16_t port = transport_test_free_port();
  TransportTestService service(root_.path(), router, fmt::format("0.0.0.0:{}", port));
  unix_stream::socket unix_client(io_);
  connect(unix_client);
  tcp::socket client(io_);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  TransportTestReply reply = transport_test_get(client, "/probe");
  // Checked separately because transport_test_local() is also false for a refused request, which
  // would let the next check pass for the wrong reason.
  ASSERT_EQ(reply.status, 200u);
  EXPECT_FALSE(transport_test_local(reply));
}

TEST_F(LocalTransportTest, ListenerInUseWithoutAutoPortIsSkipped) {
  asio::io_context io;
  // Holds the port until the test ends. The service's bind must fail, and without auto_port it
  // carries on with the workspace socket alone.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string bind = fmt::format("127.0.0.1:{}", taken.local_endpoint().port());
  Router router = transport_test_router(root_.path());
  ::testing::internal::CaptureStderr();
  TransportTestService service(root_.path(), router, bind, /*auto_port=*/false);
  unix_stream::socket client(io_);
  connect(client);
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(output.find("resident HTTP listener unavailable; continuing with local transports: "),
            std::string::npos)
      << output;
  EXPECT_TRUE(transport_test_local(transport_test_get(client, "/probe")));
}

TEST(LocalTransportPorts, CandidatesStartAfterTheConfiguredPortAndWrap) {
  const std::vector<uint16_t> from_first = resident_http_port_candidates(8465);
  // The range 8465 to 9999 has 1535 ports. Leaving out the configured one gives 1534, and starting
  // from 8465 no wrap is needed.
  ASSERT_EQ(from_first.size(), 1534u);
  EXPECT_EQ(from_first.front(), 8466);
  EXPECT_EQ(from_first.back(), 9999);

  const std::vector<uint16_t> from_last = resident_http_port_candidates(9999);
  ASSERT_EQ(from_last.size(), 1534u);
  EXPECT_EQ(from_last.front(), 8465);
  EXPECT_EQ(from_last.back(), 9998);

  const std::vector<uint16_t> middle = resident_http_port_candidates(9000);
  EXPECT_EQ(middle.front(), 9001);
  // From 9000 the ports 9001 to 9999 fill indexes 0 to 998. The search then wraps to 8465 at index
  // 999 and ends just before the configured port, at 8999.
  EXPECT_EQ(middle[998], 9999);
  EXPECT_EQ(middle[999], 8465);
  EXPECT_EQ(middle.back(), 8999);

  // Below the range the search starts at 8466 and 8465 is never tried.
  const std::vector<uint16_t> below = resident_http_port_candidates(8080);
  EXPECT_EQ(below.front(), 8466);
  EXPECT_EQ(below.back(), 9999);
  EXPECT_EQ(std::count(below.begin(), below.end(), 8465), 0);
}

// A port P of the resident range taken here, with P + 1 free a moment ago.
struct TransportTestTakenPort {
  // Declared before the acceptor so that it is destroyed after it, as an acceptor must not outlive
  // its context.
  asio::io_context io;
  std::optional<tcp::acceptor> taken;
  uint16_t port = 0;

  TransportTestTakenPort() {
    // Tries 9100, 9107, 9114 and so on until a pair of neighbouring ports can be bound. If none
    // can, `port` stays 0, which the test has to check.
    for (uint16_t p = 9100; p < 9900 && !taken; p += 7) {
      try {
        tcp::acceptor first(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), p));
        // Bound only to prove that the next port is free, and released at the end of this pass. If
        // either bind throws, whatever was bound is closed and the next pair is tried.
        tcp::acceptor next(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), p + 1));
        taken.emplace(std::move(first));
        port = p;
      } catch (const boost::system::system_error&) {
      }
    }
  }
};

TEST(LocalTransportAutoPort, TakenPortMovesToTheNextAndRewritesTheSettingsInPlace) {
  kelvarin::testing::TempDir dir("lt");
  TransportTestTakenPort taken;
  ASSERT_NE(taken.port, 0);
  const fs::path settings = dir.path() / "server.toml";
  // The uneven spacing, the comments and the similar `bind` key are there on purpose: the rewrite
  // may change the one value and must leave the rest of these lines as they are.
  const std::string before = fmt::format(
      "# resident settings\n"
      "bind = \"127.0.0.1:8080\"   # the plain listener\n"
      "resident_http_bind   =   \"127.0.0.1:{}\"  # moved when taken\n"
      "resident_http_auto_port = true\n"
      "\n"
      "# trailing comment\n",
      taken.port);
  std::ofstream(settings) << before;
  // Starts out readable by others, so the check for 0600 at the end shows that the rewrite
  // tightens the mode instead of keeping it.
  fs::permissions(settings, fs::perms(0644));

  asio::io_context io;
  ::testing::internal::CaptureStderr();
  Result<tcp::acceptor> bound =
      bind_resident_http(io, fmt::format("127.0.0.1:{}", taken.port), /*auto_port=*/true, settings);
  const std::string output = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
  const uint16_t moved = bound->local_endpoint().port();
  // The search begins right after the configured port, and that port was free when the pair was
  // picked. With 9100 taken, the listener lands on 9101.
  EXPECT_EQ(moved, taken.port + 1);
  EXPECT_NE(
      output.find(fmt::format("resident HTTP port {} was occupied; using {}", taken.port, moved)),
      std::string::npos)
      << output;

  std::ifstream in(settings);
  std::stringstream after;
  after << in.rdbuf();
  // `{0}` puts the new port in both places. The added dashboard_url goes after the last top-level
  // entry and before the blank line, so the trailing comment stays at the end.
  EXPECT_EQ(after.str(),
            fmt::format("# resident settings\n"
                        "bind = \"127.0.0.1:8080\"   # the plain listener\n"
                        "resident_http_bind   =   \"127.0.0.1:{0}\"  # moved when taken\n"
                        "resident_http_auto_port = true\n"
                        "dashboard_url = \"http://127.0.0.1:{0}/dashboard\"\n"
                        "\n"
                        "# trailing comment\n",
                        moved));
  struct stat metadata {};
  ASSERT_EQ(::stat(settings.c_str(), &metadata), 0);
  EXPECT_EQ(metadata.st_mode & 0777, 0600u);
}

TEST(LocalTransportAutoPort, HostNameBindInUseNeedsAnAddress) {
  asio::io_context io;
  // Every address "localhost" names is taken on one port.
  tcp::resolver resolver(io);
  std::vector<tcp::acceptor> taken;
  uint16_t port = 0;
  for (const auto& entry : resolver.resolve("localhost", "0")) {
    tcp::endpoint endpoint(entry.endpoint().address(), port);
    try {
      taken.emplace_back(io, endpoint);
      if (port == 0) port = taken.back().local_endpoint().port();
    } catch (const boost::system::system_error&) {
      // Failing to bind a further address is tolerated, for instance ::1 on a machine without
      // IPv6. A failure before anything is held ends the test.
      ASSERT_FALSE(taken.empty()) << "no address of localhost can be bound";
    }
  }
  ASSERT_NE(port, 0);
  const std::string bind = fmt::format("localhost:{}", port);
  // Auto-port is on, yet the call must fail: with a host name there is no single address on which
  // to try the next ports.
  Result<tcp::acceptor> bound = bind_resident_http(io, bind, /*auto_port=*/true, std::nullopt);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().message(),
            "automatic resident HTTP port selection requires an IP:port bind, got " + bind);
}

TEST(LocalTransportAutoPort, PersistingNeedsAReadableParsableFile) {
  kelvarin::testing::TempDir dir("lt");
  const tcp::endpoint address(asio::ip::make_address("127.0.0.1"), 8466);
  const fs::path missing = dir.path() / "missing.toml";
  Status status = persist_resident_http_bind(missing, address);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "could not read " + missing.string());

  const fs::path broken = dir.path() / "broken.toml";
  // A key without a value is not valid TOML. The temporary stream closes at the end of the
  // statement, so the text is on disk before the call reads it.
  std::ofstream(broken) << "bind = \n";
  status = persist_resident_http_bind(broken, address);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "could not parse " + broken.string());
  // Read back to show that a failed update leaves the user's file as it was.
  std::ifstream in(broken);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "bind = \n");
}

// ---- the settings editor ----------------------------------------------------------------------

struct TransportTomlCase {
  const char* name;
  std::string before;
  std::string after;
};

TEST(LocalTransportTomlEdit, SetsTopLevelKeysAndKeepsEveryOtherLine) {
  // The order matters: keys not yet in the document are added in this order. In the multi-line
  // array case `b` is replaced where it stands, so `a` comes after it.
  const std::vector<std::pair<std::string, std::string>> entries = {{"a", "x"}, {"b", "y"}};
  // Besides replacing and adding, the cases cover text that merely looks like a top-level key or a
  // table header: keys inside a table, array rows starting with a bracket, and lines within a
  // multi-line string.
  const std::vector<TransportTomlCase> cases = {
      {"empty document", "", "a = \"x\"\nb = \"y\"\n"},
      {"replaced in place", "a='old' # keep\nb = 1\n", "a=\"x\" # keep\nb = \"y\"\n"},
      {"quoted key", "\"a\" = \"old\"\n", "\"a\" = \"x\"\nb = \"y\"\n"},
      {"added after the last entry, before the tables",
       "c = 1\n\n# tables\n[t]\na = \"in a table\"\n",
       "c = 1\na = \"x\"\nb = \"y\"\n\n# tables\n[t]\na = \"in a table\"\n"},
      {"only tables", "[t]\nb = 2\n", "a = \"x\"\nb = \"y\"\n[t]\nb = 2\n"},
      {"no final line break", "c = 1", "c = 1\na = \"x\"\nb = \"y\"\n"},
      {"a multi-line array is no table header", "list = [\n  [1, 2],\n]\nb = \"old\"\n",
       "list = [\n  [1, 2],\n]\nb = \"y\"\na = \"x\"\n"},
      {"a multi-line string is not read as keys", "text = \"\"\"\na = \"inside\"\n\"\"\"\n",
       "text = \"\"\"\na = \"inside\"\n\"\"\"\na = \"x\"\nb = \"y\"\n"},
      {"dotted keys are other keys", "a.b = 1\n", "a.b = 1\na = \"x\"\nb = \"y\"\n"},
  };
  for (const TransportTomlCase& test : cases) {
    Result<std::string> edited = set_top_level_toml_strings(test.before, entries);
    ASSERT_TRUE(edited.ok()) << test.name;
    EXPECT_EQ(*edited, test.after) << test.name;
  }
  // The old value of `a` spans several lines. The editor reports an error for it instead of
  // replacing part of the value.
  EXPECT_FALSE(set_top_level_toml_strings("a = \"\"\"\nold\n\"\"\"\n", entries).ok());
  // The value is the three characters q, double quote and backslash. The last two each gain a
  // backslash, so the line written is a = "q\"\\" followed by a line break.
  Result<std::string> quoted = set_top_level_toml_strings("", {{"a", "q\"\\"}});
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(*quoted, "a = \"q\\\"\\\\\"\n");
}

}  // namespace
}  // namespace kelvarin::server
