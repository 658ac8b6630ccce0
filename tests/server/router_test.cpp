// The resident service's router served on a real TCP port of 127.0.0.1 and driven by a small
// HTTP client: the health answer, routing (404, 405, HEAD, placeholders, path parameters), the
// request readers, the time-out, the per-route concurrency limit, authorization and shutdown.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/hash.hpp"
#include "local_ipc/client.hpp"
#include "server/http_server.hpp"
#include "server/router.hpp"
#include "server/test_state.hpp"
#include "support/temp_dir.hpp"

// Requests are written with designated initializers; the fields left out keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvarin::server {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using RouterTestDir = kelvarin::testing::TempDir;

// A copy of the answer that outlives the parser it came from. If a header name is repeated, the
// later value replaces the earlier one in `headers`; looking up an absent name with [] gives an
// empty string, so comparing it with a real value fails the check without crashing.
struct RouterTestReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct RouterTestCall {
  std::string method = "GET";
  std::string target;
  std::string body;
  // Left empty, no Content-Type header is sent at all, which differs from sending a wrong one; the
  // 415 cases try both.
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;
};

// One request on a connection of its own; the connection is closed afterwards.
class RouterTestClient {
 public:
  // Connects before returning and throws if the connection is refused, so a RouterServer must
  // already be bound to the port.
  explicit RouterTestClient(uint16_t port) : socket_(context_) {
    socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }

  // May be called repeatedly on one client: the requests go out as HTTP/1.1 (the 11 below), where
  // a connection stays open unless a side asks to close it.
  RouterTestReply send(const RouterTestCall& call) {
    http::request<http::string_body> request(http::string_to_verb(call.method), call.target, 11);
    request.set(http::field::host, "127.0.0.1");
    if (!call.content_type.empty()) request.set(http::field::content_type, call.content_type);
    for (const auto& [name, value] : call.headers)
      request.set(name, value);
    request.body() = call.body;
    // Derives the Content-Length from the body, so it has to follow the assignment of the body. It
    // must also come before chunked(true), which drops that length again; in the opposite order
    // the length would replace the chunked encoding.
    request.prepare_payload();
    if (call.chunked) request.chunked(true);
    http::write(socket_, request);

    http::response_parser<http::string_body> parser;
    // An answer to HEAD announces a Content-Length but carries no body. Without the skip, the read
    // would wait for bytes that never come.
    parser.skip(call.method == "HEAD");
    // Beast stops reading a response body at 8 MiB by default; 64 MiB leaves room for larger
    // answers.
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket_, buffer_, parser);
    RouterTestReply reply;
    reply.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
      std::string name(field.name_string());
      // Header names compare without regard to case in HTTP, but the map does not, so they are
      // folded here. The cast to unsigned char is needed because tolower is undefined for negative
      // char values.
      for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = std::string(field.value());
    }
    reply.body = parser.get().body();
    return reply;
  }

 private:
  // Must stay above socket_, which is built from it and has to be destroyed before it.
  boost::asio::io_context context_;
  tcp::socket socket_;
  // Kept between calls because a read may take in bytes beyond the current answer; the next read
  // has to start with those.
  boost::beast::flat_buffer buffer_;
};

// A server on 127.0.0.1 port 0 serving on a thread of its own until the fixture goes.
class RouterServer {
 public:
  // Port 0 lets the system choose a free port. The port and address are copied out before the
  // server is moved, and the thread starts last because it uses server_, shutdown_ and result_.
  explicit RouterServer(AppState state, RouterOptions options = {}) {
    Result<TcpServer> bound =
        TcpServer::bind(app_router(std::move(state), std::move(options)), "127.0.0.1:0");
    EXPECT_TRUE(bound.ok()) << bound.error().message();
    port_ = bound->port();
    address_ = bound->local_address();
    server_ = std::make_unique<TcpServer>(std::move(*bound));
    thread_ = std::thread([this] { result_ = server_->run_until(shutdown_); });
  }
  // Serving that ended with an error fails the test here, even when the test itself never calls
  // stop().
  ~RouterServer() { EXPECT_TRUE(stop().ok()); }

