// Memory write records: the chat messages a client writes, grouped into add requests, the answer
// to each add request and the change of one stored memory.
//
// JSON forms. A record reads from an object (keys matched exactly, in any order, unknown keys
// skipped with their values, a repeated key refused) or from an array of its values in field
// order, where the fields marked "may end here" below may be cut off at the end. Readers judge no
// values (identity.hpp validates them) and return the whole record or an error. Messages:
//   missing field `role`             duplicate field `content`
//   invalid type: integer `5`, expected a string      (null, boolean `true`, integer `5`,
//   floating point `1.5`, string "x", map, sequence; "i64" and "u64" for the integer fields,
//   which take only integer literals)
//   invalid value: integer `-1`, expected u64
//   invalid length 1, expected struct Message with 5 elements   (the first missing position)
//   a too long array: "trailing characters" from text, "invalid length 6, expected fewer elements
//   in array" from a generic value
// Writers keep the field order and write every key (null for none), except AddResponse, which
// leaves `adjudication` out when it has none; generic values sort their keys by byte order.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "records/memory_api/receipts.hpp"

namespace kelvarin::common::json {
class Writer;
class Value;
}  // namespace kelvarin::common::json

namespace kelvarin::records::memory_api {

// One chat message. Array form: role, timestamp (null allowed, not to be left out), content, then
// expires_at_ms and supersedes_id, which may end here.
struct Message {
  std::string role;  // readers take any text; the memory service takes "user" and "assistant"
  std::optional<std::int64_t> timestamp;  // milliseconds since the Unix epoch
  std::string content;
  std::optional<std::uint64_t> expires_at_ms;  // when the memory stops being visible
  std::optional<std::string> supersedes_id;    // a stored memory this message replaces

  bool operator==(const Message&) const = default;
};

// The messages of one client request, for one user and one session; (user_id, request_id) names
// the request for idempotent retries. Every field is required; `messages` may not be null.
struct AddRequest {
  std::string request_id;
  std::vector<Message> messages;
  std::string user_id;
  std::string session_id;

  bool operator==(const AddRequest&) const = default;
};

// The answer to one add request. `adjudication` may end the array form.
struct AddResponse {
  bool success = false;  // true for every request reported as written
  std::string request_id;
  std::string user_id;
  std::string session_id;
  std::optional<WriteAdjudicationReceipt> adjudication;

  bool operator==(const AddResponse&) const = default;
};

// A change to one stored memory. `memory_id` defaults to the empty string (null is refused) and,
// in the array form, counts as given when the array ends before it; role, timestamp and
// expires_at_ms may end the array form.
struct UpdateRequest {
  std::string user_id;
  std::string memory_id;
  std::string content;
  std::optional<std::string> role;
  std::optional<std::int64_t> timestamp;
  std::optional<std::uint64_t> expires_at_ms;

  bool operator==(const UpdateRequest&) const = default;
};

// ---- readers ----------------------------------------------------------------------------------

// A batch body: a JSON array of add requests. Errors carry the path of the failing value and its
// place: "[1].messages[0].role: invalid type: integer `1`, expected a string at line 1 column 9".
Result<std::vector<AddRequest>> add_requests_from_json(std::string_view body);
// An update body, with the path of the failing value as above.
Result<UpdateRequest> update_request_from_json(std::string_view body);
// The body of a single write, parsed beforehand into a generic value: bare messages. The reader
// walks the value recursively, so it must come from a reader that bounds its depth
// (common::json_tree::parse_tree), as must every value given to the *_from_value readers.
Result<AddRequest> add_request_from_value(const nlohmann::json& value);
// A list of add requests from buffered JSON content (a journal line parsed once and tried in
// each of the journal's entry forms): reported as a generic value's reader reports.
Result<std::vector<AddRequest>> add_requests_from_buffered(const common::json::Value& value);
// A JSON list of messages (a request fingerprint of older stores); errors end with the place.
Result<std::vector<Message>> messages_from_json(std::string_view text);

// ---- writers ----------------------------------------------------------------------------------

// Compact JSON appended to `out`, keys in field order, no white space: journal lines and the
// request fingerprint's input. {"role":"user","timestamp":null,"content":"hi",
// "expires_at_ms":null,"supersedes_id":null}
void append_json(std::string& out, std::span<const AddRequest> requests);
void append_json(std::string& out, std::span<const Message> messages);
void append_json(std::string& out, const AddResponse& response);

// Generic values (keys in byte order): answers of the write routes and the tenant check.
nlohmann::json to_value(const AddResponse& response);
nlohmann::json to_value(std::span<const AddResponse> responses);
nlohmann::json to_value(const AddRequest& request);
nlohmann::json to_value(const UpdateRequest& request);
nlohmann::json to_value(const Message& message);

// The JSON form for records that embed these (see common/json.hpp).
void write_json(common::json::Writer& w, const Message& message);
void write_json(common::json::Writer& w, const AddRequest& request);
void write_json(common::json::Writer& w, const AddResponse& response);
void write_json(common::json::Writer& w, const UpdateRequest& request);
Status read_json(const common::json::Value& v, Message& out);
Status read_json(const common::json::Value& v, AddRequest& out);
Status read_json(const common::json::Value& v, UpdateRequest& out);

}  // namespace kelvarin::records::memory_api
