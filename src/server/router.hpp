// The resident service's HTTP API: the route table and the layers every request passes, outermost
// first: authorization, a concurrency limit per route and method (waiting, never refusing), a
// time-out per request once it holds its slot, and the readers of path, query and JSON body that
// refuse a malformed request before its handler runs. Transport-neutral: the TCP server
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

#include "records/memory_api/records.hpp"
#include "records/memory_api/write.hpp"
#include "server/app_state.hpp"
#include "server/auth.hpp"

namespace kelvarin::common::json {
class Document;
}  // namespace kelvarin::common::json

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

Router app_router(AppState state, RouterOptions options = {});

// ---- handlers -----------------------------------------------------------------------------------

// The query string of the add routes.
struct WriteOptions {
  bool wait_for_visibility = false;
};

// A handler's check of a request's "user_id" (the JSON form of the request) against the JWT
// subject and the service's tenant: none when it passes, else the 403 answer.
std::optional<HttpResponse> tenant_check(const AppState& state, const nlohmann::json& request,
                                         const std::optional<AuthContext>& auth);
// The same check of a user id already read (null: the request names none as text).
std::optional<HttpResponse> tenant_check_user(const AppState& state, const std::string* user_id,
                                              const std::optional<AuthContext>& auth);

// A writer's answer as the routes write it: null for none, the answers of adds as a list of
// objects (keys in byte order; the staged ones {"published", "request_id", "session_id",
// "success", "user_id"}), a closure's value as itself (a memory record in its record form).
nlohmann::json writer_value_json(const server_writer::WriterValue& value);

// The answer to a request that failed with `error`, saying whose fault it is by the status that
// server_writer::mutation_status gives: a request the memory service refused answers 422 (or
// 409 for a conflict with what is stored) with its reason, a full disk 507 "no space left on
// device"; the pending write limit (429, with a
// retry-after header), a stopped writer (503) and the route's own faults (`fallback`) answer
// the route's `detail`, or a bare status when it is empty.
HttpResponse failure_response(const Error& error, uint16_t fallback, std::string_view detail);
// 429 {"detail":"writer busy"} with a retry-after header: another request holds the workspace's
// mutation lock.
HttpResponse writer_busy();

// The checks of a batch of adds: 1 to 128 requests, each passing the tenant check (the first that
// fails decides); none when the batch may be written, else the answer.
std::optional<HttpResponse> add_batch_check(
    const AppState& state, const std::vector<records::memory_api::AddRequest>& requests,
    const std::optional<AuthContext>& auth);

// GET /health: {"status":"ok","version":"0.6.0","workspace_id":…}.
void health(const AppState& state, Responder respond);

// The dashboard page and its assets (GET /dashboard, /dashboard/app.js, /dashboard/event-detail.js,
// /dashboard/styles.css, /dashboard/quorel-logo.png), served from the program's own bytes.
void dashboard(Responder respond);
void dashboard_app(Responder respond);
void dashboard_event_detail(Responder respond);
void dashboard_styles(Responder respond);
void dashboard_logo(Responder respond);

// The dashboard data: GET /api/status, /api/timeseries, /api/integrations, /api/sessions,
// /api/sessions/:session_key/events and /api/events. They read the service and the project's
// files and never write.
void api_status(const AppState& state, Responder respond);
void api_timeseries(const AppState& state, Responder respond);
void api_integrations(const AppState& state, Responder respond);
void api_sessions(const AppState& state, Responder respond);
void api_session_events(const AppState& state, std::string session_key, Responder respond);
void api_events(const AppState& state, Responder respond);
// GET /metrics (the Prometheus text exposition) and GET /api/metrics (its JSON summary).
void metrics(const AppState& state, Responder respond);
void api_metrics(const AppState& state, Responder respond);

// A single add's body, read once: the body's "user_id" when it is text (the tenant check reads
// the raw body, before the request is judged) and the request, none when the body is not one.
struct AddBody {
  std::optional<std::string> user_id;
  std::optional<records::memory_api::AddRequest> request;
};

// The memory routes; each answers JSON, errors as {"detail": text}.
void add(AppState state, WriteOptions options, std::optional<AuthContext> auth, AddBody body,
         Responder respond);
void add_batch(AppState state, WriteOptions options, std::optional<AuthContext> auth,
               std::vector<records::memory_api::AddRequest> requests, Responder respond);
void refresh_memories(AppState state, Responder respond);
void search(AppState state, std::optional<AuthContext> auth, nlohmann::json body,
            Responder respond);
// POST /delete (`delete` itself is a keyword).
void delete_(AppState state, std::optional<AuthContext> auth, nlohmann::json body,
             Responder respond);
void supersede(AppState state, std::optional<AuthContext> auth, nlohmann::json body,
               Responder respond);
void expire(AppState state, std::optional<AuthContext> auth, nlohmann::json body,
            Responder respond);
void list_memories(AppState state, std::optional<AuthContext> auth,
                   records::memory_api::ListRequest request, Responder respond);
void get_memory(AppState state, std::optional<AuthContext> auth, std::string memory_id,
                records::memory_api::GetRequest request, Responder respond);
void update_memory(AppState state, std::optional<AuthContext> auth, std::string memory_id,
                   records::memory_api::UpdateRequest request, Responder respond);
void delete_memory(AppState state, std::optional<AuthContext> auth, std::string memory_id,
                   records::memory_api::DeleteRequest request, Responder respond);
void provider_memory_add_batch(AppState state, std::optional<AuthContext> auth,
                               std::vector<records::memory_api::AddRequest> requests,
                               Responder respond);
void provider_memory_search(AppState state, std::optional<AuthContext> auth, nlohmann::json body,
                            Responder respond);
void provider_mcp_tool_call(AppState state, std::optional<AuthContext> auth, nlohmann::json body,
                            Responder respond);
void provider_mcp_document_upsert(AppState state, std::optional<AuthContext> auth,
                                  nlohmann::json body, Responder respond);
// The same upsert of a body the strict reader parsed as an object: its documents are read from
// the parsed values, without a second tree of the whole body. False, without an answer, when
// that reader refuses its documents: the body is then for provider_mcp_document_upsert.
bool provider_mcp_document_upsert_parsed(AppState state, std::optional<AuthContext> auth,
                                         const common::json::Document& body, Responder& respond);
void openclaw_hook(AppState state, std::string kind, nlohmann::json body, Responder respond);

}  // namespace kelvarin::server
