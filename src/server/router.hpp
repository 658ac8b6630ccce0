// The resident service's HTTP API: the route table and the layers every request passes, outermost
// first: authorization, a concurrency limit per route and method (waiting, never refusing), a
// time-out per request once it holds its slot, and the readers of path, query and JSON body
// (request_readers.hpp) that refuse a malformed request before its handler runs. The routes
// themselves are added by their groups (routes.hpp). Transport-neutral: the TCP server
// (http_server.hpp) and the local transports hand it an HttpRequest and send the HttpResponse it
// answers with.
//
//   Router router = app_router(state);
//   router.dispatch(std::move(request), [](HttpResponse response) { ... });   // any thread
//
// Handlers run on the router's blocking pool, so they may block; a handler that waits on another
// thread (the staged writer) keeps its Responder and answers from there instead. A handler that
// answers after its time-out has its answer dropped.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/app_state.hpp"
#include "server/auth.hpp"

namespace kelvarin::server {

inline constexpr const char* kServiceVersion = "0.6.0";

// One request as a transport received it. Header names are lower case; the body is complete
// unless `body_too_large` says that it passed the router's body limit and was left unread.
struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the path with its query string, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_too_large = false;
  // Set by the local transports (socket, file queue, loopback listener): authorization is skipped.
  bool local_ipc = false;
  // Set by the loopback listener: whose socket the connection's other end is.
  PeerUser peer = PeerUser::kUnchecked;

  // The first value of the header with this lower-case name.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"content-type", "..."}
  std::string body;

  // `body` (JSON text) with the content type "application/json".
  static HttpResponse json(uint16_t status, std::string body);
  // A generic JSON value (object keys in byte order) as JSON.
  static HttpResponse json_value(uint16_t status, const nlohmann::json& value);
  // {"detail": detail} with the content type "application/json".
  static HttpResponse detail(uint16_t status, std::string_view detail);
  // A status without a body.
  static HttpResponse bare(uint16_t status);
  // A plain-text rejection of the request readers ("text/plain; charset=utf-8").
  static HttpResponse text(uint16_t status, std::string body);
  std::optional<std::string_view> header(std::string_view name) const;
};

// The one way a handler answers. Copies share one answer: the first call counts, later ones are
// ignored; when every copy is dropped without an answer the request gets 500.
class Responder {
 public:
  explicit Responder(std::function<void(HttpResponse)> deliver);
  void operator()(HttpResponse response) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// What a route's handler is given of its request once the layers let it through.
struct RequestContext {
  const AppState* state = nullptr;
  std::string method;
  std::string path;                           // raw, without the query string
  std::string query;                          // raw, without the "?"
  std::map<std::string, std::string> params;  // ":name" segments, percent-decoded
  const HttpRequest* request = nullptr;       // headers and body
  std::optional<AuthContext> auth;            // the JWT subject, when a token authenticated it
};

using RouteHandler = std::function<void(const RequestContext& context, Responder respond)>;

// A route added to (or replacing a method of) the table, for tests.
struct ExtraRoute {
  std::string path;  // exact, ":name" segments allowed
  std::string method;
  RouteHandler handler;
};

// Unix time in seconds, for authorization's token expiry checks.
using UnixClock = std::function<int64_t()>;

struct RouterOptions {
  std::chrono::milliseconds request_timeout{30'000};
  std::size_t concurrency_per_route = 128;
  std::size_t body_limit = 16 * 1024 * 1024;
  std::size_t blocking_threads = 64;
  // Replace the handler of an existing (path, method) or add a route after the table's.
  std::vector<ExtraRoute> extra_routes;
  UnixClock clock;  // the system clock when empty
};

class Router;

// The table that the route groups (routes.hpp) fill and app_router builds the router from. A
// path is matched against the routes without ":name" segments first, then against the others in
// the order they were added; a route lists its methods (the 405 answer's "allow") in the order each
// was first added.
class RouteTable {
 public:
  // Adds `handler` as `method` of the route `pattern` (exact, ":name" segments allowed), or
  // replaces the handler the route has for it. A quick handler answers at once and never blocks
  // (the health check, the dashboard's files): it runs on the dispatching thread, without a
  // time-out, instead of on the blocking pool.
  void add(std::string_view pattern, std::string_view method, std::string name,
           RouteHandler handler, bool quick = false);

 private:
  friend Router app_router(AppState state, RouterOptions options);
  struct Entry {
    std::string pattern;
    std::string method;
    std::string name;
    RouteHandler handler;
    bool quick = false;
  };
  std::vector<Entry> entries_;  // in the order they were added
};

// The router with its state attached. Copies share the table, the limits and the blocking pool;
// the last copy waits for running handlers (abandoned ones too) when it goes, so it must not be
// dropped on a handler's thread.
class Router {
 public:
  // Runs the layers and the handler; `done` is called exactly once, on any thread (possibly
  // before dispatch returns). HEAD requests are answered as GET; the transport leaves out the
  // body.
  void dispatch(HttpRequest request, std::function<void(HttpResponse)> done) const;
  std::size_t body_limit() const;

 private:
  friend Router app_router(AppState state, RouterOptions options);
  Router() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The service's router: the health check, then every route group of routes.hpp, then the
// options' extra routes.
Router app_router(AppState state, RouterOptions options = {});

}  // namespace kelvarin::server
