// The linguistic judge as seen by the rest of the system: the process-wide switch, the client of
// the judge program and the analyses that document tagging, the full-text channel, the index
// build and fact questions call. The judge is an optional external program ("tovrin" or
// "quiset") that reads short texts and answers with scopes, entities, activities, locations and
// grounded evidence signals. With the switch off (the default) every analysis returns its empty
// result at once and nothing is started. Every failure of the judge (program missing, start
// failure, time-out, unreadable reply) yields the empty result, never an error.
//
// The analyses run behind a replaceable implementation (`JudgeAnalyses`); the built-in one asks
// the judge program through `TovrinDaemon::global`, and tests may put a fake in its place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvarin::common::daemon {
class JsonLinesDaemon;
}  // namespace kelvarin::common::daemon

namespace kelvarin::text::quiset_query {

// The judge switch, off at start. Programs that enable the judge set it at start-up, before any
// worker thread runs; everyone else only reads it.
extern std::atomic<bool> TOVRIN_ENABLED;  // NOLINT: the system's own name for the switch

// The scope reading of one judged text.
struct ScopeVerdict {
  std::string id;  // as the judge returned it, normally "s:" and the text's index
  std::string activity_phrase;
  std::vector<std::string> temporal_words;
  std::string where_phrase;
  bool habitual = false;
};

// One entity of a kind reading.
struct KindHit {
  std::string text;
  std::string kind;  // the judge's label; "thing" when the judge gave none
  std::vector<std::string> closed_sets;
};

// The kind reading of one judged text.
struct KindVerdict {
  std::string id;             // as the judge returned it, normally "k:" and the text's index
  std::vector<KindHit> hits;  // in the judge's order
};

// The tags of one query text: location tags, then activity tags.
using QueryTags = std::pair<std::vector<std::string>, std::vector<std::string>>;

// One grounded relation the judge found in a text, passed on exactly as the judge gave it: nothing
// here checks that the offsets fit the text or what `kind` and `polarity` say.
struct GroundedEvidenceSignal {
  std::uint8_t schema_version = 0;
  std::string kind;       // "relation" for the relations the index takes
  std::string predicate;  // "participated_in", ...
  std::string subject;
  std::string object;
  std::optional<std::string> status;  // a claim status word, when the judge gave a string
  std::optional<std::string> event_time;
  std::string evidence_text;  // the judged text's bytes start_byte..end_byte, by the judge's word
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::string polarity;  // "positive" or "negative"
  float confidence = 0.0f;

  bool operator==(const GroundedEvidenceSignal&) const = default;
};

// ---- the judge's reading of one text ------------------------------------------------------------

// What activity a text talks about, its time words, whether it is habitual and where it happens.
struct FusedScope {
  std::string activity_phrase;
  std::vector<std::string> temporal_words;
  bool habitual = false;
  std::string where_phrase;

  bool operator==(const FusedScope&) const = default;
};

// An entity named in a text.
struct QueryEntity {
  std::string text;
  std::string kind = "thing";  // the judge's label, "thing" when it gave none
  std::vector<std::string> closed_sets;

  bool operator==(const QueryEntity&) const = default;
};

// An activity word of a text with its category and related words.
struct FusedActivity {
  std::string category;
  std::vector<std::string> siblings;
  std::string hypernym;
  bool is_activity = false;

  bool operator==(const FusedActivity&) const = default;
};

// The judge's reading of one text, found again by the id its request gave.
struct FusedTextResult {
  std::string id;
  std::optional<FusedScope> scope;
  std::vector<QueryEntity> entities;
  std::vector<FusedActivity> activity;
  std::vector<std::string> location;
  std::vector<GroundedEvidenceSignal> evidence_signals;

  bool operator==(const FusedTextResult&) const = default;
};

// Entities of a question, and its scope verdict (at most one, id "s:0").
using QuerySemantics = std::pair<std::vector<QueryEntity>, std::vector<ScopeVerdict>>;

// ---- the client ---------------------------------------------------------------------------------

// One text of a request: the caller's id for it, the text, and whether its scope is wanted.
struct JudgeRequestItem {
  std::string id;
  std::string_view text;
  bool with_scope = false;
};

// The judge program: the file named by QUISET_BIN when that is valid text naming a regular file
// (a relative name is made absolute here; whether it may be executed is not checked), else the
// first "tovrin" or "quiset" in the directories of PATH ("tovrin" first in each directory).
// Empty and relative PATH entries are skipped: they mean the current directory, usually a
// workspace, whose files must never be run. Nothing when neither leads to a program.
std::optional<std::filesystem::path> tovrin_bin();

// The handle of the judge's helper process ("tovrin", started as "<program> --serve" on the first
// request and after any failure). Copies share the helper and the retry gate.
class TovrinDaemon {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr Duration kRequestTimeout = std::chrono::seconds(30);
  static constexpr Duration kRetryDelay = std::chrono::seconds(30);

  // A handle for `program` (possibly empty: then every start fails). Nothing is started. Each
  // request may take `request_timeout` from the call, waiting for other callers included;
  // `judge_texts` asks nothing for `retry_delay` after a helper that failed.
  static TovrinDaemon new_(const std::filesystem::path& program,
                           Duration request_timeout = kRequestTimeout,
                           Duration retry_delay = kRetryDelay);
  // The process-wide handle, made on first use for the program that `tovrin_bin` finds then
  // (the program is never searched for again) and kept for the life of the process.
  static const TovrinDaemon& global();

