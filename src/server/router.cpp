#include "server/router.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>

#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "common/unicode.hpp"
#include "local_ipc/client.hpp"
#include "records/memory_api/url_query.hpp"

namespace kelvarin::server {

namespace {

constexpr const char* kRouterJsonType = "application/json";
constexpr const char* kRouterTextType = "text/plain; charset=utf-8";

bool router_ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view router_trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> router_find_header(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (router_ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> router_split_path(std::string_view path) {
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
    if (i + 2 >= segment.size()) return std::nullopt;
    int high = router_hex_value(segment[i + 1]);
    int low = router_hex_value(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (!common::unicode::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Dumps never throw: a text that is not UTF-8 is written with U+FFFD in its place.
std::string router_dump(const nlohmann::json& value) {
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
    granted();
  }

  void release() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        --in_use_;
        return;
      }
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
  std::shared_ptr<RouterSlots> slots;
  // Answers at once and never blocks (the health check, 404, 405): it runs on the calling
  // thread, without a time-out, instead of being handed to the blocking pool.
  bool quick = false;
};

struct RouterRoute {
  std::string pattern;
  std::vector<std::string> segments;
  bool has_params = false;
  std::vector<std::pair<std::string, RouterEndpoint>> methods;  // in registration order
  RouterEndpoint not_allowed;
};

}  // namespace router_detail

namespace {

// ---- request readers ------------------------------------------------------------------------

// The refusal of a body before it is read: 415 without a JSON content type, 413 over the body
// limit.
std::optional<HttpResponse> router_json_body_refused(const RequestContext& context) {
  std::optional<std::string_view> type = context.request->header("content-type");
  bool json_type = false;
  if (type) {
    std::string_view essence = router_trim(type->substr(0, type->find(';')));
    size_t slash = essence.find('/');
    if (slash != std::string_view::npos) {
      std::string_view top = essence.substr(0, slash);
      std::string_view sub = essence.substr(slash + 1);
      json_type = router_ascii_iequals(top, "application") &&
                  (router_ascii_iequals(sub, "json") ||
                   (sub.size() > 5 && router_ascii_iequals(sub.substr(sub.size() - 5), "+json")));
    }
  }
  if (!json_type) {
    return HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
  }
  if (context.request->body_too_large) {
    return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
  }
  return std::nullopt;
}

HttpResponse router_syntax_error(const Error& error) {
  return HttpResponse::text(
      400, fmt::format("Failed to parse the request body as JSON: {}", error.message()));
}

// The body as JSON, or the rejection: 415 and 413 as above, 400 for a syntax error or a body
// nested deeper than the strict reader reads (so that no handler walks a tree deep enough to
// exhaust its stack).
std::optional<HttpResponse> router_read_json(const RequestContext& context, nlohmann::json& out) {
  if (auto refused = router_json_body_refused(context)) return refused;
  Result<nlohmann::json> parsed = common::json_tree::parse_tree(context.request->body);
  if (!parsed.ok()) return router_syntax_error(parsed.error());
  out = std::move(parsed).value();
  return std::nullopt;
}

// Whether every number of the value is finite as a double. The JSON library refuses a text with a
// number beyond a double's range ("number overflow"), which the strict reader takes.
bool router_numbers_finite(const common::json::Value& value) {
  switch (value.kind()) {
    case common::json::Kind::kNumber:
      return value.number_kind() != common::json::NumberKind::kFloat ||
             std::isfinite(value.to_double());
    case common::json::Kind::kArray:
      return std::all_of(value.items().begin(), value.items().end(), &router_numbers_finite);
    case common::json::Kind::kObject:
      return std::all_of(
          value.members().begin(), value.members().end(),
          [](const common::json::Member& member) { return router_numbers_finite(member.value); });
    default:
      return true;
  }
}

// The body as the strict reader parses it, once: none when that reader or the JSON library
// refuses it, so that a body the readers judge differently takes the way it always took.
std::optional<common::json::Document> router_parse_once(const std::string& body) {
  Result<common::json::Document> parsed = common::json::Document::parse(body);
  if (!parsed.ok() || !router_numbers_finite(parsed->root())) return std::nullopt;
  return std::move(parsed).value();
}

HttpResponse router_shape_error(const Error& error) {
  return HttpResponse::text(
      422,
      fmt::format("Failed to deserialize the JSON body into the target type: {}", error.message()));
}

HttpResponse router_query_error(const Error& error) {
  return HttpResponse::text(400,
                            fmt::format("Failed to deserialize query string: {}", error.message()));
}

Result<WriteOptions> router_write_options(std::string_view query) {
  WriteOptions options;
  bool seen = false;
  for (const records::memory_api::QueryPair& pair : records::memory_api::parse_query(query)) {
    if (pair.key != "wait_for_visibility") continue;
    if (seen) return Error("duplicate field `wait_for_visibility`");
    seen = true;
    KELVARIN_ASSIGN_OR_RETURN(options.wait_for_visibility,
                              records::memory_api::parse_bool(pair.value));
  }
  return options;
}

// The body read as a list of add requests: 400 when the JSON library refuses it (with its
// reason), 422 when it is not that list (with the path and place of the fault). A body is parsed
// once; only one the strict reader refuses is handed to the JSON library, for its reason.
std::optional<HttpResponse> router_read_add_requests(
    const RequestContext& context, std::vector<records::memory_api::AddRequest>& out) {
  if (auto refused = router_json_body_refused(context)) return refused;
  const std::string& body = context.request->body;
  // Syntax errors name their path too, as the reader of the list reports.
  common::json::ReadScope scope(common::json::ReaderKind::kPathTracking);
  std::optional<common::json::Document> document = router_parse_once(body);
  if (!document) {
    Result<nlohmann::json> syntax = common::json_tree::parse_tree(body);
    if (!syntax.ok()) return router_syntax_error(syntax.error());
    Result<std::vector<records::memory_api::AddRequest>> requests =
        records::memory_api::add_requests_from_json(body);
    if (!requests.ok()) return router_shape_error(requests.error());
    out = std::move(*requests);
    return std::nullopt;
  }
  Result<std::vector<records::memory_api::AddRequest>> requests =
      common::json::from_value<std::vector<records::memory_api::AddRequest>>(document->root());
  if (!requests.ok()) return router_shape_error(requests.error());
  out = std::move(*requests);
  return std::nullopt;
}

// A single add's body: 400 when the JSON library refuses it, else the body's text "user_id" and
// the request when the body is one. Parsed once by the strict reader; a body it refuses, or
// takes only as something else than a request, is read from the JSON library's tree as it always
// was (where a repeated key keeps its last value and -0 is an integer).
std::optional<HttpResponse> router_read_add_request(const RequestContext& context, AddBody& out) {
  if (auto refused = router_json_body_refused(context)) return refused;
  const std::string& body = context.request->body;
  if (std::optional<common::json::Document> document = router_parse_once(body)) {
    Result<records::memory_api::AddRequest> request =
        common::json::from_generic_value<records::memory_api::AddRequest>(document->root());
    if (request.ok()) {
      // Read from an object, the request's user is the body's one "user_id".
      if (document->root().is_object()) out.user_id = request->user_id;
      out.request = std::move(request).value();
      return std::nullopt;
    }
  }
  Result<nlohmann::json> tree = common::json_tree::parse_tree(body);
  if (!tree.ok()) return router_syntax_error(tree.error());
  if (tree->is_object()) {
    auto member = tree->find("user_id");
    if (member != tree->end() && member->is_string()) out.user_id = member->get<std::string>();
  }
  Result<records::memory_api::AddRequest> request =
      records::memory_api::add_request_from_value(*tree);
  if (request.ok()) out.request = std::move(request).value();
  return std::nullopt;
}

using RouterJsonHandler = void (*)(AppState, std::optional<AuthContext>, nlohmann::json, Responder);

RouteHandler router_json_route(RouterJsonHandler handler) {
  return [handler](const RequestContext& context, Responder respond) {
    nlohmann::json body;
    if (auto rejected = router_read_json(context, body)) return respond(std::move(*rejected));
    handler(*context.state, context.auth, std::move(body), std::move(respond));
  };
}

// The route of captured documents: a capture's body is most of a request's bytes, so one that the
// strict reader parses as an object, documents and all, is parsed once; any other body is read
// as every JSON route reads it.
RouteHandler router_document_upsert_route() {
  return [](const RequestContext& context, Responder respond) {
    if (auto refused = router_json_body_refused(context)) return respond(std::move(*refused));
    std::optional<common::json::Document> document = router_parse_once(context.request->body);
    if (document && document->root().is_object() &&
        provider_mcp_document_upsert_parsed(*context.state, context.auth, *document, respond)) {
      return;
    }
    document.reset();
    nlohmann::json body;
    if (auto rejected = router_read_json(context, body)) return respond(std::move(*rejected));
    provider_mcp_document_upsert(*context.state, context.auth, std::move(body), std::move(respond));
  };
}

}  // namespace

// ---- requests and responses -----------------------------------------------------------------

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  return router_find_header(headers, name);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return router_find_header(headers, name);
}

HttpResponse HttpResponse::json(uint16_t status, std::string body) {
  return HttpResponse{status, {{"content-type", kRouterJsonType}}, std::move(body)};
}

HttpResponse HttpResponse::json_value(uint16_t status, const nlohmann::json& value) {
  return json(status, router_dump(value));
}

HttpResponse HttpResponse::detail(uint16_t status, std::string_view detail) {
  return json_value(status, nlohmann::json{{"detail", detail}});
}

HttpResponse HttpResponse::bare(uint16_t status) {
  return HttpResponse{status, {}, ""};
}

HttpResponse HttpResponse::text(uint16_t status, std::string body) {
  return HttpResponse{status, {{"content-type", kRouterTextType}}, std::move(body)};
}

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
  if (shared_->answered.exchange(true)) return;
  shared_->deliver(std::move(response));
}

// ---- the router -----------------------------------------------------------------------------

namespace router_detail {

// One request from the moment it is routed until it is answered.
struct RouterCall {
  HttpRequest request;
  RequestContext context;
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
    for (const RouterRoute& route : routes) {
      if (!route.has_params && route.pattern == path) return &route;
    }
    std::vector<std::string_view> segments = router_split_path(path);
    for (const RouterRoute& route : routes) {
      if (!route.has_params || route.segments.size() != segments.size()) continue;
      std::vector<std::pair<std::string, std::string>> found;
      bool matched = true;
      for (size_t i = 0; i < segments.size() && matched; ++i) {
        const std::string& want = route.segments[i];
        if (!want.empty() && want.front() == ':') {
          if (segments[i].empty())
            matched = false;
          else
            found.emplace_back(want.substr(1), std::string(segments[i]));
        } else if (want != segments[i]) {
          matched = false;
        }
      }
      if (matched) {
        params = std::move(found);
        return &route;
      }
    }
    return nullptr;
  }

