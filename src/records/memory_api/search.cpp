#include "records/memory_api/search.hpp"

#include "common/json.hpp"
#include "common/json_tree.hpp"

namespace kelvarin::records::memory_api {

namespace json = common::json;
using json::MaybeConst;
using json::Presence;

// Each record's one field list, for the writers and the readers (see common/json.hpp).

template <MaybeConst<SearchRequest> Self, typename Field>
void fields(Self& r, Field&& field) {
  field("query", r.query);
  field("options", r.options, Presence::kOptional);
  field("user_id", r.user_id);
  field("top_k", r.top_k, Presence::kRequired, json::kUsize);
  field("session_id", r.session_id, Presence::kDefault);
  field("scope", r.scope, Presence::kDefault);
  field("filters", r.filters, Presence::kDefault);
  field("reference_date", r.reference_date, Presence::kDefault);
}

template <MaybeConst<SearchMemory> Self, typename Field>
void fields(Self& m, Field&& field) {
  field("id", m.id);
  field("content", m.content);
  field("score", m.score);
  field("created_at", m.created_at, Presence::kOptional, json::kOmitAbsent);
  field("role", m.role, Presence::kOptional);
  field("user_id", m.user_id, Presence::kOptional);
  field("session_id", m.session_id, Presence::kOptional);
  field("relation_evidence", m.relation_evidence, Presence::kDefault, json::kOmitEmpty);
}

template <MaybeConst<SearchResponse> Self, typename Field>
void fields(Self& r, Field&& field) {
  field("data", r.data);
}

void write_json(json::Writer& w, const SearchRequest& request) {
  json::write_fields(w, request);
}
void write_json(json::Writer& w, const SearchMemory& hit) {
  json::write_fields(w, hit);
}
void write_json(json::Writer& w, const SearchResponse& response) {
  json::write_fields(w, response);
}

Status read_json(const json::Value& v, SearchRequest& out) {
  return json::read_fields(v, "SearchRequest", out);
}
Status read_json(const json::Value& v, SearchMemory& out) {
  return json::read_fields(v, "SearchMemory", out);
}
Status read_json(const json::Value& v, SearchResponse& out) {
  return json::read_fields(v, "SearchResponse", out);
}

Result<SearchRequest> search_request_from_value(const nlohmann::json& value) {
  return common::json_tree::read_value<SearchRequest>(value);
}

Result<SearchResponse> search_response_from_json(std::string_view text) {
  return json::from_text<SearchResponse>(text);
}

void append_json(std::string& out, const SearchRequest& request) {
  json::Writer w(out);
  write_json(w, request);
}

void append_json(std::string& out, const SearchResponse& response) {
  json::Writer w(out);
  write_json(w, response);
}

nlohmann::json to_value(const SearchResponse& response) {
  return common::json_tree::to_value(response);
}

nlohmann::json to_value(const SearchMemory& hit) {
  return common::json_tree::to_value(hit);
}

}  // namespace kelvarin::records::memory_api
