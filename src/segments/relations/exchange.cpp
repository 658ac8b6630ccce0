/*
 * Prepares the input of an external relation extractor and reads its reply. Source documents
 * become turns sorted by session, the turns become a JSON request, and the reply's JSON becomes
 * relations and key phrases, or nothing when it is unusable. The model is chosen from the text of
 * the same turns, while the interpreter and script path come from the environment with fallbacks.
 * The only state kept between calls is the script path computed on first use.
 */
#include "segments/relations/exchange.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "records/source.hpp"
#include "text/lang.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::segments::relations {

namespace json = common::json;
namespace unicode = common::unicode;

namespace {

// ---- turns --------------------------------------------------------------------------------------

bool is_speaker_character(char32_t cp) {
  // Digits and most punctuation are excluded, so content such as "Room 12: open" is not taken for
  // a speaker.
  return cp == U' ' || cp == U'\'' || cp == U'-' || unicode::is_alphabetic(cp);
}

// The speaker and text of "Name: text", or nothing when the content does not start that way.
std::optional<std::pair<std::string, std::string>> split_speaker(std::string_view content) {
  // Only the first colon is tried. "Ann: see: this" gives the text "see: this", while "At 10:30
  // Bob: hi" gives nothing, because a digit follows that colon instead of a space.
  const size_t colon = content.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (colon + 1 >= content.size() || content[colon + 1] != ' ') return std::nullopt;
  const std::string_view name = unicode::trim_white_space(content.substr(0, colon));
  // The limit is in bytes, not characters: a name in two-byte letters can have at most 20 of them.
  if (name.empty() || name.size() > 40) return std::nullopt;
  for (const unicode::CodePoint& cp : unicode::code_points(name)) {
    if (!cp.valid || !is_speaker_character(cp.code_point)) return std::nullopt;
  }
  // Leading white space of the text goes; trim_white_space of the text with a guard character
  // appended keeps its trailing white space.
  std::string rest(content.substr(colon + 1));
  // For "Ann:  hi " the guarded text trims to "hi x", and dropping the guard leaves "hi ". The
  // guard also ensures there is a character to pop when the text is all white space.
  rest.push_back('x');
  std::string text(unicode::trim_white_space(rest));
  text.pop_back();
  return std::make_pair(std::string(name), std::move(text));
}

// The unsigned decimal number of the text (a leading '+' allowed), 0 when it is none or too large.
std::uint64_t parse_turn_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    // One stray character voids the whole number: "12a" gives 0, not 12.
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. The bound is
    // exact: 18446744073709551615 is accepted, and one more gives 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The last marker counts, and everything after it must be the number: "s1/turn/7" gives 7 and
// "s1/turn/7/b" gives 0. A source without the marker is read as a number itself, so "7" also gives
// 7.
std::uint64_t turn_index_of(std::string_view source) {
  constexpr std::string_view kMarker = "/turn/";
  const size_t at = source.rfind(kMarker);
  if (at == std::string_view::npos) return parse_turn_index(source);
  return parse_turn_index(source.substr(at + kMarker.size()));
}

// ---- reading replies ----------------------------------------------------------------------------

Status read_output(const json::Value& v, ExtractorOutput& out) {
  return json::read_struct(v, "ExtractorOutput", json::field("relations", out.first),
                           json::field("key_phrases", out.second));
}

// A blank or badly encoded value counts as unset, so callers go on to their next choice. The value
// is copied because the buffer behind getenv can change with the environment.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !unicode::is_valid_utf8(value)) return std::nullopt;
  const std::string_view trimmed = unicode::trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

constexpr std::string_view kScriptRelative = "scripts/spacy_relations";

// The installed script, or the source tree's for a program running from its build tree.
const std::string& computed_script_path() {
  // Initialised once, on first use, even with several threads calling; the returned reference
  // stays valid until static objects are destroyed at exit.
  static const std::string path = tier1::helper_script_path(kScriptRelative);
  return path;
}

}  // namespace

std::string default_object_kind() {
  return "thing";
}

Status read_json(const json::Value& v, RawRelation& out) {
  using json::Presence;
  return json::read_struct(v, "RawRelation", json::field("subject", out.subject),
                           json::field("predicate", out.predicate),
                           json::field("object", out.object), json::field("is_place", out.is_place),
                           json::field("object_kind", out.object_kind, Presence::kDefault),
                           json::field("is_activity", out.is_activity, Presence::kDefault),
                           json::field("session_id", out.session_id),
                           json::field("turn_idx", out.turn_idx), json::field("doc_id", out.doc_id),
                           json::field("session_date", out.session_date, Presence::kOptional),
                           json::field("evidence", out.evidence),
                           json::field("confidence", out.confidence),
                           json::field("coref", out.coref, Presence::kDefault));
}

