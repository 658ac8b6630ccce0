// The ranked key entities and important terms that entity and key-term extraction attach to a
// document, and the document form the rankers take in.
//
// JSON: each record is an object with its fields as keys in field order, every key always
// present. Readers take the object (keys in any order, unknown keys skipped, a repeated key
// refused, required keys checked in field order) or an array of exactly the values in field
// order. Lists are JSON arrays; the first bad element fails the whole list.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::common::json {
class Writer;
class Value;
class Stream;
}  // namespace kelvarin::common::json

namespace kelvarin::records {

// One document handed to a ranker; in memory only.
struct Tier1DocInput {
  std::string id;  // the source document's doc_id
  std::string source;
  std::string content;                // the only field the important-term rankers read
  std::string concept_;               // "concept" (a reserved word in C++20); may be empty
  std::vector<std::string> headings;  // document order

  bool operator==(const Tier1DocInput&) const = default;
};

// One ranked key entity of a document.
//
// JSON: "text", "label", "start", "end", "score", "source". An absent score, and one that is not
// a finite number, is written as null; a null or missing score reads as absent. A score beyond
// the 32-bit range reads as infinite (and so is written as null).
struct Tier1Entity {
  std::string text;
  std::string label;
  uint64_t start = 0;  // byte offsets into the document
  uint64_t end = 0;
  std::optional<float> score;
  std::string source;  // which extractor produced it

  bool operator==(const Tier1Entity&) const = default;

  std::string to_json() const;
  std::string to_json_pretty() const;
  nlohmann::json to_json_tree() const;  // keys sorted: end, label, score, source, start, text

  static Result<Tier1Entity> from_json(std::string_view text);
  static Result<Tier1Entity> from_json_bytes(std::span<const std::uint8_t> bytes);
};

// One ranked important term of a document.
//
// JSON: "term", "score", "source", all required. The score is never written as null, so every
// written term reads back: ±infinity is written as ±3.4028235e38 and NaN as 0; a number beyond
// the 32-bit range reads as ±3.4028235e38.
struct RankedTerm {
  std::string term;
  float score = 0.0f;
  std::string source;  // the ranker that produced it

  bool operator==(const RankedTerm&) const = default;

  std::string to_json() const;
  std::string to_json_pretty() const;
  nlohmann::json to_json_tree() const;  // keys sorted: score, source, term

  static Result<RankedTerm> from_json(std::string_view text);
  static Result<RankedTerm> from_json_bytes(std::span<const std::uint8_t> bytes);
};

std::string to_json(const std::vector<Tier1Entity>& entities);
std::string to_json_pretty(const std::vector<Tier1Entity>& entities);
nlohmann::json to_json_tree(const std::vector<Tier1Entity>& entities);
Result<std::vector<Tier1Entity>> entities_from_json(std::string_view text);

std::string to_json(const std::vector<RankedTerm>& terms);
std::string to_json_pretty(const std::vector<RankedTerm>& terms);
nlohmann::json to_json_tree(const std::vector<RankedTerm>& terms);
Result<std::vector<RankedTerm>> terms_from_json(std::string_view text);

// What the extraction inspection shows of one document: its key entities, or its important
// terms. Written only (pretty, as a JSON array of these objects), never read.
//
// JSON: "id", "source", "key_entities" / "important_terms".
struct Tier1DocEntities {
  std::string id;
  std::string source;
  std::vector<Tier1Entity> key_entities;

  bool operator==(const Tier1DocEntities&) const = default;
};

struct Tier1DocTerms {
  std::string id;
  std::string source;
  std::vector<RankedTerm> important_terms;

  bool operator==(const Tier1DocTerms&) const = default;
};

std::string to_json_pretty(const std::vector<Tier1DocEntities>& docs);
std::string to_json_pretty(const std::vector<Tier1DocTerms>& docs);

// The JSON form for records that embed these types (see common/json.hpp).
void write_json(common::json::Writer& w, const Tier1Entity& entity);
Status read_json(const common::json::Value& v, Tier1Entity& out);
Status read_json(common::json::Stream& s, Tier1Entity& out);
void write_json(common::json::Writer& w, const RankedTerm& term);
Status read_json(const common::json::Value& v, RankedTerm& out);
Status read_json(common::json::Stream& s, RankedTerm& out);
void write_json(common::json::Writer& w, const Tier1DocEntities& doc);
void write_json(common::json::Writer& w, const Tier1DocTerms& doc);

}  // namespace kelvarin::records