  // One request with every item (the scope flag per item, activities and locations always);
  // the readings in reply order, or nothing on any failure. Every call tries the helper.
  std::optional<std::vector<FusedTextResult>> judge_texts_bulk(
      std::span<const JudgeRequestItem> items) const;
  // As judge_texts_bulk without locations, for one question: nothing at once when the switch is
  // off or a failed helper was stopped less than the retry delay ago. A time-out while another
  // caller held the helper leaves the gate as it was.
  std::optional<std::vector<FusedTextResult>> judge_texts(
      std::span<const JudgeRequestItem> items) const;

  // The helper itself, to start it ahead of the first request (prewarm) or stop it.
  const ::kelvarin::common::daemon::JsonLinesDaemon& helper() const { return *daemon_; }

 private:
  struct RetryGate;
  TovrinDaemon() = default;

  std::shared_ptr<const ::kelvarin::common::daemon::JsonLinesDaemon> daemon_;
  std::shared_ptr<RetryGate> retry_after_;
  Duration request_timeout_ = kRequestTimeout;
  Duration retry_delay_ = kRetryDelay;
};

// The readings of a parsed reply: its "text_results" array, one result per element, read
// leniently (missing or mistyped fields take their defaults, entities without a text and
// evidence signals that break a rule are dropped, unknown keys are ignored). Nothing when the
// reply is not an object or has no "text_results" array.
std::optional<std::vector<FusedTextResult>> parse_text_results(const nlohmann::json& reply);

// The two halves of an exchange, as the client does them: the request line (compact JSON, keys
// "id", "text", "with_activity", "with_location" when asked for, "with_scope"), and a reply line
// read as one JSON value (white space around it allowed) with parse_text_results' rules; every
// line gives what nlohmann's reading and parse_text_results would give.
std::string judge_request_line(std::span<const JudgeRequestItem> items, bool with_location);
std::optional<std::vector<FusedTextResult>> parse_reply_line(std::string_view line);

// ---- the analyses -------------------------------------------------------------------------------

// The analyses behind the public functions below. They are only called with a non-empty batch
// and the switch on; implementations must be safe to call from several threads at once.
class JudgeAnalyses {
 public:
  virtual ~JudgeAnalyses() = default;
  // Text i carries the id "s:<i>"; one verdict per answered text that has a scope, reply order.
  virtual std::vector<ScopeVerdict> scope_verdicts(std::span<const std::string_view> texts) = 0;
  // Text i carries the id "k:<i>"; one verdict per answered text, reply order.
  virtual std::vector<KindVerdict> kind_verdicts(std::span<const std::string_view> texts) = 0;
  // One list per text (id "a:<i>"): lower-cased category words, sorted, without duplicates.
  virtual std::vector<std::vector<std::string>> activity_categories(
      std::span<const std::string_view> texts) = 0;
  // One list per text (id "l:<i>"): lower-cased location words with blanks and "-" removed.
  virtual std::vector<std::vector<std::string>> location_categories(
      std::span<const std::string_view> texts) = 0;
  // One pair per text (id "q:<i>"): location tags and activity tags. A judge that cannot read
  // query tags gives every text two empty lists.
  virtual std::vector<QueryTags> query_tags(std::span<const std::string_view> texts) {
    return std::vector<QueryTags>(texts.size());
  }
  // One signal list per text, text i carrying the id "evidence:<i>" (numbered over the whole
  // batch, asked in requests of at most 32 texts); a failed request gives its texts empty lists.
  // A judge that cannot read evidence gives every text an empty list.
  virtual std::vector<std::vector<GroundedEvidenceSignal>> evidence_signals(
      std::span<const std::string_view> texts) {
    return std::vector<std::vector<GroundedEvidenceSignal>>(texts.size());
  }
  // Entities and scope verdict of one question (see analyze_query_semantics). A judge that
  // cannot read questions gives two empty lists.
  virtual QuerySemantics query_semantics(std::string_view question) { return {}; }
};

// Puts `analyses` behind the public functions and returns the one it replaces; null restores the
// built-in implementation, the client of the judge program.
std::shared_ptr<JudgeAnalyses> set_judge_analyses(std::shared_ptr<JudgeAnalyses> analyses);

// Empty when the batch is empty, the switch is off or the judge gives nothing.
std::vector<ScopeVerdict> analyze_scope_verdicts(std::span<const std::string_view> texts);
std::vector<KindVerdict> analyze_kind_verdicts(std::span<const std::string_view> texts);

// Always one entry per text, in input order; every entry is empty when the switch is off or the
// judge gives nothing.
std::vector<std::vector<std::string>> analyze_activity_categories(
    std::span<const std::string_view> texts);
std::vector<std::vector<std::string>> analyze_location_categories(
    std::span<const std::string_view> texts);
std::vector<QueryTags> analyze_query_tags(std::span<const std::string_view> texts);
std::vector<std::vector<GroundedEvidenceSignal>> analyze_evidence_signals_bulk(
    std::span<const std::string_view> texts);

// The question's entities in the judge's order, led by the temporal question word when there is
// one and without repeated texts (the first stays), and its scope verdict (id "s:0") when the
// judge gave a scope. Two empty lists when the switch is off or the judge gives nothing.
QuerySemantics analyze_query_semantics(std::string_view question);

// The first temporal question word or phrase of the lower-cased question ("when", "what time",
// "how long", "what date", "which date", "what day", "which day", as whole words) as an entity of
// kind "time"; nothing when there is none.
std::optional<QueryEntity> temporal_question_entity(std::string_view question);

}  // namespace kelvarin::text::quiset_query