  // Fires the shutdown and waits until serving has ended.
  Status stop() {
    // Can be called twice, as when a test stops the server and the destructor follows: the second
    // call finds nothing to join and returns the stored result. The join also orders the thread's
    // write of result_ before the read below.
    shutdown_.trigger();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  // Opens a new connection for each call and reads nothing but port_, so several threads can send
  // at the same time.
  RouterTestReply send(const RouterTestCall& call) { return RouterTestClient(port_).send(call); }
  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }

 private:
  uint16_t port_ = 0;
  std::string address_;
  std::unique_ptr<TcpServer> server_;
  ShutdownSignal shutdown_;
  Status result_;
  // Has to be joined before it is destroyed, since destroying a joinable std::thread ends the
  // program; the destructor's stop() sees to that.
  std::thread thread_;
};

// Holds the requests of a route until released; counts those that got in.
struct RouterTestGate {
  // Guards both `entered` and `open`.
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  // Goes from false to true once and is not reset, so a request that gets in after release()
  // passes straight through.
  bool open = false;

  // The handler keeps a pointer to the gate, so the gate must outlive the server; the tests
  // declare it first for that reason. Waiting gives up the mutex, which lets further requests
  // enter and be counted while earlier ones are held.
  RouteHandler handler() {
    return [this](const RequestContext&, Responder respond) {
      std::unique_lock lock(mutex);
      ++entered;
      // Wakes all waiters because the test in wait_entered() and the held handlers share one
      // condition variable; waking a single one could pick a handler and leave the test asleep.
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
      respond(HttpResponse::json(200, "{}"));
    };
  }
  // Waits without a time limit, so `count` has to be reachable under the route's concurrency
  // limit.
  void wait_entered(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered >= count; });
  }
  int entered_now() {
    std::lock_guard lock(mutex);
    return entered;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTestDir root_{"router"};
};

TEST_F(RouterTest, HealthAnswersStatusVersionAndWorkspaceIdentity) {
  // A project root reached through a symbolic link is identified by its canonical path.
  std::filesystem::path real = root_.path() / "workspace";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, root_.path() / "link");
  RouterServer server(server_test_state(root_.path() / "link"));

  RouterTestReply reply = server.send({.target = "/health"});
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  // The expected path is canonicalized as well, since the temporary directory may itself lie
  // behind a link. The digest is 32 bytes, hence the 64 hex digits checked below.
  std::string identity = common::hash::sha256_hex(std::filesystem::canonical(real).string());
  EXPECT_EQ(reply.body, R"({"status":"ok","version":"0.6.0","workspace_id":")" + identity + "\"}");
  EXPECT_EQ(identity.size(), 64u);
}

TEST_F(RouterTest, WorkspaceIdentityOfAPathThatCannotBeCanonicalizedUsesItUnchanged) {
  // Canonicalizing needs the path to exist, and "missing" does not. The hash is therefore taken
  // over the text with its ".." still in place, not over the shortened root/x.
  std::filesystem::path missing = root_.path() / "missing" / ".." / "x";
  EXPECT_EQ(local_ipc::workspace_identity(missing), common::hash::sha256_hex(missing.string()));
  // Ill-formed UTF-8 is hashed as U+FFFD.
  std::filesystem::path odd = "/no/such/\xff";
  EXPECT_EQ(local_ipc::workspace_identity(odd), common::hash::sha256_hex("/no/such/\xEF\xBF\xBD"));
}

TEST_F(RouterTest, HeadOnAGetRouteSendsTheHeadWithoutTheBody) {
  RouterServer server(server_test_state(root_.path()));
  // One keep-alive connection: the head-only answer leaves it ready for the next request.
  RouterTestClient client(server.port());
  RouterTestReply get = client.send({.target = "/health"});
  RouterTestReply head = client.send({.method = "HEAD", .target = "/health"});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers["content-length"], std::to_string(get.body.size()));
  EXPECT_EQ(head.headers["content-type"], "application/json");
  // The client's parser skips the body, so this alone does not show that none was sent. The next
  // request on the same connection does: stray body bytes would be read as the start of its
  // answer.
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(client.send({.target = "/health"}).body, get.body);
}

