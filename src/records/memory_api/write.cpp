/*
 * Turns the memory write records into JSON and back through one field list per record, so a
 * changed key or order reaches writer and reader together. write_json and read_json hand a record
 * with its list to the shared JSON helpers; the entry points after them differ in the input they
 * take (text, buffered content, generic value) and in what an error tells. AddResponse has writers
 * but no reader.
 */
#include "records/memory_api/write.hpp"

#include "common/json.hpp"
#include "common/json_tree.hpp"

namespace kelvarin::records::memory_api {

namespace json = common::json;
using json::MaybeConst;
using json::Presence;

// Each record's one field list, for the writers and the readers (see common/json.hpp).

template <MaybeConst<Message> Self, typename Field>
void fields(Self& m, Field&& field) {
  // The order of these calls gives both the written key order and the positions of the array form,
  // so moving a line changes the format. ["user", null, "hi"] reads as a full message; ["user",
  // "hi"] fails because "hi" lands on timestamp.
  field("role", m.role);
  field("timestamp", m.timestamp, Presence::kOptional, json::kIntegerOnly);
  field("content", m.content);
  field("expires_at_ms", m.expires_at_ms, Presence::kDefault, json::kIntegerOnly);
  field("supersedes_id", m.supersedes_id, Presence::kDefault);
}

template <MaybeConst<AddRequest> Self, typename Field>
void fields(Self& r, Field&& field) {
  // With no presence given, all four are required. An empty `messages` array still reads, since
  // emptiness is not judged here.
  field("request_id", r.request_id);
  field("messages", r.messages);
  field("user_id", r.user_id);
  field("session_id", r.session_id);
}

template <MaybeConst<AddResponse> Self, typename Field>
void fields(Self& r, Field&& field) {
  field("success", r.success);
  field("request_id", r.request_id);
  field("user_id", r.user_id);
  field("session_id", r.session_id);
  // With no receipt the object ends after session_id instead of carrying a null.
  field("adjudication", r.adjudication, Presence::kDefault, json::kOmitAbsent);
}

template <MaybeConst<UpdateRequest> Self, typename Field>
void fields(Self& r, Field&& field) {
  field("user_id", r.user_id);
  // The default helps only the object form: content follows and is required, so the array ["u1"]
  // gets past memory_id and fails at content.
  field("memory_id", r.memory_id, Presence::kDefault);
  field("content", r.content);
  field("role", r.role, Presence::kDefault);
  field("timestamp", r.timestamp, Presence::kDefault, json::kIntegerOnly);
  field("expires_at_ms", r.expires_at_ms, Presence::kDefault, json::kIntegerOnly);
}

void write_json(json::Writer& w, const Message& message) {
  json::write_fields(w, message);
}
void write_json(json::Writer& w, const AddRequest& request) {
  json::write_fields(w, request);
}
void write_json(json::Writer& w, const AddResponse& response) {
  json::write_fields(w, response);
}
void write_json(json::Writer& w, const UpdateRequest& request) {
  json::write_fields(w, request);
}

// The name passed here is the one that length errors quote, as in "expected struct Message with 5
// elements".
Status read_json(const json::Value& v, Message& out) {
  return json::read_fields(v, "Message", out);
}
Status read_json(const json::Value& v, AddRequest& out) {
  return json::read_fields(v, "AddRequest", out);
}
Status read_json(const json::Value& v, UpdateRequest& out) {
  return json::read_fields(v, "UpdateRequest", out);
}

// ---- readers ----------------------------------------------------------------------------------

Result<std::vector<AddRequest>> add_requests_from_json(std::string_view body) {
  return json::from_text_with_path<std::vector<AddRequest>>(body);
}

Result<UpdateRequest> update_request_from_json(std::string_view body) {
  return json::from_text_with_path<UpdateRequest>(body);
}

Result<AddRequest> add_request_from_value(const nlohmann::json& value) {
  return common::json_tree::read_value<AddRequest>(value);
}

Result<std::vector<AddRequest>> add_requests_from_buffered(const json::Value& value) {
  return json::from_generic_value<std::vector<AddRequest>>(value);
}

Result<std::vector<Message>> messages_from_json(std::string_view text) {
  return json::from_text<std::vector<Message>>(text);
}

// ---- writers ----------------------------------------------------------------------------------

namespace {

// T is deduced from the span, so callers must pass a span and not a vector. Each element picks its
// own write_json overload, and an empty list still yields [].
template <typename T>
void append_list(std::string& out, std::span<const T> list) {
  json::Writer w(out);
  w.begin_array();
  for (const T& element : list)
    write_json(w, element);
  w.end_array();
}

}  // namespace

void append_json(std::string& out, std::span<const AddRequest> requests) {
  append_list(out, requests);
}

void append_json(std::string& out, std::span<const Message> messages) {
  append_list(out, messages);
}

void append_json(std::string& out, const AddResponse& response) {
  json::Writer w(out);
  write_json(w, response);
}

// The qualified name matters in these overloads: an unqualified to_value would select this same
// function and recurse without end.
nlohmann::json to_value(const AddResponse& response) {
  return common::json_tree::to_value(response);
}

nlohmann::json to_value(std::span<const AddResponse> responses) {
  // Starts as an explicit array because a default generic value is null, which is what an empty
  // span would otherwise return.
  nlohmann::json array = nlohmann::json::array();
  for (const AddResponse& response : responses)
    array.push_back(to_value(response));
  return array;
}

nlohmann::json to_value(const AddRequest& request) {
  return common::json_tree::to_value(request);
}

nlohmann::json to_value(const UpdateRequest& request) {
  return common::json_tree::to_value(request);
}

nlohmann::json to_value(const Message& message) {
  return common::json_tree::to_value(message);
}

}  // namespace kelvarin::records::memory_api
