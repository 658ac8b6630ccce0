// The exchange with the relation extractor: conversation turns out, raw relations and key phrases
// back. The extractor is an external Python script; this file holds the records of the exchange,
// the request it reads, the reader of its reply, and where the script and its interpreter are.
//
//   std::vector<RelationTurn> turns = relation_turns_from_docs(docs);
//   std::string request = extractor_request_json(turns, false, "en_core_web_sm");
//   std::optional<ExtractorOutput> out = parse_extractor_output(reply);
//
// Running the script (daemon first, then once) is in segments/relations/extractor.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::records::source {
struct SourceDocument;
}
namespace kelvarin::common::json {
class Value;
}

namespace kelvarin::segments::relations {

// One conversation turn sent to the extractor.
struct RelationTurn {
  std::string speaker;
  std::string text;
  std::string session_id;
  std::uint64_t turn_idx = 0;
  std::string doc_id;
  std::optional<std::string> session_date;  // the document's timestamp text, unchanged

  bool operator==(const RelationTurn&) const = default;
};

// One relation found by the extractor.
struct RawRelation {
  std::string subject;
  std::string predicate;
  std::string object;
  bool is_place = false;
  std::string object_kind = "thing";
  bool is_activity = true;
  std::string session_id;
  std::uint64_t turn_idx = 0;
  std::string doc_id;
  std::optional<std::string> session_date;
  std::string evidence;
  float confidence = 0.0f;
  std::optional<std::string> coref;

  bool operator==(const RawRelation&) const = default;
};

// One key phrase found by the extractor.
struct RawKeyPhrase {
  std::string text;
  std::string kind;
  std::string session_id;
  std::string doc_id;
  std::uint64_t turn_idx = 0;

  bool operator==(const RawKeyPhrase&) const = default;
};

// What an extractor answer gives: its relations and its key phrases.
using ExtractorOutput = std::pair<std::vector<RawRelation>, std::vector<RawKeyPhrase>>;

// The object kind of a relation whose extractor named none.
std::string default_object_kind();

// Readers of the reply's records, as objects or as arrays of their values in field order.
Status read_json(const common::json::Value& v, RawRelation& out);
Status read_json(const common::json::Value& v, RawKeyPhrase& out);

// The documents as conversation turns: the speaker from a leading "Name: " (else the document's
// author), the turn number from the source's last "/turn/", the session from the group; sorted
// stably by session id (byte order), then turn number.
std::vector<RelationTurn> relation_turns_from_docs(
    std::span<const records::source::SourceDocument> docs);

// The request: one compact JSON object, keys in byte order ("key_phrases_only", "model", "turns";
// each turn's "doc_id", "session_date", "session_id", "speaker", "text", "turn_idx").
std::string extractor_request_json(std::span<const RelationTurn> turns, bool key_phrases_only,
                                   std::string_view model);

// The relations and key phrases of a reply, or nothing when it is not JSON, has a top-level key
// "error", or lacks a required field.
std::optional<ExtractorOutput> parse_extractor_output(std::string_view text);

// The spaCy model the extractor runs for the turns: the small pipeline of the language of their
// texts joined with single blanks.
std::string_view extractor_model_for(std::span<const RelationTurn> turns);

// The interpreter: PYTHON_EXECUTABLE, else PYTHON (trimmed, first non-empty), else "python3".
std::string python_executable();

// The extractor script: QUISET_RELATIONS (trimmed) when not empty; else the installed script
// (<prefix>/share/kelvarin/scripts/spacy_relations beside the running program), or, only in a
// build configured to run from its source tree, the source tree's copy when none is installed.
std::string extractor_script_path();

}  // namespace kelvarin::segments::relations