TEST_F(RouterTest, ClientWaitingForContinueGetsItBeforeSendingTheBody) {
  RouterServer server(server_test_state(root_.path()));
  // Uses a bare socket because RouterTestClient sends head and body in one go, while this exchange
  // has to pause between them.
  boost::asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
  boost::asio::write(socket, boost::asio::buffer(std::string(
                                 "POST /search HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Content-Type: application/json\r\nContent-Length: 2\r\n"
                                 "Expect: 100-continue\r\n\r\n")));
  // One buffer serves both reads, since the first may already take in bytes of the final answer.
  // Each parser handles a single message, so the final answer gets its own.
  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> interim;
  http::read_header(socket, buffer, interim);
  EXPECT_EQ(interim.get().result(), http::status::continue_);
  boost::asio::write(socket, boost::asio::buffer(std::string("{}")));
  http::response_parser<http::string_body> final_answer;
  http::read(socket, buffer, final_answer);
  // 422 rather than 400 shows that the two late bytes arrived and parsed as JSON; the object
  // merely lacks what a search needs.
  EXPECT_EQ(final_answer.get().result_int(), 422u);
}

TEST_F(RouterTest, UnknownPathsAndMethodsAreRefused) {
  RouterServer server(server_test_state(root_.path()));
  struct Case {
    std::string method, target;
    unsigned status;
    std::string allow;
  };
  // A trailing slash makes a different path, so "/health/" is a 404. For a known path the `allow`
  // text must match exactly, order included, with HEAD listed wherever GET is.
  const std::vector<Case> cases = {
      {"GET", "/nope", 404, ""},
      {"GET", "/health/", 404, ""},
      {"GET", "/v1/memories/", 404, ""},
      {"GET", "/dashboardx", 404, ""},
      {"POST", "/health", 405, "GET,HEAD"},
      {"GET", "/search", 405, "POST"},
      {"PUT", "/v1/memories", 405, "GET,HEAD,POST"},
      {"POST", "/v1/memories/m1", 405, "GET,HEAD,PATCH,DELETE"},
      // The fixed path wins over the parameter route registered before it.
      {"GET", "/v1/memories/search", 405, "POST"},
  };
  for (const Case& c : cases) {
    RouterTestReply reply = server.send({.method = c.method, .target = c.target});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, "") << c.method << " " << c.target;
    // Uses count() because [] would return an empty string for an absent header and for an empty
    // one alike.
    if (c.allow.empty()) {
      EXPECT_EQ(reply.headers.count("allow"), 0u) << c.target;
    } else {
      EXPECT_EQ(reply.headers["allow"], c.allow) << c.method << " " << c.target;
    }
  }
}

TEST_F(RouterTest, MalformedRequestsAreRefusedBeforeTheHandler) {
  RouterServer server(server_test_state(root_.path()));
  struct Case {
    RouterTestCall call;
    unsigned status;
  };
  // The status tells how far the request got: 415 for a missing or wrong content type, 400 for
  // JSON that does not parse, 422 for JSON of the wrong shape, and 400 again for a bad query value
  // or a broken percent escape in the path.
  const std::vector<Case> cases = {
      {{.method = "POST", .target = "/search", .body = "{}"}, 415},
      {{.method = "POST", .target = "/search", .body = "{}", .content_type = "text/plain"}, 415},
      {{.method = "POST", .target = "/search", .body = "{", .content_type = "application/json"},
       400},
      {{.method = "POST",
        .target = "/add/batch",
        .body = R"({"a":1})",
        .content_type = "application/json"},
       422},
      {{.method = "PATCH",
        .target = "/v1/memories/m1",
        .body = R"({"content":1})",
        .content_type = "application/json"},
       422},
      {{.method = "POST",
        .target = "/add?wait_for_visibility=maybe",
        .body = "{}",
        .content_type = "application/json"},
       400},
      {{.target = "/v1/memories?limit=5"}, 400},  // user_id missing
      {{.target = "/v1/memories/%ZZ?user_id=u"}, 400},
  };
  for (const Case& c : cases) {
    RouterTestReply reply = server.send(c.call);
    EXPECT_EQ(reply.status, c.status)
        << c.call.method << " " << c.call.target << ": " << reply.body;
    // The readers answer in plain text, unlike the JSON `detail` bodies of the time-out and
    // authorization refusals.
    EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8") << c.call.target;
    EXPECT_FALSE(reply.body.empty()) << c.call.target;
  }
}

