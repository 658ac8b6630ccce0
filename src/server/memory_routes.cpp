// The memory routes that write: add and add a batch through the staged writer; delete, supersede,
// expire, update and delete by id as closures on the writer thread, one at a time per service
// (the mutation lock, tried without waiting); flush; and the listing of a user's memories from
// the live service.
//
// Handlers run on the router's blocking pool, so waiting for the writer parks only that thread.
// A failure says whose fault it is (failure_response): a request that the memory service refuses
// answers 422 with the service's reason, a full disk 507; the writer's load and the service's own
// faults answer each route's fixed detail, and their underlying texts never reach the client.
#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "records/memory_api/records.hpp"
#include "records/memory_api/write.hpp"
#include "server/request_readers.hpp"
#include "server/route_answers.hpp"
#include "server/router.hpp"
#include "server/routes.hpp"

namespace kelvarin::server {

namespace {

namespace api = records::memory_api;
using server_writer::WriterAnswer;

constexpr const char* kMemoryRoutesAddFailed = "mutation failed or writer queue full";
constexpr const char* kMemoryRoutesMutationFailed = "mutation failed";

HttpResponse memory_routes_invalid() {
  return HttpResponse::detail(422, "invalid request");
}

// Runs `operation` on the writer thread and waits for its result; "resident memory writer is
// unavailable" without a writer. Whatever the task throws is its failure.
template <typename T, typename F>
Result<T> memory_routes_mutate(const AppState& state, F operation) {
  try {
    if (!state.writer) {
      return Error(ErrorCode::kUnavailable, "resident memory writer is unavailable");
    }
    return state.writer->mutate_blocking<T>(std::move(operation));
  } catch (const std::exception& e) {
    return Error(fmt::format("mutation task failed: {}", e.what()));
  }
}

// Stages the requests and answers with the writer's reply (`first_only`: its first element).
HttpResponse memory_routes_stage(const AppState& state, std::vector<api::AddRequest> requests,
                                 bool wait_for_visibility, bool first_only) {
  if (!state.writer) return HttpResponse::bare(503);
  WriterAnswer answer = state.writer->add_blocking(std::move(requests), wait_for_visibility);
  if (answer.status != 0) return failure_response(*answer.failure, 500, kMemoryRoutesAddFailed);
  const nlohmann::json value = writer_value_json(answer.value);
  if (!value.is_array() || value.empty()) return HttpResponse::detail(500, kMemoryRoutesAddFailed);
  return HttpResponse::json_value(200, first_only ? value.front() : value);
}

// {"affected": n, "success": true}, or the mutation's failure.
HttpResponse memory_routes_affected(const Result<uint64_t>& affected) {
  if (!affected.ok()) return failure_response(affected.error(), 500, kMemoryRoutesMutationFailed);
  return HttpResponse::json_value(200, nlohmann::json{{"affected", *affected}, {"success", true}});
}

// A body read as a route's request, or the answer that refuses it.
template <typename Request>
using MemoryRoutesRead = std::variant<Request, HttpResponse>;

// The lock-taking mutation routes that answer {"affected", "success"}: the tenant check on the
// raw body, the lock, the request read by `read` (its refusal answers), then `operation` built
// from the request on the writer thread. The lock is released before the answer goes.
template <typename Read, typename Operation>
void memory_routes_blocking_mutation(const AppState& state, const std::optional<AuthContext>& auth,
                                     const nlohmann::json& body, Responder respond, Read read,
                                     Operation operation) {
  if (auto refused = tenant_check(state, body, auth)) return respond(std::move(*refused));
  std::optional<DirectWriteLock::Guard> guard = state.direct_write_lock->try_lock();
  if (!guard) return respond(writer_busy());
  auto request = read(body);
  if (auto* refused = std::get_if<HttpResponse>(&request)) {
    // Free before the client hears the refusal: its next request must find the lock free.
    guard.reset();
    return respond(std::move(*refused));
  }
  Result<uint64_t> affected =
      memory_routes_mutate<uint64_t>(state, operation(std::get<0>(std::move(request))));
  guard.reset();
  respond(memory_routes_affected(affected));
}

void add(AppState state, WriteOptions options, std::optional<AuthContext> auth, AddBody body,
         Responder respond) {
  const std::string* user_id = body.user_id ? &*body.user_id : nullptr;
  if (auto refused = tenant_check_user(state, user_id, auth)) return respond(std::move(*refused));
  if (!body.request) return respond(memory_routes_invalid());
  std::vector<api::AddRequest> requests;
  requests.push_back(std::move(*body.request));
  respond(memory_routes_stage(state, std::move(requests), options.wait_for_visibility, true));
}

void add_batch(AppState state, WriteOptions options, std::optional<AuthContext> auth,
               std::vector<api::AddRequest> requests, Responder respond) {
  if (auto refused = add_batch_check(state, requests, auth)) return respond(std::move(*refused));
  respond(memory_routes_stage(state, std::move(requests), options.wait_for_visibility, false));
}

// POST /delete (`delete` itself is a keyword).
void delete_(AppState state, std::optional<AuthContext> auth, nlohmann::json body,
             Responder respond) {
  auto read = [](const nlohmann::json& value) -> MemoryRoutesRead<api::DeleteRequest> {
    Result<api::DeleteRequest> request = api::delete_request_from_value(value);
    if (!request.ok()) return memory_routes_invalid();
    // The record's id may be left out where a path names the memory; a body must name it.
    if (!value.contains("doc_id")) return HttpResponse::detail(422, "missing field `doc_id`");
    return std::move(request).value();
  };
  memory_routes_blocking_mutation(
      state, auth, body, std::move(respond), read, [](api::DeleteRequest request) {
        return [request =
                    std::move(request)](services::MemoryService& service) -> Result<uint64_t> {
          KELVARIN_ASSIGN_OR_RETURN(bool deleted, service.delete_(request.user_id, request.doc_id));
          return static_cast<uint64_t>(deleted);
        };
      });
}

void supersede(AppState state, std::optional<AuthContext> auth, nlohmann::json body,
               Responder respond) {
  auto read = [](const nlohmann::json& value) -> MemoryRoutesRead<api::SupersedeRequest> {
    Result<api::SupersedeRequest> request = api::supersede_request_from_value(value);
    if (!request.ok()) return memory_routes_invalid();
    return std::move(request).value();
  };
  memory_routes_blocking_mutation(
      state, auth, body, std::move(respond), read, [](api::SupersedeRequest request) {
        return
            [request = std::move(request)](services::MemoryService& service) -> Result<uint64_t> {
              KELVARIN_ASSIGN_OR_RETURN(
                  bool recorded,
                  service.supersede(request.user_id, request.replacement_id, request.old_id));
              return static_cast<uint64_t>(recorded);
            };
      });
}

void expire(AppState state, std::optional<AuthContext> auth, nlohmann::json body,
            Responder respond) {
  // The user is the body's "user_id" when it is text, else the empty text, which the memory
  // service refuses with its reason.
  auto read_user = [](const nlohmann::json& value) -> MemoryRoutesRead<std::string> {
    if (value.is_object()) {
      auto member = value.find("user_id");
      if (member != value.end() && member->is_string()) return member->get<std::string>();
    }
    return std::string();
  };
  memory_routes_blocking_mutation(
      state, auth, body, std::move(respond), read_user, [](std::string user_id) {
        return [user_id = std::move(user_id)](services::MemoryService& service) {
          return service.expire(user_id);
        };
      });
}

void refresh_memories(AppState state, Responder respond) {
  if (state.writer) {
    const WriterAnswer answer = state.writer->flush_blocking();
    if (answer.status != 0) return respond(failure_response(*answer.failure, 500, ""));
    return respond(HttpResponse::bare(204));
  }
  std::optional<DirectWriteLock::Guard> guard = state.direct_write_lock->try_lock();
  if (!guard) return respond(writer_busy());
  Result<bool> flushed =
      memory_routes_mutate<bool>(state, [](services::MemoryService& service) -> Result<bool> {
        service.drain_enrichment_inbox();
        KELVARIN_TRY_STATUS(service.flush());
        return true;
      });
  guard.reset();
  respond(flushed.ok() ? HttpResponse::bare(204)
                       : failure_response(flushed.error(), 500, "memory refresh failed"));
}

void list_memories(AppState state, std::optional<AuthContext> auth, api::ListRequest request,
                   Responder respond) {
  if (auto refused = tenant_check(state, api::to_value(request), auth)) {
    return respond(std::move(*refused));
  }
  if (!state.memory) return respond(HttpResponse::detail(422, "invalid list request"));
  Result<api::ListResponse> page = [&] {
    std::shared_lock lock(state.memory->mutex);
    return state.memory->service.reads().list(request);
  }();
  if (!page.ok()) return respond(HttpResponse::detail(422, "invalid list request"));
  std::string out;
  api::append_json(out, *page);
  respond(HttpResponse::json(200, std::move(out)));
}

void update_memory(AppState state, std::optional<AuthContext> auth, std::string memory_id,
                   api::UpdateRequest request, Responder respond) {
  request.memory_id = std::move(memory_id);
  if (auto refused = tenant_check(state, api::to_value(request), auth)) {
    return respond(std::move(*refused));
  }
  std::optional<DirectWriteLock::Guard> guard = state.direct_write_lock->try_lock();
  if (!guard) return respond(writer_busy());
  Result<std::optional<api::MemoryRecord>> updated =
      memory_routes_mutate<std::optional<api::MemoryRecord>>(
          state, [request = std::move(request)](services::MemoryService& service) {
            return service.update(request);
          });
  guard.reset();
  if (!updated.ok()) return respond(failure_response(updated.error(), 500, "memory update failed"));
  if (!updated->has_value()) return respond(HttpResponse::bare(404));
  std::string out;
  api::append_json(out, **updated);
  respond(HttpResponse::json(200, std::move(out)));
}

void delete_memory(AppState state, std::optional<AuthContext> auth, std::string memory_id,
                   api::DeleteRequest query, Responder respond) {
  api::DeleteRequest request{std::move(query.user_id), std::move(memory_id)};
  if (auto refused = tenant_check(state, api::to_value(request), auth)) {
    return respond(std::move(*refused));
  }
  std::optional<DirectWriteLock::Guard> guard = state.direct_write_lock->try_lock();
  if (!guard) return respond(writer_busy());
  Result<bool> deleted = memory_routes_mutate<bool>(
      state, [request = std::move(request)](services::MemoryService& service) {
        return service.delete_(request.user_id, request.doc_id);
      });
  guard.reset();
  if (!deleted.ok()) {
    return respond(failure_response(deleted.error(), 500, "memory deletion failed"));
  }
  respond(HttpResponse::bare(*deleted ? 204 : 404));
}

}  // namespace

void add_memory_routes(RouteTable& table) {
  RouteHandler add_route = [](const RequestContext& context, Responder respond) {
    Result<WriteOptions> options = write_options(context.query);
    if (!options.ok()) return respond(query_error(options.error()));
    AddBody body;
    if (auto rejected = read_add_request(context, body)) return respond(std::move(*rejected));
    add(*context.state, *options, context.auth, std::move(body), std::move(respond));
  };
  RouteHandler refresh_route = [](const RequestContext& context, Responder respond) {
    refresh_memories(*context.state, std::move(respond));
  };

  table.add("/add", "POST", "add", add_route);
  table.add(
      "/add/batch", "POST", "add_batch", [](const RequestContext& context, Responder respond) {
        Result<WriteOptions> options = write_options(context.query);
        if (!options.ok()) return respond(query_error(options.error()));
        std::vector<api::AddRequest> requests;
        if (auto rejected = read_add_requests(context, requests))
          return respond(std::move(*rejected));
        add_batch(*context.state, *options, context.auth, std::move(requests), std::move(respond));
      });
  table.add("/flush", "POST", "refresh_memories", refresh_route);
  table.add("/delete", "POST", "delete", json_route(&delete_));
  table.add("/supersede", "POST", "supersede", json_route(&supersede));
  table.add("/expire", "POST", "expire", json_route(&expire));
  table.add("/v1/memories", "GET", "list_memories",
            [](const RequestContext& context, Responder respond) {
              Result<api::ListRequest> request = api::list_request_from_query(context.query);
              if (!request.ok()) return respond(query_error(request.error()));
              list_memories(*context.state, context.auth, std::move(*request), std::move(respond));
            });
  table.add("/v1/memories", "POST", "add", add_route);
  table.add("/v1/memories/:memory_id", "PATCH", "update_memory",
            [](const RequestContext& context, Responder respond) {
              nlohmann::json syntax;
              if (auto rejected = read_json(context, syntax)) return respond(std::move(*rejected));
              Result<api::UpdateRequest> request =
                  api::update_request_from_json(context.request->body);
              if (!request.ok()) return respond(shape_error(request.error()));
              update_memory(*context.state, context.auth, context.params.at("memory_id"),
                            std::move(*request), std::move(respond));
            });
  table.add("/v1/memories/:memory_id", "DELETE", "delete_memory",
            [](const RequestContext& context, Responder respond) {
              Result<api::DeleteRequest> request = api::delete_request_from_query(context.query);
              if (!request.ok()) return respond(query_error(request.error()));
              delete_memory(*context.state, context.auth, context.params.at("memory_id"),
                            std::move(*request), std::move(respond));
            });
  table.add("/v1/memories/refresh", "POST", "refresh_memories", refresh_route);
}

}  // namespace kelvarin::server
