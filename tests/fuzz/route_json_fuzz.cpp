// Sends arbitrary bytes to the resident service's routes in process and reads them with the
// readers those routes apply. The first byte picks a route (and a service with or without a
// tenant); the rest is the request: up to the first line feed the query string (for the memory
// item routes the memory id and its query), after it the body. The router is built once, over a
// service state without a memory service, a writer or a workspace registry, so each request stops
// where a route would need them; it must be answered, and with a status a client can read.
//
// Beside the router, the readers are called directly on the same text: the bounded JSON tree
// reader, every record a route reads from a body (text or tree), the source documents of the
// upsert route and the query-string readers.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_tree.hpp"
#include "records/memory_api/memory_api.hpp"
#include "records/source.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"
#include "services/telemetry/operational.hpp"

namespace {

namespace server = kelvarin::server;
namespace api = kelvarin::records::memory_api;
using kelvarin::Result;
using kelvarin::records::source::SourceDocument;

[[noreturn]] void route_fuzz_fail(const std::string& what) {
  std::fprintf(stderr, "route_json: %s\n", what.c_str());
  std::abort();
}

// The state of a service that has none of its stores, optionally serving one tenant.
server::AppState route_fuzz_state(std::optional<std::string> tenant) {
  auto telemetry = kelvarin::services::telemetry::OperationalTelemetry::create();
  if (!telemetry.ok()) route_fuzz_fail("telemetry did not start");
  const std::filesystem::path root = "/nonexistent/route_json";
  server::AppState state{.telemetry = std::move(telemetry).value(),
                         .project_root = root,
                         .index_path = root / ".kelvarin" / "index",
                         .direct_write_lock = std::make_shared<server::DirectWriteLock>()};
  if (tenant) state.tenant_id = std::make_shared<const std::string>(std::move(*tenant));
  return state;
}

const server::Router& route_fuzz_router(bool tenant) {
  static const server::Router open =
      server::app_router(route_fuzz_state(std::nullopt), {.blocking_threads = 2});
  static const server::Router tenanted =
      server::app_router(route_fuzz_state("u1"), {.blocking_threads = 2});
  return tenant ? tenanted : open;
}

struct RouteFuzzRoute {
  const char* method;
  const char* path;
  bool item;  // the first line is the last path segment and its query
};

constexpr RouteFuzzRoute kRouteFuzzRoutes[] = {
    {"POST", "/add", false},
    {"POST", "/add/batch", false},
    {"POST", "/search", false},
    {"POST", "/delete", false},
    {"POST", "/supersede", false},
    {"POST", "/expire", false},
    {"GET", "/v1/memories", false},
    {"POST", "/v1/memories", false},
    {"GET", "/v1/memories/", true},
    {"PATCH", "/v1/memories/", true},
    {"DELETE", "/v1/memories/", true},
    {"POST", "/v1/memories/search", false},
    {"POST", "/provider-memory/add/batch", false},
    {"POST", "/provider-memory/search", false},
    {"POST", "/provider-memory/mcp/tools/call", false},
    {"POST", "/provider-memory/mcp/documents/upsert", false},
    {"POST", "/integrations/openclaw/hooks/", true},
};
constexpr size_t kRouteFuzzRouteCount = sizeof(kRouteFuzzRoutes) / sizeof(kRouteFuzzRoutes[0]);

void route_fuzz_dispatch(uint8_t choice, std::string_view line, std::string_view body) {
  const RouteFuzzRoute& route = kRouteFuzzRoutes[choice % kRouteFuzzRouteCount];
  server::HttpRequest request;
  request.method = route.method;
  request.target = route.path;
  if (route.item) {
    request.target += line;
  } else if (!line.empty()) {
    request.target += '?';
    request.target += line;
  }
  request.body = std::string(body);
  request.headers.emplace_back("content-type", "application/json");
  // As the local transports hand requests over.
  request.local_ipc = true;
  // The promise lives as long as the callback, which may still be returning on a pool thread
  // when the answer has arrived here.
  auto answered = std::make_shared<std::promise<server::HttpResponse>>();
  std::future<server::HttpResponse> answer = answered->get_future();
  route_fuzz_router(choice / kRouteFuzzRouteCount % 2 == 1)
      .dispatch(std::move(request), [answered](server::HttpResponse response) {
        answered->set_value(std::move(response));
      });
  const server::HttpResponse response = answer.get();
  if (response.status < 200 || response.status > 599) {
    route_fuzz_fail("status " + std::to_string(response.status) + " for " + route.path);
  }
  // A request of the client's making is never a fault of the service, except where the route
  // needs the stores this state does not have.
  if (response.status == 500 && response.body.find("handler failed") != std::string::npos) {
    route_fuzz_fail(std::string("a handler threw on ") + route.path + ": " + response.body);
  }
}

// What the upsert route reads: "documents", else "document" as a list of one.
void route_fuzz_documents(const nlohmann::json& body) {
  if (!body.is_object()) return;
  if (auto many = body.find("documents"); many != body.end()) {
    (void)kelvarin::records::source::documents_from_json_tree(*many);
    if (!many->is_array()) return;
    for (const nlohmann::json& value : *many)
      (void)SourceDocument::from_json_tree(value);
  } else if (auto one = body.find("document"); one != body.end()) {
    (void)SourceDocument::from_json_tree(*one);
  }
}

void route_fuzz_readers(std::string_view line, std::string_view body) {
  // The query strings of the write and item routes.
  (void)api::parse_query(line);
  (void)api::list_request_from_query(line);
  (void)api::get_request_from_query(line);
  (void)api::delete_request_from_query(line);

  // The bodies read as text.
  (void)api::add_requests_from_json(body);
  (void)api::update_request_from_json(body);

  // The bodies read as trees.
  Result<nlohmann::json> tree = kelvarin::common::json_tree::parse_tree(body);
  if (!tree.ok()) return;
  (void)api::add_request_from_value(*tree);
  (void)api::search_request_from_value(*tree);
  (void)api::delete_request_from_value(*tree);
  (void)api::supersede_request_from_value(*tree);
  (void)api::memory_record_from_value(*tree);
  (void)SourceDocument::from_json_tree(*tree);
  (void)kelvarin::records::source::key_phrases_from_json_tree(*tree);
  route_fuzz_documents(*tree);
  (void)kelvarin::common::json_tree::from_tree(*tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t feed = rest.find('\n');
  const std::string_view line =
      feed == std::string_view::npos ? std::string_view() : rest.substr(0, feed);
  const std::string_view body = feed == std::string_view::npos ? rest : rest.substr(feed + 1);
  route_fuzz_readers(line, body);
  route_fuzz_dispatch(data[0], line, body);
  return 0;
}