TEST_F(RouterTest, BodyOverTheLimitIsRefusedWith413) {
  RouterServer server(server_test_state(root_.path()));
  // Spaces between two brackets form a valid empty JSON array of 17 MiB, so the size is the one
  // thing wrong with it. No options are passed, so this tests the default limit.
  std::string body(17 * 1024 * 1024, ' ');
  body.front() = '[';
  body.back() = ']';
  RouterTestReply reply = server.send(
      {.method = "POST", .target = "/add", .body = body, .content_type = "application/json"});
  EXPECT_EQ(reply.status, 413u) << reply.body;
  // The server still answers new connections.
  EXPECT_EQ(server.send({.target = "/health"}).status, 200u);
}

TEST_F(RouterTest, BodyLimitIsAParameter) {
  RouterOptions options;
  options.body_limit = 10;
  RouterServer server(server_test_state(root_.path()), std::move(options));
  auto post = [&](std::string body) {
    return server
        .send({.method = "POST",
               .target = "/search",
               .body = body,
               .content_type = "application/json"})
        .status;
  };
  EXPECT_EQ(post(R"({"a":123})"), 422u);  // 9 bytes
  // 11 bytes, one over the limit of 10. The 422 above means that the body passed the limit and was
  // refused later for its content.
  EXPECT_EQ(post(R"({"a":12345})"), 413u);
  // A chunked body has no length up front: it is refused once it passes the limit.
  auto chunked = [&](std::string body) {
    return server
        .send({.method = "POST",
               .target = "/search",
               .body = body,
               .content_type = "application/json",
               .chunked = true})
        .status;
  };
  // Only the body bytes count: with chunk framing this request sends 19 bytes after its head, yet
  // its 9 bytes of content stay under the limit of 10.
  EXPECT_EQ(chunked(R"({"a":123})"), 422u);
  EXPECT_EQ(chunked(R"({"a":12345})"), 413u);
}

TEST_F(RouterTest, PathParametersArePercentDecoded) {
  RouterOptions options;
  // Has the same path and method as one of the application's own routes and takes its place, so
  // the reply is the decoded parameter itself.
  options.extra_routes.push_back(
      {"/v1/memories/:memory_id", "GET", [](const RequestContext& context, Responder respond) {
         respond(HttpResponse::text(200, context.params.at("memory_id")));
       }});
  RouterServer server(server_test_state(root_.path()), std::move(options));
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  // Decoding comes after the path is split: "%2F" turns into a slash inside the parameter instead
  // of starting a new segment. A "+" stays a plus. "%2" is cut short, "%G0" is not hex, and "%FF"
  // decodes to a byte that is not valid UTF-8.
  const std::vector<Case> cases = {
      {"/v1/memories/doc:memory:v2:ab", 200, "doc:memory:v2:ab"},
      {"/v1/memories/a%20b%2Fc%3f?user_id=u", 200, "a b/c?"},
      {"/v1/memories/%E2%82%AC", 200, "\xE2\x82\xAC"},
      {"/v1/memories/a+b", 200, "a+b"},
      {"/v1/memories/%2", 400, ""},
      {"/v1/memories/%G0", 400, ""},
      {"/v1/memories/%FF", 400, ""},
  };
  for (const Case& c : cases) {
    RouterTestReply reply = server.send({.target = c.target});
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
  }
}

TEST_F(RouterTest, SlowHandlerTimesOutWith408AndFinishesInTheBackground) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::promise<void>>();
  // A shared future can be waited on by both requests: the first blocks on it, the second finds it
  // ready.
  std::shared_future<void> released = release->get_future().share();
  RouterOptions options;
  options.request_timeout = std::chrono::milliseconds(50);
  options.extra_routes.push_back(
      {"/slow", "GET", [finished, released](const RequestContext&, Responder respond) {
         released.wait();
         finished->store(true);
         respond(HttpResponse::json(200, "{}"));
       }});
  RouterServer server(server_test_state(root_.path()), std::move(options));

  RouterTestReply reply = server.send({.target = "/slow"});
  EXPECT_EQ(reply.status, 408u);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  EXPECT_EQ(reply.body, R"({"detail":"request timed out"})");
  // The handler is still blocked here, so the 408 cannot have come from it.
  EXPECT_FALSE(finished->load());
  release->set_value();
  // The slot came back with the time-out: the route answers again (and times out again only if
  // its handler blocks, which it no longer does).
  EXPECT_EQ(server.send({.target = "/slow"}).status, 200u);
  // The flag is set before the handler responds, so it must be true once a 200 has arrived.
  EXPECT_TRUE(finished->load());
}

