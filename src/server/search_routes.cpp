// The memory routes that read: searches on the writer's published read view (never waiting for
// writes), the provider search that may name another workspace, and the lookup of one memory in
// the live service. Each search is reported to the query telemetry.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "records/memory_api/records.hpp"
#include "records/memory_api/search.hpp"
#include "server/request_readers.hpp"
#include "server/route_answers.hpp"
#include "server/router.hpp"
#include "server/routes.hpp"
#include "server/workspaces.hpp"

namespace kelvarin::server {

namespace {

namespace api = records::memory_api;
using SearchRoutesClock = std::chrono::steady_clock;
using SearchRoutesHits = Result<std::vector<api::SearchMemory>>;

// The service a search without a writer reads: the nested workspace-document store when the
// service holds one.
const services::MemoryService& search_routes_documents(const services::MemoryService& service) {
  const services::MemoryService* nested = service.workspace_store();
  return nested != nullptr ? *nested : service;
}

// Extracts key phrases for stored documents that lack them and applies them through the writer;
// how many were applied.
Result<uint64_t> search_routes_backfill(const AppState& state) {
  try {
    if (!state.memory) return Error("memory service lock poisoned");
    auto [documents, script] = [&] {
      std::shared_lock lock(state.memory->mutex);
      return search_routes_documents(state.memory->service).reads().key_phrase_backfill_snapshot();
    }();
    if (documents.empty()) return uint64_t{0};
    auto phrases = services::MemoryService::extract_key_phrases_for_docs(documents, script);
    return server_writer::write_workspace_mutation<uint64_t>(
        state.writer,
        [documents = std::move(documents),
         phrases = std::move(phrases)](services::MemoryService& service) -> Result<uint64_t> {
          return static_cast<uint64_t>(service.apply_key_phrase_backfill(documents, phrases));
        });
  } catch (const std::exception& e) {
    return Error(fmt::format("backfill task failed: {}", e.what()));
  }
}

// Before a memory search: when the searched documents lack key phrases, catch up first. A
// failure is printed and the search goes on with what is published.
void search_routes_catch_up(const AppState& state) {
  bool needed = false;
  if (state.writer) {
    std::shared_ptr<const services::MemoryReadView> view = state.writer->read_view();
    if (!view) return;
    needed = view->key_phrase_backfill_needed();
  } else if (state.memory) {
    std::shared_lock lock(state.memory->mutex);
    needed = search_routes_documents(state.memory->service).key_phrase_backfill_needed();
  }
  if (!needed) return;
  Result<uint64_t> applied = search_routes_backfill(state);
  if (!applied.ok()) {
    std::fprintf(stderr, "key-phrase backfill failed (fail-open): %s\n",
                 applied.error().to_string().c_str());
  }
}

// Runs `search` and reports it (latency, failure, no hits) to the query telemetry.
template <typename Search>
SearchRoutesHits search_routes_timed(const AppState& state, Search search) {
  const auto start = SearchRoutesClock::now();
  SearchRoutesHits hits = search();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(SearchRoutesClock::now() - start);
  state.telemetry.record_query(static_cast<uint64_t>(elapsed.count()), !hits.ok(),
                               hits.ok() && hits->empty());
  return hits;
}

SearchRoutesHits search_routes_on(const std::shared_ptr<const services::MemoryReadView>& view,
                                  const api::SearchRequest& request) {
  if (!view) return Error(ErrorCode::kUnavailable, "resident memory writer is unavailable");
  return view->search_cached(request);
}

void search(AppState state, std::optional<AuthContext> auth, nlohmann::json body,
            Responder respond) {
  if (auto refused = tenant_check(state, body, auth)) return respond(std::move(*refused));
  Result<api::SearchRequest> request = api::search_request_from_value(body);
  if (!request.ok()) return respond(HttpResponse::detail(422, "invalid request"));
  if (auth) request->scope = auth->subject;
  search_routes_catch_up(state);

  if (!state.writer) {
    // Not the running service's case (it starts its writer before serving): the live service.
    SearchRoutesHits hits = search_routes_timed(state, [&]() -> SearchRoutesHits {
      if (!state.memory) return Error("memory service lock poisoned");
      std::shared_lock lock(state.memory->mutex);
      return search_routes_documents(state.memory->service).reads().search_cached(*request);
    });
    if (!hits.ok()) return respond(failure_response(hits.error(), 500, "search failed"));
    std::string out;
    api::append_json(out, api::SearchResponse{std::move(hits).value()});
    return respond(HttpResponse::json(200, std::move(out)));
  }
  SearchRoutesHits hits = search_routes_timed(
      state, [&] { return search_routes_on(state.writer->read_view(), *request); });
  if (!hits.ok()) return respond(failure_response(hits.error(), 500, ""));
  std::string out;
  api::append_json(out, api::SearchResponse{std::move(hits).value()});
  respond(HttpResponse::json(200, std::move(out)));
}

void provider_memory_search(AppState state, std::optional<AuthContext> auth, nlohmann::json body,
                            Responder respond) {
  std::optional<std::string> workspace;
  if (body.is_object()) {
    auto member = body.find("workspace");
    if (member != body.end() && member->is_string()) workspace = member->get<std::string>();
  }
  if (auto refused = tenant_check(state, body, auth)) return respond(std::move(*refused));
  Result<api::SearchRequest> request = api::search_request_from_value(body);
  if (!request.ok()) return respond(HttpResponse::detail(422, "invalid request"));

  if (auth) {
    request->scope = auth->subject;
  } else if (state.tenant_id) {
    request->scope = *state.tenant_id;
  } else {
    // No user separation without a token or a tenant: every user's memories are searched, and
    // the scope keys the per-user search state in the user's place.
    std::string user_id = std::exchange(request->user_id, std::string());
    if (!request->scope || request->scope->empty()) request->scope = std::move(user_id);
  }

  std::shared_ptr<const services::MemoryReadView> view;
  if (!workspace) {
    if (state.writer) view = state.writer->read_view();
  } else if (state.registry) {
    auto resolved = state.registry->resolve(std::filesystem::path(*workspace));
    if (const auto* error = std::get_if<WorkspaceResolveError>(&resolved)) {
      return respond(
          HttpResponse::detail(resolve_error_status(*error), resolve_error_detail(*error)));
    }
    view = std::get<std::shared_ptr<WorkspaceRuntime>>(resolved)->writer.read_view();
  }

  SearchRoutesHits hits =
      search_routes_timed(state, [&] { return search_routes_on(view, *request); });
  if (!hits.ok()) return respond(failure_response(hits.error(), 500, ""));
  respond(
      HttpResponse::json_value(200, api::to_value(api::SearchResponse{std::move(hits).value()})));
}

void get_memory(AppState state, std::optional<AuthContext> auth, std::string memory_id,
                api::GetRequest request, Responder respond) {
  request.memory_id = std::move(memory_id);
  if (auto refused = tenant_check(state, api::to_value(request), auth)) {
    return respond(std::move(*refused));
  }
  Result<std::optional<api::MemoryRecord>> found = Error("memory service lock poisoned");
  if (state.memory) {
    std::shared_lock lock(state.memory->mutex);
    found = state.memory->service.reads().get(request);
  }
  if (!found.ok()) return respond(failure_response(found.error(), 500, "memory lookup failed"));
  if (!found->has_value()) return respond(HttpResponse::bare(404));
  std::string out;
  api::append_json(out, **found);
  respond(HttpResponse::json(200, std::move(out)));
}

}  // namespace

void add_search_routes(RouteTable& table) {
  RouteHandler search_route = json_route(&search);
  table.add("/search", "POST", "search", search_route);
  table.add("/v1/memories/:memory_id", "GET", "get_memory",
            [](const RequestContext& context, Responder respond) {
              Result<api::GetRequest> request = api::get_request_from_query(context.query);
              if (!request.ok()) return respond(query_error(request.error()));
              get_memory(*context.state, context.auth, context.params.at("memory_id"),
                         std::move(*request), std::move(respond));
            });
  table.add("/v1/memories/search", "POST", "search", search_route);
  table.add("/provider-memory/search", "POST", "provider_memory_search",
            json_route(&provider_memory_search));
}

}  // namespace kelvarin::server
