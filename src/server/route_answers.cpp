/*
 * Builds the answers and pre-checks that several route groups share. The tenant checks wrap the
 * checks on an AuthConfig and turn a refusal reason into a 403, and add_batch_check runs one of
 * them over a whole batch. On the way back, failure_response and writer_busy turn a failed or
 * blocked write into a status, while writer_value_json turns a successful writer's value into
 * JSON. Nothing here keeps state between calls.
 */
#include "server/route_answers.hpp"

#include <nlohmann/json.hpp>

#include <span>
#include <type_traits>
#include <variant>

#include "memory_api/staged.hpp"
#include "records/memory_api/records.hpp"

namespace kelvarin::server {

namespace {

namespace api = records::memory_api;

// Only the tenant is copied; the token and the JWT secret keep their defaults in this config.
AuthConfig answers_tenant_config(const AppState& state) {
  AuthConfig config;
  if (state.tenant_id) config.tenant_id = *state.tenant_id;
  return config;
}

// Presence decides, not content: an empty reason would still be a refusal.
std::optional<HttpResponse> answers_forbidden(const std::optional<std::string>& refused) {
  if (!refused) return std::nullopt;
  return HttpResponse::detail(403, *refused);
}

// A staged answer as an object (keys in byte order, as the answers have always been written).
nlohmann::json answers_staged_value(const memory_api::staged::StagedAddResponse& response) {
  nlohmann::json object = nlohmann::json::object();
  object["published"] = response.published;
  object["request_id"] = response.request_id;
  object["session_id"] = response.session_id;
  object["success"] = response.success;
  object["user_id"] = response.user_id;
  return object;
}

}  // namespace

std::optional<HttpResponse> tenant_check(const AppState& state, const nlohmann::json& request,
                                         const std::optional<AuthContext>& auth) {
  // The first argument is an AuthConfig, so this picks the overload that returns a reason and does
  // not call itself.
  return answers_forbidden(tenant_check(answers_tenant_config(state), request, auth));
}

std::optional<HttpResponse> tenant_check_user(const AppState& state, const std::string* user_id,
                                              const std::optional<AuthContext>& auth) {
  return answers_forbidden(tenant_check_user(answers_tenant_config(state), user_id, auth));
}

HttpResponse failure_response(const Error& error, uint16_t fallback, std::string_view detail) {
  // The branches below look at the final status. If the fallback itself comes back as 422, the
  // client gets the error's own text and `detail` goes unused.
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
  // HttpResponse::detail sets only the content type, so the retry header has to be added here,
  // with the same one second that failure_response gives a 429.
  HttpResponse response = HttpResponse::detail(429, "writer busy");
  response.headers.emplace_back("retry-after", "1");
  return response;
}

// The lambda names its return type because its branches yield different types, which would not
// compile with a deduced one. The chain is settled at compile time for each alternative of the
// variant.
nlohmann::json writer_value_json(const server_writer::WriterValue& value) {
  return std::visit(
      [](const auto& held) -> nlohmann::json {
        using V = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V,
                                            std::vector<memory_api::staged::StagedAddResponse>>) {
          // Starting from an explicit array makes an empty list come out as [] and not as null.
          nlohmann::json list = nlohmann::json::array();
          for (const auto& response : held)
            list.push_back(answers_staged_value(response));
          return list;
        } else if constexpr (std::is_same_v<V, std::vector<api::AddResponse>>) {
          return api::to_value(std::span<const api::AddResponse>(held));
        } else if constexpr (std::is_same_v<V, std::optional<api::MemoryRecord>>) {
          // An absent record is written as null, the same as a writer that returned no value, so
          // the JSON doesn't tell the two apart.
          if (!held) return nullptr;
          return api::to_value(*held);
        } else {
          // Any other alternative must be convertible by the JSON library itself. Parentheses
          // matter: with braces the library may wrap the value in a one-element array.
          return nlohmann::json(held);
        }
      },
      value);
}

std::optional<HttpResponse> add_batch_check(const AppState& state,
                                            const std::vector<api::AddRequest>& requests,
                                            const std::optional<AuthContext>& auth) {
  // The size is judged before any tenant, so 128 requests go on to the loop while 0 or 129 answer
  // 422 whoever sent them.
  if (requests.empty() || requests.size() > 128) {
    return HttpResponse::detail(422, "batch must contain between 1 and 128 requests");
  }
  for (const api::AddRequest& request : requests) {
    // The pointer is never null here, since an AddRequest always holds a user id.
    if (auto refused = tenant_check_user(state, &request.user_id, auth)) return refused;
  }
  return std::nullopt;
}

}  // namespace kelvarin::server
