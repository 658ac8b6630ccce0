// Memory search records: the request of a search of stored memories, and its answer, a list of
// hits. The JSON rules are those of write.hpp (object or array form, the same messages).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::common::json {
class Writer;
class Value;
}  // namespace kelvarin::common::json

namespace kelvarin::records::memory_api {

// A search of one owner's memories. Array form: query, options, user_id and top_k must be given
// (options may be null); the rest may end the array. The reader judges no values: an empty query
// and a top_k of 0 read.
struct SearchRequest {
  std::string query;
  std::optional<std::vector<std::string>> options;  // option words
  std::string user_id;
  // How many hits are wanted; not an integer: "invalid type: ..., expected usize", negative:
  // "invalid value: integer `-1`, expected usize".
  std::uint64_t top_k = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> scope;
  std::optional<std::map<std::string, std::string>> filters;  // metadata conditions
  std::optional<std::string> reference_date;  // for the relative time words of the query

  bool operator==(const SearchRequest&) const = default;
};

// One hit: a stored memory with its score. Array form: the first seven values must be given (null
// for none), relation_evidence may end the array.
struct SearchMemory {
  std::string id;
  std::string content;
  // Written in its shortest 32-bit form (0.1) directly and widened to a double in a generic value
  // (0.10000000149011612); null when not finite.
  float score = 0.0f;
  std::optional<std::string> created_at;  // its key is left out when none
  std::optional<std::string> role;
  std::optional<std::string> user_id;
  std::optional<std::string> session_id;
  std::vector<std::string> relation_evidence;  // its key is left out when empty

  bool operator==(const SearchMemory&) const = default;
};

// The hits in the memory service's rank order.
struct SearchResponse {
  std::vector<SearchMemory> data;

  bool operator==(const SearchResponse&) const = default;
};

// A search route's body, parsed beforehand into a generic value of bounded depth (as
// common::json_tree::parse_tree reads it): bare messages; a too long array is refused with
// "invalid length N, expected fewer elements in array".
Result<SearchRequest> search_request_from_value(const nlohmann::json& value);
// An answer of a search route as JSON text; errors end with " at line L column C".
Result<SearchResponse> search_response_from_json(std::string_view text);

// Compact JSON appended to `out`, keys in field order, all eight keys of a request (filters in
// byte order of their keys), {"data":[...]} for a response.
void append_json(std::string& out, const SearchRequest& request);
void append_json(std::string& out, const SearchResponse& response);

// Generic values (keys in byte order, scores widened to doubles).
nlohmann::json to_value(const SearchResponse& response);
nlohmann::json to_value(const SearchMemory& hit);

// The JSON form for records that embed these (see common/json.hpp).
void write_json(common::json::Writer& w, const SearchRequest& request);
void write_json(common::json::Writer& w, const SearchMemory& hit);
void write_json(common::json::Writer& w, const SearchResponse& response);
Status read_json(const common::json::Value& v, SearchRequest& out);
Status read_json(const common::json::Value& v, SearchMemory& out);
Status read_json(const common::json::Value& v, SearchResponse& out);

}  // namespace kelvarin::records::memory_api
