// The answers and checks that several route groups share: the tenant checks, the answer to a
// failed write, the busy writer, the writer's value as JSON and the checks of a batch of adds.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "records/memory_api/write.hpp"
#include "server/router.hpp"

namespace kelvarin::server {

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

}  // namespace kelvarin::server
