/*
 * Routes HTTP requests to handlers and sees that a routed request is answered once. app_router
 * collects the route groups in a table, builds the endpoints from it and closes the table with the
 * 404 and 405 answers; after that the routes must not change, because running requests point into
 * them. Dispatch authorizes first, then matches the path and method, then waits for a slot of that
 * endpoint. Once granted, quick endpoints run on the current thread, others on the blocking pool
 * with a time-out on a separate thread. Handler and time-out both end in finish, where the first
 * to arrive wins.
 */
#include "server/router.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "local_ipc/client.hpp"
#include "server/routes.hpp"

namespace kelvarin::server {

namespace {

constexpr const char* kRouterJsonType = "application/json";
constexpr const char* kRouterTextType = "text/plain; charset=utf-8";

// With repeated headers the first one wins. The returned view points into `headers` and lasts no
// longer than that list.
std::optional<std::string_view> router_find_header(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (common::ascii::equals_ignoring_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> router_split_path(std::string_view path) {
  // One leading slash is dropped so that "/health" gives the single segment "health" and not an
  // empty one before it. The segments are views into `path`.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return common::unicode::split_on(path, '/');
}

int router_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment with its "%XX" escapes decoded; none for an invalid escape or a result that is
// not UTF-8.
std::optional<std::string> router_percent_decode(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    // Both digits must be there: in "%41" the last index is 2 and the size 3, which passes, while
    // "%4" is refused.
    if (i + 2 >= segment.size()) return std::nullopt;
    int high = router_hex_value(segment[i + 1]);
    int low = router_hex_value(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%C3" gives 12 * 16 + 3 = 195, one byte that may be just a part of a character.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checked on the whole result, because a character such as "%C3%A9" arrives as several escapes
  // that are only valid together.
  if (!common::unicode::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Dumps never throw: a text that is not UTF-8 is written with U+FFFD in its place.
std::string router_dump(const nlohmann::json& value) {
  // An indent of -1 writes everything on one line, and false keeps non-ASCII characters as they
  // are instead of escaping them.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Types of the router's own state (named, so that the pimpl may hold them).
namespace router_detail {

// ---- concurrency ----------------------------------------------------------------------------

// The allowance of one route and method: at most `limit` requests in progress; later ones wait
// in arrival order and are granted a slot as one is released.
class RouterSlots {
 public:
  // A limit of 0 is raised to 1, as otherwise no request would ever be granted a slot.
  explicit RouterSlots(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}

  // Runs `granted` now (on this thread) or later (on the thread that releases a slot).
  void acquire(std::function<void()> granted) {
    {
      std::lock_guard lock(mutex_);
      if (in_use_ >= limit_) {
        waiting_.push_back(std::move(granted));
        return;
      }
      ++in_use_;
    }
    // Runs after the lock is released: a quick handler answers inside this call and so calls
    // release on the same thread, which would deadlock on the mutex.
    granted();
  }

  // Call once for each granted slot. The count drops only when nobody waits.
  void release() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        --in_use_;
        return;
      }
      // in_use_ stays as it is, since the slot changes hands. With limit 2, two running and one
      // waiting, it remains 2, and no newcomer can slip in ahead of the waiting request.
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next();  // the slot passes to the first waiting request
  }

 private:
  std::mutex mutex_;
  size_t limit_;
  size_t in_use_ = 0;                          // guarded by mutex_
  std::deque<std::function<void()>> waiting_;  // guarded by mutex_
};

struct RouterEndpoint {
  std::string name;
  RouteHandler handler;
  // Each endpoint has its own slots, so a busy method doesn't hold up another method of the same
  // path. Requests keep a shared reference to release the slot they took.
  std::shared_ptr<RouterSlots> slots;
  // Answers at once and never blocks (the health check, 404, 405): it runs on the calling
  // thread, without a time-out, instead of being handed to the blocking pool.
  bool quick = false;
};

// `segments` is compared only for patterns with a parameter; others are matched by the whole
// pattern text. `not_allowed` stays unusable until finish_table has filled it.
struct RouterRoute {
  std::string pattern;
  std::vector<std::string> segments;
  bool has_params = false;
  std::vector<std::pair<std::string, RouterEndpoint>> methods;  // in registration order
  RouterEndpoint not_allowed;
};

}  // namespace router_detail

// ---- requests and responses -----------------------------------------------------------------

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  return router_find_header(headers, name);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return router_find_header(headers, name);
}

// The body must already be JSON text; it is sent as given.
HttpResponse HttpResponse::json(uint16_t status, std::string body) {
  return HttpResponse{status, {{"content-type", kRouterJsonType}}, std::move(body)};
}

HttpResponse HttpResponse::json_value(uint16_t status, const nlohmann::json& value) {
  return json(status, router_dump(value));
}

HttpResponse HttpResponse::detail(uint16_t status, std::string_view detail) {
  // Built through a JSON value so that quotes and control characters in the detail are escaped.
  return json_value(status, nlohmann::json{{"detail", detail}});
}

HttpResponse HttpResponse::bare(uint16_t status) {
  return HttpResponse{status, {}, ""};
}

HttpResponse HttpResponse::text(uint16_t status, std::string body) {
  return HttpResponse{status, {{"content-type", kRouterTextType}}, std::move(body)};
}

// The state that all copies of a responder share. When the last copy goes without an answer, the
// destructor sends a 500, so the client isn't left waiting and the slot is freed.
struct Responder::Shared {
  std::function<void(HttpResponse)> deliver;
  std::atomic<bool> answered{false};

  ~Shared() {
    if (!answered.load()) deliver(HttpResponse::detail(500, "handler dropped the request"));
  }
};

Responder::Responder(std::function<void(HttpResponse)> deliver)
    : shared_(std::make_shared<Shared>()) {
  shared_->deliver = std::move(deliver);
}

void Responder::operator()(HttpResponse response) const {
  // Only the first call gets through; later ones from any copy are dropped. The time-out doesn't
  // pass through here, which is why RouterCall has a flag of its own.
  if (shared_->answered.exchange(true)) return;
  shared_->deliver(std::move(response));
}

// ---- the router -----------------------------------------------------------------------------

namespace router_detail {

// One request from the moment it is routed until it is answered.
struct RouterCall {
  // Owned here because `context` points to it. The call lives on the heap behind a shared pointer,
  // so those pointers hold while a queued task still refers to it.
  HttpRequest request;
  RequestContext context;
  // Still percent-encoded, as cut from the path; start decodes them on the blocking pool.
  std::vector<std::pair<std::string, std::string>> raw_params;
  std::function<void(HttpResponse)> done;
  std::shared_ptr<RouterSlots> slots;
  std::atomic<bool> answered{false};
  std::optional<boost::asio::steady_timer> timer;  // touched on the timer thread only
  bool timing = false;                             // a time-out was started
};

}  // namespace router_detail

struct Router::Impl {
  using RouterCall = router_detail::RouterCall;
  using RouterEndpoint = router_detail::RouterEndpoint;
  using RouterRoute = router_detail::RouterRoute;
  using RouterSlots = router_detail::RouterSlots;

  // `blocking` is sized from the member `options`, so that member must stay declared before it.
  // Settings missing from the state leave their auth_config fields at the defaults.
  Impl(AppState app_state, RouterOptions router_options)
      : state(std::move(app_state)),
        options(std::move(router_options)),
        blocking(std::max<size_t>(options.blocking_threads, 1)) {
    if (state.server_token) auth_config.server_token = *state.server_token;
    if (state.jwt_secret) auth_config.jwt_secret = *state.jwt_secret;
    if (state.tenant_id) auth_config.tenant_id = *state.tenant_id;
  }

  // Running handlers, abandoned ones too, finish before the pools go.
  ~Impl() {
    // This order matters: a finishing handler posts its timer's cancellation to `timers`, so that
    // pool must outlast the handlers. Stopping it then drops pending time-outs instead of waiting
    // for them to expire.
    blocking.join();
    timers.stop();
    timers.join();
  }

  AppState state;
  RouterOptions options;
  AuthConfig auth_config;
  std::vector<RouterRoute> routes;
  RouterEndpoint not_found;
  // One thread for the time-outs, so that blocked handlers never hold back a 408.
  boost::asio::thread_pool timers{1};
  boost::asio::thread_pool blocking;

  RouterEndpoint make_endpoint(std::string name, RouteHandler handler, bool quick = false) const {
    return RouterEndpoint{std::move(name), std::move(handler),
                          std::make_shared<RouterSlots>(options.concurrency_per_route), quick};
  }

  void add_route(std::string_view pattern, std::string_view method, std::string name,
                 RouteHandler handler, bool quick = false) {
    auto route = std::find_if(routes.begin(), routes.end(),
                              [&](const RouterRoute& r) { return r.pattern == pattern; });
    if (route == routes.end()) {
      RouterRoute fresh;
      fresh.pattern = std::string(pattern);
      for (std::string_view segment : router_split_path(pattern)) {
        fresh.segments.emplace_back(segment);
        if (!segment.empty() && segment.front() == ':') fresh.has_params = true;
      }
      routes.push_back(std::move(fresh));
      route = routes.end() - 1;
    }
    // Adding a method twice for one pattern replaces the endpoint but keeps its place in the
    // order.
    for (auto& [existing, endpoint] : route->methods) {
      if (existing == method) {
        endpoint = make_endpoint(std::move(name), std::move(handler), quick);
        return;
      }
    }
    route->methods.emplace_back(std::string(method),
                                make_endpoint(std::move(name), std::move(handler), quick));
  }

  // The 405 answers, once the table is complete.
  void finish_table() {
    // Must run after the last add_route, because each 405 handler captures its finished list.
    // Routes with GET and DELETE give "GET,HEAD,DELETE"; HEAD is added only when the route has
    // none of its own.
    for (RouterRoute& route : routes) {
      std::string allow;
      for (const auto& [method, endpoint] : route.methods) {
        if (!allow.empty()) allow += ',';
        allow += method;
        if (method == "GET" && std::none_of(route.methods.begin(), route.methods.end(),
                                            [](const auto& m) { return m.first == "HEAD"; })) {
          allow += ",HEAD";
        }
      }
      route.not_allowed = make_endpoint(
          "method not allowed",
          [allow](const RequestContext&, Responder respond) {
            respond(HttpResponse{405, {{"allow", allow}}, ""});
          },
          /*quick=*/true);
    }
    not_found = make_endpoint(
        "not found",
        [](const RequestContext&, Responder respond) {
          respond(HttpResponse{404, {}, ""});
        },
        /*quick=*/true);
  }

  // The route of a path: routes without parameters win over those with, then table order.
  const RouterRoute* match(std::string_view path,
                           std::vector<std::pair<std::string, std::string>>& params) const {
    // An exact match needs no splitting and leaves `params` untouched.
    for (const RouterRoute& route : routes) {
      if (!route.has_params && route.pattern == path) return &route;
    }
    std::vector<std::string_view> segments = router_split_path(path);
    for (const RouterRoute& route : routes) {
      // Matching works on the raw path, so "%2F" doesn't split a segment: "a%2Fb" fills one
      // parameter and is decoded to "a/b" later. Fixed segments are compared undecoded.
      if (!route.has_params || route.segments.size() != segments.size()) continue;
      std::vector<std::pair<std::string, std::string>> found;
      bool matched = true;
      for (size_t i = 0; i < segments.size() && matched; ++i) {
        const std::string& want = route.segments[i];
        if (!want.empty() && want.front() == ':') {
          // An empty segment never fills a parameter.
          if (segments[i].empty())
            matched = false;
          else
            found.emplace_back(want.substr(1), std::string(segments[i]));
        } else if (want != segments[i]) {
          matched = false;
        }
      }
      if (matched) {
        // Parameters are handed out only on a full match, so a route that failed halfway leaves
        // none behind.
        params = std::move(found);
        return &route;
      }
    }
    return nullptr;
  }

  void dispatch(HttpRequest request, std::function<void(HttpResponse)> done) {
    auto call = std::make_shared<RouterCall>();
    // Moved into the call before anything refers to it, since the target view and the context's
    // pointer must refer to the call's own copy.
    call->request = std::move(request);
    call->done = std::move(done);
    const HttpRequest& req = call->request;
    std::string_view target = req.target;
    size_t question = target.find('?');
    call->context.state = &state;
    call->context.method = req.method;
    call->context.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) call->context.query = target.substr(question + 1);
    call->context.request = &call->request;

    int64_t now = options.clock ? options.clock()
                                : std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
    AuthRequest auth_request{
        call->context.path,
        [&req](std::string_view name) { return req.header(name); },
        req.local_ipc,
        req.peer,
    };
    // Authorization comes before matching, so a refused client hears the same for unknown paths as
    // for known ones. No slot is held yet, so the answer goes straight to the callback and not
    // through finish.
    AuthDecision decision = authorize(auth_config, auth_request, now);
    if (!decision.allowed) {
      auto answer = std::move(call->done);
      answer(HttpResponse::detail(decision.status, decision.detail));
      return;
    }
    call->context.auth = std::move(decision.context);

    // The answer narrows step by step: 404 until a path matches, then that route's 405, then the
    // handler if the method is found.
    const RouterEndpoint* endpoint = &not_found;
    if (const RouterRoute* route = match(call->context.path, call->raw_params)) {
      endpoint = &route->not_allowed;
      auto find = [&](std::string_view method) -> const RouterEndpoint* {
        for (const auto& [name, candidate] : route->methods) {
          if (name == method) return &candidate;
        }
        return nullptr;
      };
      const RouterEndpoint* found = find(req.method);
      // HEAD is answered by the GET handler; the transport leaves the body out.
      if (found == nullptr && req.method == "HEAD") found = find("GET");
      if (found != nullptr) endpoint = found;
    }
    call->slots = endpoint->slots;
    // May run start at once or later on a thread that releases a slot. Time spent waiting here
    // doesn't count towards the time-out.
    endpoint->slots->acquire([this, call, endpoint] { start(call, endpoint); });
  }

  // The request holds its slot: its time-out starts and its handler is queued.
  void start(const std::shared_ptr<RouterCall>& call, const RouterEndpoint* endpoint) {
    // This branch returns before the parameters are decoded, so a quick handler finds none in its
    // context.
    if (endpoint->quick) {
      endpoint->handler(call->context, Responder([this, call](HttpResponse response) {
                          finish(call, std::move(response));
                        }));
      return;
    }
    // Set before either task is posted, because finish reads it to decide whether there is a timer
    // to cancel.
    call->timing = true;
    // Posted before the handler, so that on the single timer thread this task runs ahead of the
    // cancellation that finish posts.
    boost::asio::post(timers, [this, call] {
      if (call->answered.load()) return;
      call->timer.emplace(timers.get_executor(), options.request_timeout);
      call->timer->async_wait([this, call](const boost::system::error_code& error) {
        // An error here means that the timer was cancelled because an answer came first.
        if (!error) finish(call, HttpResponse::detail(408, "request timed out"));
      });
    });
    boost::asio::post(blocking, [this, call, endpoint] {
      // The time-out also covers the wait for a free thread. If it has already answered, the
      // handler is not started at all.
      if (call->answered.load()) return;
      Responder respond([this, call](HttpResponse response) { finish(call, std::move(response)); });
      for (auto& [name, raw] : call->raw_params) {
        std::optional<std::string> decoded = router_percent_decode(raw);
        if (!decoded) {
          return respond(HttpResponse::text(
              400,
              fmt::format("Invalid URL: path parameter `{}` is not percent-encoded UTF-8", name)));
        }
        call->context.params[name] = std::move(*decoded);
      }
      try {
        // The handler gets a copy of the responder, so this one can still report an exception. If
        // the handler had answered before it threw, the 500 is dropped.
        endpoint->handler(call->context, respond);
      } catch (const std::exception& e) {
        respond(HttpResponse::detail(500, fmt::format("handler failed: {}", e.what())));
      }
    });
  }

  // The first answer of a request wins; its slot goes to the next waiting request.
  void finish(const std::shared_ptr<RouterCall>& call, HttpResponse response) {
    if (call->answered.exchange(true)) return;
    if (call->timing) {
      // Cancelled on the timer thread, as the timer may be touched only there. If the answer came
      // before the timer was set, there is nothing to cancel.
      boost::asio::post(timers, [call] {
        if (call->timer) call->timer->cancel();
      });
    }
    // Taken out of the call so that whatever the callback holds is freed after this answer, even
    // if an abandoned handler keeps the call alive longer.
    auto done = std::move(call->done);
    // Comes before the answer is delivered, so a waiting request may start on this thread first.
    // After a 408 the slot is free although the handler may still be running: slots count
    // unanswered requests, not busy threads.
    call->slots->release();
    done(std::move(response));
  }
};

void Router::dispatch(HttpRequest request, std::function<void(HttpResponse)> done) const {
  impl_->dispatch(std::move(request), std::move(done));
}

std::size_t Router::body_limit() const {
  return impl_->options.body_limit;
}

void RouteTable::add(std::string_view pattern, std::string_view method, std::string name,
                     RouteHandler handler, bool quick) {
  // Only records the entry, with copies of the texts. The endpoints are made in app_router, since
  // their slots depend on the router's options.
  entries_.push_back(
      Entry{std::string(pattern), std::string(method), std::move(name), std::move(handler), quick});
}

namespace {

// GET /health: {"status":"ok","version":"0.6.0","workspace_id":…}.
void health(const AppState& state, Responder respond) {
  // The doubled braces are format escapes for single ones in the JSON.
  respond(HttpResponse::json(
      200, fmt::format(R"({{"status":"ok","version":"{}","workspace_id":"{}"}})", kServiceVersion,
                       local_ipc::workspace_identity(state.project_root))));
}

}  // namespace

Router app_router(AppState state, RouterOptions options) {
  RouteTable table;
  table.add(
      "/health", "GET", "health",
      [](const RequestContext& context, Responder respond) {
        health(*context.state, std::move(respond));
      },
      /*quick=*/true);
  add_dashboard_asset_routes(table);
  add_dashboard_routes(table);
  add_metrics_routes(table);
  // Before the memory routes: GET /v1/memories/:memory_id is a search route's, and a route lists
  // its methods in the order they were added.
  add_search_routes(table);
  add_memory_routes(table);
  add_provider_routes(table);
  add_openclaw_routes(table);
  // Added last, so an extra route with the pattern and method of an earlier one replaces it.
  for (ExtraRoute& extra : options.extra_routes) {
    table.add(extra.path, extra.method, "test route", std::move(extra.handler));
  }
  // The handlers were moved out above, so the leftovers are dropped before the options go into the
  // router.
  options.extra_routes.clear();

  auto impl = std::make_shared<Router::Impl>(std::move(state), std::move(options));
  for (RouteTable::Entry& entry : table.entries_) {
    impl->add_route(entry.pattern, entry.method, std::move(entry.name), std::move(entry.handler),
                    entry.quick);
  }
  impl->finish_table();

  Router router;
  router.impl_ = std::move(impl);
  return router;
}

}  // namespace kelvarin::server