  void dispatch(HttpRequest request, std::function<void(HttpResponse)> done) {
    auto call = std::make_shared<RouterCall>();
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
    AuthDecision decision = authorize(auth_config, auth_request, now);
    if (!decision.allowed) {
      auto answer = std::move(call->done);
      answer(HttpResponse::detail(decision.status, decision.detail));
      return;
    }
    call->context.auth = std::move(decision.context);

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
    endpoint->slots->acquire([this, call, endpoint] { start(call, endpoint); });
  }

  // The request holds its slot: its time-out starts and its handler is queued.
  void start(const std::shared_ptr<RouterCall>& call, const RouterEndpoint* endpoint) {
    if (endpoint->quick) {
      endpoint->handler(call->context, Responder([this, call](HttpResponse response) {
                          finish(call, std::move(response));
                        }));
      return;
    }
    call->timing = true;
    boost::asio::post(timers, [this, call] {
      if (call->answered.load()) return;
      call->timer.emplace(timers.get_executor(), options.request_timeout);
      call->timer->async_wait([this, call](const boost::system::error_code& error) {
        if (!error) finish(call, HttpResponse::detail(408, "request timed out"));
      });
    });
    boost::asio::post(blocking, [this, call, endpoint] {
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
      boost::asio::post(timers, [call] {
        if (call->timer) call->timer->cancel();
      });
    }
    auto done = std::move(call->done);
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

Router app_router(AppState state, RouterOptions options) {
  auto impl = std::make_shared<Router::Impl>(std::move(state), std::move(options));
  Router::Impl& r = *impl;
  auto asset = [&](std::string_view path, std::string name, void (*handler)(Responder)) {
    r.add_route(
        path, "GET", std::move(name),
        [handler](const RequestContext&, Responder respond) { handler(std::move(respond)); },
        /*quick=*/true);
  };
  auto report = [&](std::string_view path, std::string name,
                    void (*handler)(const AppState&, Responder)) {
    r.add_route(path, "GET", std::move(name),
                [handler](const RequestContext& context, Responder respond) {
                  handler(*context.state, std::move(respond));
                });
  };

  r.add_route(
      "/health", "GET", "health",
      [](const RequestContext& context, Responder respond) {
        health(*context.state, std::move(respond));
      },
      /*quick=*/true);
  asset("/dashboard", "dashboard", &dashboard);
  asset("/dashboard/app.js", "dashboard_app", &dashboard_app);
  asset("/dashboard/event-detail.js", "dashboard_event_detail", &dashboard_event_detail);
  asset("/dashboard/styles.css", "dashboard_styles", &dashboard_styles);
  asset("/dashboard/quorel-logo.png", "dashboard_logo", &dashboard_logo);
  report("/api/status", "api_status", &api_status);
  report("/api/timeseries", "api_timeseries", &api_timeseries);
  report("/api/integrations", "api_integrations", &api_integrations);
  report("/api/sessions", "api_sessions", &api_sessions);
  r.add_route("/api/sessions/:session_key/events", "GET", "api_session_events",
              [](const RequestContext& context, Responder respond) {
                api_session_events(*context.state, context.params.at("session_key"),
                                   std::move(respond));
              });
  report("/api/events", "api_events", &api_events);
  report("/api/metrics", "api_metrics", &api_metrics);
  report("/metrics", "metrics", &metrics);

  RouteHandler add_route = [](const RequestContext& context, Responder respond) {
    Result<WriteOptions> options = router_write_options(context.query);
    if (!options.ok()) return respond(router_query_error(options.error()));
    AddBody body;
    if (auto rejected = router_read_add_request(context, body)) {
      return respond(std::move(*rejected));
    }
    add(*context.state, *options, context.auth, std::move(body), std::move(respond));
  };
  RouteHandler refresh_route = [](const RequestContext& context, Responder respond) {
    refresh_memories(*context.state, std::move(respond));
  };
  RouteHandler search_route = router_json_route(&search);

  r.add_route("/add", "POST", "add", add_route);
  r.add_route(
      "/add/batch", "POST", "add_batch", [](const RequestContext& context, Responder respond) {
        Result<WriteOptions> options = router_write_options(context.query);
        if (!options.ok()) return respond(router_query_error(options.error()));
        std::vector<records::memory_api::AddRequest> requests;
        if (auto rejected = router_read_add_requests(context, requests)) {
          return respond(std::move(*rejected));
        }
        add_batch(*context.state, *options, context.auth, std::move(requests), std::move(respond));
      });
  r.add_route("/flush", "POST", "refresh_memories", refresh_route);
  r.add_route("/search", "POST", "search", search_route);
  r.add_route("/delete", "POST", "delete", router_json_route(&delete_));
  r.add_route("/supersede", "POST", "supersede", router_json_route(&supersede));
  r.add_route("/expire", "POST", "expire", router_json_route(&expire));
  r.add_route(
      "/v1/memories", "GET", "list_memories", [](const RequestContext& context, Responder respond) {
        Result<records::memory_api::ListRequest> request =
            records::memory_api::list_request_from_query(context.query);
        if (!request.ok()) return respond(router_query_error(request.error()));
        list_memories(*context.state, context.auth, std::move(*request), std::move(respond));
      });
  r.add_route("/v1/memories", "POST", "add", add_route);
  r.add_route("/v1/memories/:memory_id", "GET", "get_memory",
              [](const RequestContext& context, Responder respond) {
                Result<records::memory_api::GetRequest> request =
                    records::memory_api::get_request_from_query(context.query);
                if (!request.ok()) return respond(router_query_error(request.error()));
                get_memory(*context.state, context.auth, context.params.at("memory_id"),
                           std::move(*request), std::move(respond));
              });
  r.add_route("/v1/memories/:memory_id", "PATCH", "update_memory",
              [](const RequestContext& context, Responder respond) {
                nlohmann::json syntax;
                if (auto rejected = router_read_json(context, syntax)) {
                  return respond(std::move(*rejected));
                }
                Result<records::memory_api::UpdateRequest> request =
                    records::memory_api::update_request_from_json(context.request->body);
                if (!request.ok()) return respond(router_shape_error(request.error()));
                update_memory(*context.state, context.auth, context.params.at("memory_id"),
                              std::move(*request), std::move(respond));
              });
  r.add_route("/v1/memories/:memory_id", "DELETE", "delete_memory",
              [](const RequestContext& context, Responder respond) {
                Result<records::memory_api::DeleteRequest> request =
                    records::memory_api::delete_request_from_query(context.query);
                if (!request.ok()) return respond(router_query_error(request.error()));
                delete_memory(*context.state, context.auth, context.params.at("memory_id"),
                              std::move(*request), std::move(respond));
              });
  r.add_route("/v1/memories/search", "POST", "search", search_route);
  r.add_route("/v1/memories/refresh", "POST", "refresh_memories", refresh_route);
  r.add_route("/provider-memory/add/batch", "POST", "provider_memory_add_batch",
              [](const RequestContext& context, Responder respond) {
                std::vector<records::memory_api::AddRequest> requests;
                if (auto rejected = router_read_add_requests(context, requests)) {
                  return respond(std::move(*rejected));
                }
                provider_memory_add_batch(*context.state, context.auth, std::move(requests),
                                          std::move(respond));
              });
  r.add_route("/provider-memory/search", "POST", "provider_memory_search",
              router_json_route(&provider_memory_search));
  r.add_route("/provider-memory/mcp/tools/call", "POST", "provider_mcp_tool_call",
              router_json_route(&provider_mcp_tool_call));
  r.add_route("/provider-memory/mcp/documents/upsert", "POST", "provider_mcp_document_upsert",
              router_document_upsert_route());
  r.add_route("/integrations/openclaw/hooks/:kind", "POST", "openclaw_hook",
              [](const RequestContext& context, Responder respond) {
                nlohmann::json body;
                if (auto rejected = router_read_json(context, body)) {
                  return respond(std::move(*rejected));
                }
                openclaw_hook(*context.state, context.params.at("kind"), std::move(body),
                              std::move(respond));
              });

  for (ExtraRoute& extra : r.options.extra_routes) {
    r.add_route(extra.path, extra.method, "test route", std::move(extra.handler));
  }
  r.options.extra_routes.clear();
  r.finish_table();

  Router router;
  router.impl_ = std::move(impl);
  return router;
}

// ---- handlers -------------------------------------------------------------------------------

namespace {

AuthConfig tenant_config(const AppState& state) {
  AuthConfig config;
  if (state.tenant_id) config.tenant_id = *state.tenant_id;
  return config;
}

std::optional<HttpResponse> forbidden(const std::optional<std::string>& refused) {
  if (!refused) return std::nullopt;
  return HttpResponse::detail(403, *refused);
}

}  // namespace

std::optional<HttpResponse> tenant_check(const AppState& state, const nlohmann::json& request,
                                         const std::optional<AuthContext>& auth) {
  return forbidden(tenant_check(tenant_config(state), request, auth));
}

std::optional<HttpResponse> tenant_check_user(const AppState& state, const std::string* user_id,
                                              const std::optional<AuthContext>& auth) {
  return forbidden(tenant_check_user(tenant_config(state), user_id, auth));
}

HttpResponse failure_response(const Error& error, uint16_t fallback, std::string_view detail) {
  const uint16_t status = server_writer::mutation_status(error, fallback);
  // The client's own mistake: it hears the reason.
  if (status == 409 || status == 422) return HttpResponse::detail(status, error.to_string());
  if (status == 507) return HttpResponse::detail(status, "no space left on device");
  HttpResponse response =
      detail.empty() ? HttpResponse::bare(status) : HttpResponse::detail(status, detail);
  // The writer drains its queue in milliseconds: a second is ample.
  if (status == 429) response.headers.emplace_back("retry-after", "1");
  return response;
}

HttpResponse writer_busy() {
  HttpResponse response = HttpResponse::detail(429, "writer busy");
  response.headers.emplace_back("retry-after", "1");
  return response;
}

void health(const AppState& state, Responder respond) {
  respond(HttpResponse::json(
      200, fmt::format(R"({{"status":"ok","version":"{}","workspace_id":"{}"}})", kServiceVersion,
                       local_ipc::workspace_identity(state.project_root))));
}

}  // namespace kelvarin::server
