// Source documents: the unit of text that enters the memory (a workspace page, a captured agent
// turn, a memory write), and their key phrases. Plain values with one JSON form each, shared by
// every writer and reader: the memory service's journal, the document upsert route and printed
// output all go through the functions below.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/shared_map.hpp"

namespace kelvarin::records::source {

// One key phrase of a document. JSON: {"text": ..., "kind": ...}, both required strings.
struct KeyPhrase {
  std::string text;
  std::string kind;  // as the producer names it, e.g. "semantic_tag"

  // Equal when text and kind are equal byte for byte.
  bool operator==(const KeyPhrase&) const = default;

  std::string to_json() const;
  std::string to_json_pretty() const;
  nlohmann::json to_json_tree() const;  // keys sorted by name: kind, text

  static Result<KeyPhrase> from_json(std::string_view text);
  static Result<KeyPhrase> from_json_bytes(std::span<const std::uint8_t> bytes);
  static Result<KeyPhrase> from_json_tree(const nlohmann::json& tree);
};

// A document as its producer hands it to the store. The type enforces no relation between its
// fields; producers are responsible for them.
//
// JSON: an object with all thirteen keys in field order; absent optional texts as null, `filters`
// in ascending byte order of its keys. The reader takes the object (keys in any order, unknown
// keys skipped, a repeated key refused) or an array of the values in field order. Every field has
// an initialiser, so a producer names only the fields it sets ({.source = ..., .content = ...}).
struct SourceDocument {
  std::string doc_id{};
  std::string source{};
  std::string content{};
  // JSON key "concept" (a reserved word in C++20, hence the underscore).
  std::string concept_{};
  std::optional<std::string> group_id{};
  std::vector<std::string> headings{};
  std::vector<std::string> links{};
  std::optional<std::string> timestamp{};
  // Length of `content` in UTF-8 bytes as the producer gave it; readers never recompute it.
  std::uint64_t doc_length = 0;
  std::optional<std::string> author_agent{};
  std::map<std::string, std::string> filters{};  // byte order of keys
  std::vector<KeyPhrase> key_phrases{};
  std::string key_phrase_extraction_hash{};  // empty when no extraction has been stored

  bool operator==(const SourceDocument&) const = default;

  // `document` with `doc_id` the stable id of its `source` and `doc_length` the byte length of its
  // `content`; every other field as given. Producers name the fields they set:
  //   with_stable_doc_id_from_source({.source = "notes/a.md", .content = text, .concept_ = "note"})
  static SourceDocument with_stable_doc_id_from_source(SourceDocument document);

  std::string to_json() const;
  std::string to_json_pretty() const;
  nlohmann::json to_json_tree() const;  // keys sorted by name

  // From buffered JSON content (a journal entry, a request body).
  static Result<SourceDocument> from_json(std::string_view text);
  // From a parsed tree; a tree cannot hold a repeated key, so that error never occurs here.
  static Result<SourceDocument> from_json_tree(const nlohmann::json& tree);
};

// A store's documents by doc id; copies share entries until changed (common/shared_map.hpp).
using DocumentMap = common::SharedMap<std::string, SourceDocument>;

// Lists: a JSON array of the objects, `[]` when empty; reading fails as a whole at the first bad
// element.
std::string to_json(const std::vector<KeyPhrase>& phrases);
std::string to_json_pretty(const std::vector<KeyPhrase>& phrases);
nlohmann::json to_json_tree(const std::vector<KeyPhrase>& phrases);
Result<std::vector<KeyPhrase>> key_phrases_from_json(std::string_view text);
Result<std::vector<KeyPhrase>> key_phrases_from_json_bytes(std::span<const std::uint8_t> bytes);
Result<std::vector<KeyPhrase>> key_phrases_from_json_tree(const nlohmann::json& tree);

std::string to_json(const std::vector<SourceDocument>& documents);
std::string to_json_pretty(const std::vector<SourceDocument>& documents);
nlohmann::json to_json_tree(const std::vector<SourceDocument>& documents);
Result<std::vector<SourceDocument>> documents_from_json(std::string_view text);
Result<std::vector<SourceDocument>> documents_from_json_tree(const nlohmann::json& tree);

// The JSON form for records that embed these types (see common/json.hpp).
void write_json(common::json::Writer& w, const KeyPhrase& phrase);
Status read_json(const common::json::Value& v, KeyPhrase& out);
Status read_json(common::json::Stream& s, KeyPhrase& out);
void write_json(common::json::Writer& w, const SourceDocument& document);
Status read_json(const common::json::Value& v, SourceDocument& out);

}  // namespace kelvarin::records::source
