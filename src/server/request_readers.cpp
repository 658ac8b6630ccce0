/*
 * Turns a request's query string or JSON body into typed values, or into the plain-text refusal to
 * send back. Every body reader starts with json_body_refused, so content type and size are judged
 * before any parsing. The add readers then try the strict reader through parse_once and turn to
 * the JSON library's tree when that gives nothing usable; read_json uses the library's tree alone.
 * An empty optional means the caller may go on, a filled one is the answer to send. json_route
 * wraps this order around a handler, which runs only after its body has been read.
 */
#include "server/request_readers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/ascii.hpp"
#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "records/memory_api/url_query.hpp"

namespace kelvarin::server {

namespace {

HttpResponse readers_syntax_error(const Error& error) {
  return HttpResponse::text(
      400, fmt::format("Failed to parse the request body as JSON: {}", error.message()));
}

// Whether every number of the value is finite as a double. The JSON library refuses a text with a
// number beyond a double's range ("number overflow"), which the strict reader takes.
bool readers_numbers_finite(const common::json::Value& value) {
  // Recurses through arrays and objects and stops at the first number that fails; an empty
  // container passes.
  switch (value.kind()) {
    case common::json::Kind::kNumber:
      // Integers pass without a conversion. A float such as 1e999 has no finite double, so the
      // whole body is reported as not finite.
      return value.number_kind() != common::json::NumberKind::kFloat ||
             std::isfinite(value.to_double());
    case common::json::Kind::kArray:
      return std::all_of(value.items().begin(), value.items().end(), &readers_numbers_finite);
    case common::json::Kind::kObject:
      return std::all_of(
          value.members().begin(), value.members().end(),
          [](const common::json::Member& member) { return readers_numbers_finite(member.value); });
    default:
      return true;
  }
}

}  // namespace

// The type is judged before the size, so an oversized body of the wrong type hears 415, not 413. A
// missing header counts as a wrong type.
std::optional<HttpResponse> json_body_refused(const RequestContext& context) {
  std::optional<std::string_view> type = context.request->header("content-type");
  bool json_type = false;
  if (type) {
    // Parameters after the first semicolon don't count: "application/json; charset=utf-8" is
    // judged as "application/json". Without a semicolon, find gives npos and substr keeps the
    // whole value.
    std::string_view essence = common::ascii::trim_blanks(type->substr(0, type->find(';')));
    size_t slash = essence.find('/');
    if (slash != std::string_view::npos) {
      std::string_view top = essence.substr(0, slash);
      std::string_view sub = essence.substr(slash + 1);
      // Besides "json", a subtype ending in "+json" is taken: "problem+json" has 12 characters and
      // its last 5 match. The size must exceed 5, so a bare "+json" with nothing before it is
      // refused.
      json_type = common::ascii::equals_ignoring_case(top, "application") &&
                  (common::ascii::equals_ignoring_case(sub, "json") ||
                   (sub.size() > 5 &&
                    common::ascii::equals_ignoring_case(sub.substr(sub.size() - 5), "+json")));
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

// `out` is written only on success; after a refusal it still holds what the caller put there.
std::optional<HttpResponse> read_json(const RequestContext& context, nlohmann::json& out) {
  if (auto refused = json_body_refused(context)) return refused;
  Result<nlohmann::json> parsed = common::json_tree::parse_tree(context.request->body);
  if (!parsed.ok()) return readers_syntax_error(parsed.error());
  out = std::move(parsed).value();
  return std::nullopt;
}

std::optional<common::json::Document> parse_once(const std::string& body) {
  Result<common::json::Document> parsed = common::json::Document::parse(body);
  // Both causes give the same empty result, so a caller that needs the reason must parse the body
  // again with the JSON library.
  if (!parsed.ok() || !readers_numbers_finite(parsed->root())) return std::nullopt;
  return std::move(parsed).value();
}

HttpResponse shape_error(const Error& error) {
  return HttpResponse::text(
      422,
      fmt::format("Failed to deserialize the JSON body into the target type: {}", error.message()));
}

HttpResponse query_error(const Error& error) {
  return HttpResponse::text(400,
                            fmt::format("Failed to deserialize query string: {}", error.message()));
}

// Other keys are skipped, even repeated ones. Without the key the option keeps its default, false.
Result<WriteOptions> write_options(std::string_view query) {
  WriteOptions options;
  bool seen = false;
  for (const records::memory_api::QueryPair& pair : records::memory_api::parse_query(query)) {
    if (pair.key != "wait_for_visibility") continue;
    // A second occurrence is an error even when both values agree; the flag is set before the
    // value is parsed.
    if (seen) return Error("duplicate field `wait_for_visibility`");
    seen = true;
    KELVARIN_ASSIGN_OR_RETURN(options.wait_for_visibility,
                              records::memory_api::parse_bool(pair.value));
  }
  return options;
}

// `out` is replaced only when the whole list was read; one bad element refuses the list and leaves
// `out` alone.
std::optional<HttpResponse> read_add_requests(const RequestContext& context,
                                              std::vector<records::memory_api::AddRequest>& out) {
  if (auto refused = json_body_refused(context)) return refused;
  const std::string& body = context.request->body;
  // Syntax errors name their path too, as the reader of the list reports.
  common::json::ReadScope scope(common::json::ReaderKind::kPathTracking);
  // The path-tracking scope above must already be open here, since it has to cover the parsing as
  // well as the reading of the list.
  std::optional<common::json::Document> document = parse_once(body);
  if (!document) {
    // The library's verdict separates the two refusals: a body it can't parse answers 400 with its
    // reason, while one it accepts goes to the typed reader, whose failure answers 422. For
    // example, 1e999 in a body ends in the 400.
    Result<nlohmann::json> syntax = common::json_tree::parse_tree(body);
    if (!syntax.ok()) return readers_syntax_error(syntax.error());
    Result<std::vector<records::memory_api::AddRequest>> requests =
        records::memory_api::add_requests_from_json(body);
    if (!requests.ok()) return shape_error(requests.error());
    out = std::move(*requests);
    return std::nullopt;
  }
  Result<std::vector<records::memory_api::AddRequest>> requests =
      common::json::from_value<std::vector<records::memory_api::AddRequest>>(document->root());
  if (!requests.ok()) return shape_error(requests.error());
  out = std::move(*requests);
  return std::nullopt;
}

// Unlike the list reader, this one has no 422: a body that parses but is no add request returns no
// refusal and leaves out.request unset, which the caller must check. Fields are only ever filled
// in, never cleared, so pass a fresh AddBody.
std::optional<HttpResponse> read_add_request(const RequestContext& context, AddBody& out) {
  if (auto refused = json_body_refused(context)) return refused;
  const std::string& body = context.request->body;
  // Only a complete success returns from this block. A refused parse and a document of the wrong
  // shape both fall through to the library's tree, which starts over from the text.
  if (std::optional<common::json::Document> document = parse_once(body)) {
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
  if (!tree.ok()) return readers_syntax_error(tree.error());
  if (tree->is_object()) {
    auto member = tree->find("user_id");
    // The user id is taken before the request is judged, so it is known even if the request then
    // fails. A value that isn't text, such as 7, leaves it unset.
    if (member != tree->end() && member->is_string()) out.user_id = member->get<std::string>();
  }
  Result<records::memory_api::AddRequest> request =
      records::memory_api::add_request_from_value(*tree);
  // The reader's error is dropped on purpose of the contract: an unset request is how the caller
  // learns of it.
  if (request.ok()) out.request = std::move(request).value();
  return std::nullopt;
}

// The returned closure keeps just the function pointer. The handler takes state, auth and body by
// value and the responder by move, so it can answer after this call has returned.
RouteHandler json_route(JsonHandler handler) {
  return [handler](const RequestContext& context, Responder respond) {
    nlohmann::json body;
    if (auto rejected = read_json(context, body)) return respond(std::move(*rejected));
    handler(*context.state, context.auth, std::move(body), std::move(respond));
  };
}

}  // namespace kelvarin::server