TEST_F(RouterTest, HandlersMayAnswerFromAnotherThreadAndADroppedAnswerIs500) {
  // Carries the Responder from the handler to the test's thread. A promise takes one value, so
  // "/later" can be requested just once.
  auto parked = std::make_shared<std::promise<Responder>>();
  RouterOptions options;
  options.extra_routes.push_back({"/later", "GET", [parked](const RequestContext&, Responder r) {
                                    parked->set_value(std::move(r));
                                  }});
  options.extra_routes.push_back({"/dropped", "GET", [](const RequestContext&, Responder) {}});
  RouterServer server(server_test_state(root_.path()), std::move(options));

  // Needs a thread of its own, because send() blocks until the answer that this test gives further
  // down. A deferred call would not start before later.get(), and the wait for the Responder would
  // hang.
  auto later = std::async(std::launch::async, [&] { return server.send({.target = "/later"}); });
  Responder respond = parked->get_future().get();
  respond(HttpResponse::json(202, R"({"queued":true})"));
  respond(HttpResponse::json(200, "{}"));  // only the first answer counts
  RouterTestReply reply = later.get();
  EXPECT_EQ(reply.status, 202u);
  EXPECT_EQ(reply.body, R"({"queued":true})");

  RouterTestReply dropped = server.send({.target = "/dropped"});
  EXPECT_EQ(dropped.status, 500u);
  EXPECT_EQ(dropped.body, R"({"detail":"handler dropped the request"})");
}

TEST_F(RouterTest, RequestsOverTheRouteLimitWaitWhileOtherRoutesAnswer) {
  RouterTestGate gate;
  RouterOptions options;
  options.concurrency_per_route = 2;
  options.extra_routes.push_back({"/gate", "GET", gate.handler()});
  options.extra_routes.push_back({"/gate", "POST", gate.handler()});
  RouterServer server(server_test_state(root_.path()), std::move(options));

  // Declared after the server so that these futures, which wait for their threads when destroyed,
  // go before the server those threads use.
  std::vector<std::future<unsigned>> replies;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(
        std::async(std::launch::async, [&] { return server.send({.target = "/gate"}).status; }));
  }
  gate.wait_entered(2);
  // Another route answers at once, and another method of the same path has its own allowance.
  EXPECT_EQ(server.send({.target = "/health"}).status, 200u);
  auto post = std::async(std::launch::async,
                         [&] { return server.send({.method = "POST", .target = "/gate"}).status; });
  // Two GETs fill their route's limit of 2, so the third entry has to be the POST.
  gate.wait_entered(3);
  EXPECT_EQ(server.send({.target = "/health"}).status, 200u);
  EXPECT_EQ(gate.entered_now(), 3);  // the third GET still waits for a slot
  gate.release();
  for (auto& reply : replies)
    EXPECT_EQ(reply.get(), 200u);
  EXPECT_EQ(post.get(), 200u);
  // The two GETs, the POST, and the third GET, which got its slot after the release.
  EXPECT_EQ(gate.entered_now(), 4);
}

