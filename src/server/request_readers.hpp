// The readers of query strings and JSON bodies that the routes apply before their handlers run.
// Each either fills in what it read or gives the refusal the client hears: 415 without a JSON
// content type, 413 over the body limit, 400 for JSON that does not parse or a malformed query
// string, 422 for JSON of the wrong shape; the texts are plain, as the handlers never see them.
//
//   nlohmann::json body;
//   if (auto rejected = read_json(context, body)) return respond(std::move(*rejected));
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "records/memory_api/write.hpp"
#include "server/router.hpp"

namespace kelvarin::common::json {
class Document;
}  // namespace kelvarin::common::json

namespace kelvarin::server {

// The query string of the add routes.
struct WriteOptions {
  bool wait_for_visibility = false;
};

// A single add's body, read once: the body's "user_id" when it is text (the tenant check reads
// the raw body, before the request is judged) and the request, none when the body is not one.
struct AddBody {
  std::optional<std::string> user_id;
  std::optional<records::memory_api::AddRequest> request;
};

// The refusal of a body before it is read: 415 without a JSON content type, 413 over the body
// limit.
std::optional<HttpResponse> json_body_refused(const RequestContext& context);

// The body as JSON, or the rejection: 415 and 413 as above, 400 for a syntax error or a body
// nested deeper than the strict reader reads (so that no handler walks a tree deep enough to
// exhaust its stack).
std::optional<HttpResponse> read_json(const RequestContext& context, nlohmann::json& out);

// The body as the strict reader parses it, once: none when that reader or the JSON library
// refuses it, so that a body the readers judge differently takes the way it always took.
std::optional<common::json::Document> parse_once(const std::string& body);

// 422 for a body of the wrong shape, 400 for a query string that cannot be read, each with the
// reader's reason.
HttpResponse shape_error(const Error& error);
HttpResponse query_error(const Error& error);

// The add routes' query string ("wait_for_visibility", at most once).
Result<WriteOptions> write_options(std::string_view query);

// The body read as a list of add requests: 400 when the JSON library refuses it (with its
// reason), 422 when it is not that list (with the path and place of the fault). A body is parsed
// once; only one the strict reader refuses is handed to the JSON library, for its reason.
std::optional<HttpResponse> read_add_requests(const RequestContext& context,
                                              std::vector<records::memory_api::AddRequest>& out);

// A single add's body: 400 when the JSON library refuses it, else the body's text "user_id" and
// the request when the body is one. Parsed once by the strict reader; a body it refuses, or
// takes only as something else than a request, is read from the JSON library's tree as it always
// was (where a repeated key keeps its last value and -0 is an integer).
std::optional<HttpResponse> read_add_request(const RequestContext& context, AddBody& out);

// A handler of a JSON body, and the route that reads the body (read_json) before calling it.
using JsonHandler = void (*)(AppState, std::optional<AuthContext>, nlohmann::json, Responder);
RouteHandler json_route(JsonHandler handler);

}  // namespace kelvarin::server
