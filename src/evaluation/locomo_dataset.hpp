// The LoCoMo conversation file (the public long-conversation memory benchmark's locomo10.json) as
// the four LoCoMo programs read it. The file is a JSON array of conversations; a conversation's
// "conversation" object holds its sessions ("session_<n>": an array of turns), their dates
// ("session_<n>_date_time") and the speakers' names; each question item names its evidence turns
// ("D1:3"). Each program reads it with a tolerance of its own:
//
//   bench   the retrieval benchmark and the session A/B benchmark (LocomoConversation below)
//   server  the search server (server::LocomoConversation)
//   validate  the corpus validator, which walks the untyped value and never fails below the top
//           level (validate::walk)
//
// The typed readers refuse the whole file on a missing or repeated field or a value of the wrong
// type, and accept a record written as an array of its values in field order. A conversation's
// sessions are read from its "conversation" object only when asked for, so a bad session fails
// the program that reads it, naming its key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kelvarin::evaluation::locomo_dataset {

// The "conversation" object of a conversation: its values by key, in byte order of the keys; a
// key repeated in the file keeps its last value. The values point into the parsed file
// (Dataset::document).
using ConversationMap = std::map<std::string, common::json::Value, std::less<>>;

// A parsed file: the conversations, in file order, and the parsed text their maps point into.
template <typename Conversation>
struct Dataset {
  common::json::Document document;
  std::vector<Conversation> conversations;
};

// A session number as the file writes it: an optional "+" and then only the digits 0-9, within
// the unsigned 64-bit range.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// "session_{n}" and "session_{n}_date_time", n in plain decimal.
std::string session_key(std::uint64_t n);
std::string session_date_key(std::uint64_t n);

// The text under "session_{n}_date_time"; a value that is not a string counts as missing.
std::optional<std::string> session_date(const ConversationMap& conversation, std::uint64_t n);

// ---- bench and ab ---------------------------------------------------------------------------

struct LocomoTurn {
  std::string speaker;
  std::string dia_id;  // carried; ids are made from the turn's position instead
  std::string text;
};

struct LocomoQa {
  std::string question;
  std::uint8_t category = 0;          // 0 to 255; labels in category_label
  std::vector<std::string> evidence;  // empty when the item has none
};

struct LocomoConversation {
  std::string sample_id;
  std::vector<LocomoQa> qa;
  ConversationMap conversation;
};

// The conversations of the file's text, or the reader's error (with its line and column).
Result<Dataset<LocomoConversation>> read_conversations(std::string text);

// The conversations of the file at `path`, the first `limit` when given; the errors read "failed to
// read {path}" or "failed to parse LoCoMo JSON" with the cause.
Result<Dataset<LocomoConversation>> load_conversations(const std::string& path,
                                                       std::optional<std::uint64_t> limit);

// The session numbers: every key that is "session_" followed by an unsigned decimal (see
// parse_unsigned) with no "_" after the prefix, ascending; "session_12_date_time" names no
// session, and "session_01" names session 1 (whose turns are then read from "session_1"). A
// number named by two keys comes twice.
std::vector<std::uint64_t> session_numbers(const ConversationMap& conversation);

// The turns under session_key(n): none when the key is absent; any value that is not an array of
// turns fails with "failed to parse turns for {key}" and the reader's error as its cause.
Result<std::vector<LocomoTurn>> session_turns(const ConversationMap& conversation, std::uint64_t n);

// A speaker's name under `key` ("speaker_a", "speaker_b"); empty when missing or not a string.
std::string speaker_name(const ConversationMap& conversation, std::string_view key);

// The session numbers that a question's evidence names, the bench rule: each evidence string is
// split at ";", each piece trimmed of white space and kept only when it starts with "D"; the rest
// is split at ":" and the first part that is not blank, trimmed, is the session number. References
// that do not parse are skipped ("d1:3", "D:", "D").
std::set<std::uint64_t> evidence_sessions(std::span<const std::string> evidence);

// "multi-hop", "temporal", "open-domain", "single-hop", "adversarial" for 1 to 5, else "unknown".
std::string_view category_label(std::uint8_t category);

// The category of the adversarial questions, which some aggregates leave out.
inline constexpr std::uint8_t kAdversarialCategory = 5;

// ---- server ---------------------------------------------------------------------------------

namespace server {

struct LocomoTurn {
  std::string speaker;
  std::string text;
  std::optional<std::string> blip_caption;
  std::optional<std::string> query;
};

// "qa" must be an array; its elements are not read.
struct LocomoConversation {
  std::string sample_id;
  ConversationMap conversation;
};

Result<Dataset<LocomoConversation>> read_conversations(std::string text);
// As the bench rule's load_conversations, every conversation.
Result<Dataset<LocomoConversation>> load_conversations(const std::string& path);

// The numbers of the keys that start with "session_" and are longer than it: the text after the
// prefix up to the next "_" (or the end) as an unsigned decimal, so a date key names its session
// too; ascending, without repeats.
std::vector<std::uint64_t> session_numbers(const ConversationMap& conversation);

// As the bench rule's session_turns, for the server's turns.
Result<std::vector<LocomoTurn>> session_turns(const ConversationMap& conversation, std::uint64_t n);

}  // namespace server

// ---- validate -------------------------------------------------------------------------------

namespace validate {

struct Turn {
  std::string speaker;  // "?" when missing or not a string (also for a turn that is no object)
  std::string text;     // empty when missing or not a string
};

struct Session {
  std::string key;                  // the key as written, "session_3"
  std::optional<std::string> date;  // the string under key + "_date_time"
  std::vector<Turn> turns;          // never empty
};

struct Conversation {
  std::string sample_id;  // "?" when missing or not a string
  std::vector<Session> sessions;
};

// The conversations of a parsed file. A session is a key of the "conversation" object that is at
// least eight bytes long, starts with "session_" and does not contain "date_time", in byte order
// of the keys (so "session_10" before "session_2"), whose value is a non-empty array; other keys
// and values are passed over, as is a "conversation" that is missing or not an object. Fails with
// "expected array" only when the top level is not an array.
Result<std::vector<Conversation>> walk(const common::json::Value& root);

}  // namespace validate

}  // namespace kelvarin::evaluation::locomo_dataset