TEST_F(RouterTest, AuthorizationRefusalsComeBeforeRouting) {
  AppState state = server_test_state(root_.path());
  state.server_token = std::make_shared<const std::string>("s3cret");
  RouterServer server(std::move(state));
  struct Case {
    RouterTestCall call;
    unsigned status;
  };
  // Without the token an unknown path gives 401, and 404 appears only with it, so routing results
  // are not shown to unauthorized callers. "/health" answers without a token, and the token is
  // accepted in either header.
  const std::vector<Case> cases = {
      {{.method = "POST", .target = "/search", .body = "{}", .content_type = "application/json"},
       401},
      {{.target = "/no-such-path"}, 401},
      {{.target = "/health"}, 200},
      {{.method = "POST",
        .target = "/search",
        .body = "{}",
        .content_type = "application/json",
        .headers = {{"authorization", "Bearer s3cret"}}},
       422},
      {{.target = "/no-such-path", .headers = {{"x-api-key", "s3cret"}}}, 404},
  };
  for (const Case& c : cases) {
    RouterTestReply reply = server.send(c.call);
    EXPECT_EQ(reply.status, c.status) << c.call.target;
    if (c.status == 401) {
      EXPECT_EQ(reply.body, R"({"detail":"unauthorized"})");
      EXPECT_EQ(reply.headers["content-type"], "application/json");
    }
  }
}

TEST_F(RouterTest, TheRouterServesWithoutATransport) {
  Router router = app_router(server_test_state(root_.path()));
  std::promise<HttpResponse> answered;
  // The query is not part of the path that is matched, so "/health?x=1" still reaches the health
  // route.
  HttpRequest request{.method = "GET", .target = "/health?x=1", .local_ipc = true};
  router.dispatch(std::move(request),
                  [&](HttpResponse response) { answered.set_value(std::move(response)); });
  HttpResponse response = answered.get_future().get();
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find("\"workspace_id\""), std::string::npos);
}

TEST(HttpServerTest, ShutdownLetsARequestInProgressFinishAndClosesIdleConnections) {
  RouterTestDir root("http-server");
  RouterTestGate gate;
  RouterOptions options;
  options.extra_routes.push_back({"/gate", "GET", gate.handler()});
  RouterServer server(server_test_state(root.path()), std::move(options));

  // An idle keep-alive connection that has been answered once.
  RouterTestClient idle(server.port());
  EXPECT_EQ(idle.send({.target = "/health"}).status, 200u);

  auto busy =
      std::async(std::launch::async, [&] { return server.send({.target = "/gate"}).status; });
  // The request must be inside its handler before the shutdown starts, otherwise it might not
  // count as in progress.
  gate.wait_entered(1);
  // stop() returns only when serving has ended, which the held request delays; it runs on another
  // thread so that this one can open the gate.
  auto stopped = std::async(std::launch::async, [&] { return server.stop(); });
  gate.release();
  EXPECT_EQ(busy.get(), 200u);
  // Returns although `idle` still holds its end of the connection open, so an idle client does not
  // keep the server from ending.
  Status result = stopped.get();
  EXPECT_TRUE(result.ok()) << result.error().message();
  // No longer listening.
  boost::asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code error;
  // The overload with an error code reports the refused connection instead of throwing.
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()), error);
  EXPECT_TRUE(error);
}

TEST(HttpServerTest, BindReportsTheBoundAddressAndRefusesBadOnes) {
  RouterTestDir root("http-server");
  Result<TcpServer> bound = TcpServer::bind(server_test_state(root.path()), "127.0.0.1:0");
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  EXPECT_NE(bound->port(), 0);
  EXPECT_EQ(bound->local_address(), "127.0.0.1:" + std::to_string(bound->port()));

  EXPECT_FALSE(TcpServer::bind(server_test_state(root.path()), "no-port").ok());
  // `bound` is still alive and holds its port, so a second bind to the same address has to fail.
  std::string taken = "127.0.0.1:" + std::to_string(bound->port());
  EXPECT_FALSE(TcpServer::bind(server_test_state(root.path()), taken).ok());
}

TEST(HttpServerTest, ShutdownSignalFiresOnceOnSigterm) {
  // Must be created before the raise: the default action of SIGTERM would end the test process.
  ShutdownSignal signal = shutdown_signal();
  std::promise<void> fired;
  int calls = 0;
  signal.on_trigger([&] {
    ++calls;
    // A second call would throw here, because a promise can be set only once.
    fired.set_value();
  });
  std::raise(SIGTERM);
  // The callback may run on another thread; waiting for the promise makes its increment of `calls`
  // visible before the check.
  fired.get_future().wait();
  EXPECT_TRUE(signal.triggered());
  signal.trigger();  // a later trigger has no effect
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kelvarin::server

#pragma GCC diagnostic pop
