/*
 * Parses LoCoMo JSON into conversations and finds the sessions, turns, dates and evidence inside
 * them, under three sets of rules. The two typed paths, one in the outer namespace and one in
 * server, share templates: locomo_load reads the text, read_dataset parses it and fills the
 * records through the read_json overloads, and each conversation map keeps its sessions as generic
 * JSON values. Callers then list session numbers and pass one to session_turns, which does the
 * typed reading of that session. Those map values refer to the document stored in the same
 * Dataset, so the two must stay together. The validate path skips the records and walks a parsed
 * value directly.
 */
#include "evaluation/locomo_dataset.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/unicode.hpp"
#include "evaluation/bench_support.hpp"

namespace kelvarin::evaluation::locomo_dataset {

namespace json = common::json;

// The record readers (found by the JSON library through the record types).
Status read_json(const json::Value& v, LocomoTurn& out);
Status read_json(const json::Value& v, LocomoQa& out);
Status read_json(const json::Value& v, LocomoConversation& out);
namespace server {
// These overloads sit in the server namespace because argument-dependent lookup searches the
// namespace of the record type, not the one enclosing it. The record names repeat those outside,
// so the namespace alone picks the reader.
Status read_json(const json::Value& v, LocomoTurn& out);
Status read_json(const json::Value& v, LocomoConversation& out);
}  // namespace server

namespace {

constexpr std::string_view kSessionPrefix = "session_";

// "category": an integer 0 to 255, in the library's reader forms.
Status read_category(const json::Value& v, std::uint8_t& out) {
  // A value that is no number is a type error, while a number of another kind or above 255 is a
  // value error: "2" in quotes takes the first path, 300 the second. The kind is tested before
  // as_unsigned is called.
  if (!v.is_number()) return json::invalid_type(v, "u8");
  if (v.number_kind() != json::NumberKind::kUnsigned || v.as_unsigned() > 255) {
    return json::invalid_value(v, "u8");
  }
  out = static_cast<std::uint8_t>(v.as_unsigned());
  return {};
}

Status read_conversation_map(const json::Value& v, ConversationMap& out) {
  if (!v.is_object()) return json::invalid_type(v, "a map");
  // Starts from an empty map, so entries already in the output cannot mix with those of this
  // object.
  out.clear();
  for (const json::Member& m : v.members())
    out.insert_or_assign(std::string(m.key()), m.value);
  return {};
}

// The turns of one session key, read as a generic value's reader reads them (the file's
// positions are not part of the message: the value is read after the file was).
template <typename Turn>
Result<std::vector<Turn>> turns_under(const ConversationMap& conversation, std::uint64_t n) {
  const std::string key = session_key(n);
  auto found = conversation.find(key);
  // An absent session is an empty list rather than an error, so a caller may ask for a number that
  // only a date key names.
  if (found == conversation.end()) return std::vector<Turn>{};
  Result<std::vector<Turn>> turns = json::from_generic_value<std::vector<Turn>>(found->second);
  if (!turns.ok()) {
    // Adds the session key to the reader's error, since the position in the file is no longer
    // known here.
    return std::move(turns).error().context(fmt::format("failed to parse turns for {}", key));
  }
  return turns;
}

template <typename Conversation>
Result<Dataset<Conversation>> read_dataset(std::string text) {
  Dataset<Conversation> dataset;
  // The document goes into the dataset before its root is read, because the conversation maps
  // filled on the next step hold values that point into it. A parse failure returns here and no
  // record is read.
  KELVARIN_ASSIGN_OR_RETURN(dataset.document, json::Document::parse(std::move(text)));
  KELVARIN_TRY_STATUS(json::read(dataset.document.root(), dataset.conversations));
  return dataset;
}

}  // namespace

Status read_json(const json::Value& v, LocomoTurn& out) {
  return json::read_struct(v, "LocomoTurn", json::field("speaker", out.speaker),
                           json::field("dia_id", out.dia_id), json::field("text", out.text));
}

Status read_json(const json::Value& v, LocomoQa& out) {
  // The category goes through read_category for its range check. Evidence is the one field here
  // that may be absent, which leaves the list empty.
  return json::read_struct(
      v, "LocomoQa", json::field("question", out.question),
      json::field_with("category", json::Presence::kRequired,
                       [&out](const json::Value& c) { return read_category(c, out.category); }),
      json::field("evidence", out.evidence, json::Presence::kDefault));
}

Status read_json(const json::Value& v, LocomoConversation& out) {
  // The conversation object is only split into keys and values here. The shape of each session is
  // checked later, by turns_under.
  return json::read_struct(
      v, "LocomoConversation", json::field("sample_id", out.sample_id), json::field("qa", out.qa),
      json::field_with("conversation", json::Presence::kRequired, [&out](const json::Value& c) {
        return read_conversation_map(c, out.conversation);
      }));
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // Drops one leading plus sign only: "+7" gives 7, while "++7" fails at the second sign and "+"
  // alone fails as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With
    // value 1844674407370955161, the digit 5 passes and gives exactly the 64-bit maximum, while
    // the digit 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string session_key(std::uint64_t n) {
  return fmt::format("session_{}", n);
}

std::string session_date_key(std::uint64_t n) {
  return fmt::format("session_{}_date_time", n);
}

std::optional<std::string> session_date(const ConversationMap& conversation, std::uint64_t n) {
  auto found = conversation.find(session_date_key(n));
  if (found == conversation.end() || !found->second.is_string()) return std::nullopt;
  return std::string(found->second.as_string());
}

Result<Dataset<LocomoConversation>> read_conversations(std::string text) {
  return read_dataset<LocomoConversation>(std::move(text));
}

std::vector<std::uint64_t> session_numbers(const ConversationMap& conversation) {
  std::vector<std::uint64_t> numbers;
  for (const auto& [key, value] : conversation) {
    if (!key.starts_with(kSessionPrefix)) continue;
    const std::string_view rest = std::string_view(key).substr(kSessionPrefix.size());
    // Passes over date keys, whose remainder, such as "3_date_time", holds a second underscore. A
    // bare "session_" goes on to parse_unsigned, which refuses the empty text.
    if (rest.find('_') != std::string_view::npos) continue;
    if (std::optional<std::uint64_t> n = parse_unsigned(rest)) numbers.push_back(*n);
  }
  // The map is in byte order, where "session_10" comes before "session_2", so the numbers need a
  // numeric sort. Duplicates are kept, unlike in the server's version.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

Result<std::vector<LocomoTurn>> session_turns(const ConversationMap& conversation,
                                              std::uint64_t n) {
  return turns_under<LocomoTurn>(conversation, n);
}

std::string speaker_name(const ConversationMap& conversation, std::string_view key) {
  // The map's transparent comparator lets the string view be looked up without building a
  // std::string.
  auto found = conversation.find(key);
  if (found == conversation.end() || !found->second.is_string()) return {};
  return std::string(found->second.as_string());
}

// Runs two nested splits over each evidence string and gathers the numbers in a set, so repeats
// collapse and the result is ascending. For example, "D1:3; D2:5; D1:9" gives 1 and 2: the part
// after the first number of a reference, the turn, is not looked at.
std::set<std::uint64_t> evidence_sessions(std::span<const std::string> evidence) {
  std::set<std::uint64_t> sessions;
  for (const std::string& item : evidence) {
    std::string_view rest = item;
    while (true) {
      const size_t semicolon = rest.find(';');
      // When no semicolon is left, find returns npos and substr takes the whole remainder, so the
      // last piece needs no separate case.
      const std::string_view reference =
          common::unicode::trim_white_space(rest.substr(0, semicolon));
      if (reference.starts_with('D')) {
        std::string_view parts = reference.substr(1);
        while (true) {
          const size_t colon = parts.find(':');
          const std::string_view part = common::unicode::trim_white_space(parts.substr(0, colon));
          // The first part that is not blank decides the reference, whether it parses or not.
          // "D:4:2" skips the blank part and gives 4, while "Dx:4" stops at "x" and gives nothing.
          if (!part.empty()) {
            if (std::optional<std::uint64_t> n = parse_unsigned(part)) sessions.insert(*n);
            break;
          }
          // Reached only when the part was blank. Without a further colon the reference has run
          // out, as with "D" alone, and this ends the loop.
          if (colon == std::string_view::npos) break;
          parts.remove_prefix(colon + 1);
        }
      }
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  return sessions;
}

std::string_view category_label(std::uint8_t category) {
  switch (category) {
    case 1:
      return "multi-hop";
    case 2:
      return "temporal";
    case 3:
      return "open-domain";
    case 4:
      return "single-hop";
    case 5:
      return "adversarial";
    default:
      return "unknown";
  }
}

// ---- server ---------------------------------------------------------------------------------

namespace server {

Status read_json(const json::Value& v, LocomoTurn& out) {
  return json::read_struct(v, "LocomoTurn", json::field("speaker", out.speaker),
                           json::field("text", out.text),
                           json::field("blip_caption", out.blip_caption, json::Presence::kOptional),
                           json::field("query", out.query, json::Presence::kOptional));
}

Status read_json(const json::Value& v, LocomoConversation& out) {
  // The qa field must be present and be an array, but nothing from it is stored, so question items
  // of any shape are accepted here.
  return json::read_struct(
      v, "LocomoConversation", json::field("sample_id", out.sample_id),
      json::field_with("qa", json::Presence::kRequired,
                       [](const json::Value& qa) {
                         return qa.is_array() ? Status() : json::invalid_type(qa, "a sequence");
                       }),
      json::field_with("conversation", json::Presence::kRequired, [&out](const json::Value& c) {
        return read_conversation_map(c, out.conversation);
      }));
}

Result<Dataset<LocomoConversation>> read_conversations(std::string text) {
  return read_dataset<LocomoConversation>(std::move(text));
}

std::vector<std::uint64_t> session_numbers(const ConversationMap& conversation) {
  std::vector<std::uint64_t> numbers;
  for (const auto& [key, value] : conversation) {
    // Refuses the bare prefix, then cuts the remainder at the next underscore, so "session_3" and
    // "session_3_date_time" both yield 3. A session that has only a date is therefore listed, and
    // session_turns returns no turns for it.
    if (!key.starts_with(kSessionPrefix) || key.size() == kSessionPrefix.size()) continue;
    std::string_view rest = std::string_view(key).substr(kSessionPrefix.size());
    rest = rest.substr(0, rest.find('_'));
    if (std::optional<std::uint64_t> n = parse_unsigned(rest)) numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  // std::unique removes neighbouring repeats only, so it depends on the sort just before. Repeats
  // are usual here, as a session and its date give the same number.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

Result<std::vector<LocomoTurn>> session_turns(const ConversationMap& conversation,
                                              std::uint64_t n) {
  return turns_under<LocomoTurn>(conversation, n);
}

}  // namespace server

// ---- validate -------------------------------------------------------------------------------

namespace validate {

namespace {

// The string under `key` of an object, or none (also when `v` is no object).
std::optional<std::string_view> string_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* found = v.find(key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->as_string();
}

}  // namespace

// Builds plain structures that own their strings, so the result does not depend on the parsed
// value afterwards. Every item of the top array gives one conversation, even an item that is no
// object, so positions in the result match those in the file.
Result<std::vector<Conversation>> walk(const json::Value& root) {
  if (!root.is_array()) return Error("expected array");
  std::vector<Conversation> conversations;
  conversations.reserve(root.size());
  for (const json::Value& item : root.items()) {
    Conversation conversation;
    conversation.sample_id = std::string(string_member(item, "sample_id").value_or("?"));
    // The object test comes first, so find is called on objects only. An item without a usable
    // conversation object keeps an empty session list.
    const json::Value* sessions = item.is_object() ? item.find("conversation") : nullptr;
    if (sessions != nullptr && sessions->is_object()) {
      // Byte order of the keys, a repeated key keeping its last value, as a parsed map holds them.
      std::map<std::string_view, const json::Value*> by_key;
      for (const json::Member& m : sessions->members())
        by_key.insert_or_assign(m.key(), &m.value);
      for (const auto& [key, value] : by_key) {
        // Unlike the typed paths, no number is parsed: "session_x" counts as a session, and so
        // does "session_" itself.
        if (key.size() < kSessionPrefix.size() || !key.starts_with(kSessionPrefix) ||
            key.find("date_time") != std::string_view::npos) {
          continue;
        }
        // Skipping empty arrays is what keeps the turns of a stored session from ever being empty.
        if (!value->is_array() || value->size() == 0) continue;
        Session session;
        session.key = std::string(key);
        if (std::optional<std::string_view> date =
                string_member(*sessions, fmt::format("{}_date_time", key))) {
          session.date = std::string(*date);
        }
        session.turns.reserve(value->size());
        for (const json::Value& turn : value->items()) {
          session.turns.push_back(Turn{std::string(string_member(turn, "speaker").value_or("?")),
                                       std::string(string_member(turn, "text").value_or(""))});
        }
        conversation.sessions.push_back(std::move(session));
      }
    }
    conversations.push_back(std::move(conversation));
  }
  return conversations;
}

}  // namespace validate

// ---- loading a file -----------------------------------------------------------------------------

namespace {

// Loads in two steps, each with its own error context, so that a caller can tell an unreadable
// file from bad JSON. The reader is passed in because each record type has its own
// read_conversations.
template <typename Conversation, typename Read>
Result<Dataset<Conversation>> locomo_load(const std::string& path,
                                          std::optional<std::uint64_t> limit, Read read) {
  Result<std::string> text = bench_support::read_dataset_text(path);
  if (!text.ok()) return std::move(text).error().context(fmt::format("failed to read {}", path));
  Result<Dataset<Conversation>> dataset = read(std::move(text).value());
  if (!dataset.ok()) return std::move(dataset).error().context("failed to parse LoCoMo JSON");
  // The limit applies after the whole text has been parsed, so a bad record beyond it still fails
  // the load. A limit of 0 leaves no conversations, and one at or above the size changes nothing.
  // Being below size(), the limit fits std::size_t when cast.
  if (limit && *limit < dataset->conversations.size()) {
    dataset->conversations.resize(static_cast<std::size_t>(*limit));
  }
  return dataset;
}

}  // namespace

Result<Dataset<LocomoConversation>> load_conversations(const std::string& path,
                                                       std::optional<std::uint64_t> limit) {
  return locomo_load<LocomoConversation>(path, limit, &read_conversations);
}

Result<Dataset<server::LocomoConversation>> server::load_conversations(const std::string& path) {
  return locomo_load<server::LocomoConversation>(path, std::nullopt, &server::read_conversations);
}

}  // namespace kelvarin::evaluation::locomo_dataset