Status read_json(const json::Value& v, RawKeyPhrase& out) {
  return json::read_struct(v, "RawKeyPhrase", json::field("text", out.text),
                           json::field("kind", out.kind), json::field("session_id", out.session_id),
                           json::field("doc_id", out.doc_id),
                           json::field("turn_idx", out.turn_idx));
}

std::vector<RelationTurn> relation_turns_from_docs(
    std::span<const records::source::SourceDocument> docs) {
  std::vector<RelationTurn> turns;
  turns.reserve(docs.size());
  for (const records::source::SourceDocument& doc : docs) {
    RelationTurn turn;
    // A name in the content wins over author_agent and is removed from the text; otherwise the
    // content stays whole and the speaker may be empty.
    if (auto split = split_speaker(doc.content)) {
      turn.speaker = std::move(split->first);
      turn.text = std::move(split->second);
    } else {
      turn.speaker = doc.author_agent.value_or("");
      turn.text = doc.content;
    }
    // Sources without a readable number get 0 and so sort to the front of their session.
    turn.turn_idx = turn_index_of(doc.source);
    // A document without a group forms a session of its own under its document id.
    turn.session_id = doc.group_id.value_or(doc.doc_id);
    turn.doc_id = doc.doc_id;
    turn.session_date = doc.timestamp;
    turns.push_back(std::move(turn));
  }
  // Stability keeps input order among turns with equal session and index, such as several
  // unnumbered ones. Session ids compare as text, so "s10" comes before "s2".
  std::stable_sort(turns.begin(), turns.end(), [](const RelationTurn& a, const RelationTurn& b) {
    if (a.session_id != b.session_id) return a.session_id < b.session_id;
    return a.turn_idx < b.turn_idx;
  });
  return turns;
}

std::string extractor_request_json(std::span<const RelationTurn> turns, bool key_phrases_only,
                                   std::string_view model) {
  std::string out;
  // A size estimate to avoid regrowth, with the constants as allowance for keys and punctuation.
  // It is no limit: escaped text can exceed it, and the string then grows.
  size_t size = model.size() + 48;
  for (const RelationTurn& turn : turns) {
    size +=
        turn.speaker.size() + turn.text.size() + turn.session_id.size() + turn.doc_id.size() + 96;
  }
  out.reserve(size);
  json::Writer w(out);
  w.begin_object();
  w.field("key_phrases_only", key_phrases_only);
  w.field("model", model);
  w.key("turns").begin_array();
  for (const RelationTurn& turn : turns) {
    w.begin_object();
    w.field("doc_id", turn.doc_id);
    w.field("session_date", turn.session_date);
    w.field("session_id", turn.session_id);
    w.field("speaker", turn.speaker);
    w.field("text", turn.text);
    w.field("turn_idx", turn.turn_idx);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::optional<ExtractorOutput> parse_extractor_output(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc.ok()) return std::nullopt;
  const json::Value& root = doc->root();
  // An "error" key rejects the reply even if relations stand beside it.
  if (root.is_object() && root.find("error") != nullptr) return std::nullopt;
  ExtractorOutput output;
  // Filled into a local, so a reply that fails halfway leaves no partial output with the caller.
  if (!read_output(root, output).ok()) return std::nullopt;
  return output;
}

// Joins all turns so that one language, and thus one model, is chosen for the whole request. The
// space keeps words of neighbouring turns from running together and skewing detection.
std::string_view extractor_model_for(std::span<const RelationTurn> turns) {
  std::string joined;
  for (const RelationTurn& turn : turns) {
    if (!joined.empty()) joined += ' ';
    joined += turn.text;
  }
  return text::lang::spacy_model_for(text::lang::detect_lang(joined));
}

// PYTHON_EXECUTABLE takes precedence over PYTHON, and both are read anew on each call.
std::string python_executable() {
  for (const char* name : {"PYTHON_EXECUTABLE", "PYTHON"}) {
    if (auto value = environment_text(name)) return std::move(*value);
  }
  return "python3";
}

// The override is checked on every call; only the fallback path is cached.
std::string extractor_script_path() {
  if (auto value = environment_text("QUISET_RELATIONS")) return std::move(*value);
  return computed_script_path();
}

}  // namespace kelvarin::segments::relations
