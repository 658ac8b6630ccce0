/*
 * Turns a JSON text compiled into the binary into one ReasoningRules record. load_reasoning_rules
 * parses a document, lets read_rules fill the record key by key, with read_frame and
 * read_count_words for the two nested shapes, and then checks the event frames. It hands failures
 * back as an Error, so it can be tried on other documents. reasoning_rules runs it on kDocument
 * inside a static initializer, where a failure ends the process instead. The parse counter is the
 * only state that changes outside that initializer's record.
 */
#include "text/reasoning_rules.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/json.hpp"
#include "records/document.hpp"

namespace kelvarin::text::reasoning_rules {

namespace {

namespace json = common::json;
using json::Presence;

// The rule document, kept as written in JSON (backslashes of the pattern doubled).
constexpr std::string_view kDocument = R"json({
  "event_frames": [
    {"phrase": " will participate in ", "prefer_named_event": false, "status": "planned"},
    {"phrase": " participated in ", "prefer_named_event": false},
    {"phrase": " participate in ", "prefer_named_event": false},
    {"phrase": " participates in ", "prefer_named_event": false},
    {"phrase": " took part in ", "prefer_named_event": false},
    {"phrase": " attended ", "prefer_named_event": false},
    {"phrase": " went to ", "prefer_named_event": false},
    {"phrase": " joined ", "prefer_named_event": false},
    {"phrase": " was at ", "prefer_named_event": false},
    {"phrase": " completed ", "prefer_named_event": true},
    {"phrase": " complete ", "prefer_named_event": true},
    {"phrase": " finished ", "prefer_named_event": true},
    {"phrase": " finish ", "prefer_named_event": true},
    {"phrase": " ran in ", "prefer_named_event": false},
    {"phrase": " played in ", "prefer_named_event": false},
    {"phrase": " competed in ", "prefer_named_event": false}
  ],
  "event_nouns": ["wedding", "funeral", "graduation", "ceremony", "party", "reception",
      "conference", "competition", "tournament", "race", "marathon", "triathlon", "run", "concert",
      "performance", "reunion", "celebration", "event"],
  "first_person_words": ["i", "we", "i've", "i’d"],
  "acquisition_subject_markers": ["i"],
  "action_prefix_words": ["i", "have", "had", "will", "just", "recently", "finally", "successfully",
      "proudly", "also", "then", "even", "once", "personally"],
  "acquisition_frames": [" bought ", " purchased ", " acquired ", " got "],
  "acquisition_got_object_prefixes": ["a ", "an ", "the ", "my ", "some ", "this ", "that ",
      "new "],
  "object_stop_words": ["today", "yesterday", "tonight", "this", "last", "next"],
  "relative_time_numbers": ["a", "an", "few", "several", "couple", "one", "two", "three", "four",
      "five", "six", "seven", "eight", "nine", "ten"],
  "direct_participation_phrases": ["i participated in", "we participated in", "i took part in",
      "we took part in", "i attended", "we attended", "i competed in", "we competed in", "i joined",
      "we joined", "my participation", "our participation"],
  "reported_participation_regex": "\\b(?:i|we)\\s+(?:mentioned|said|described|reported|recalled)\\s+(?:(?:that\\s+)?(?:i|we)\\s+)?(?:participat\\w*\\s+in|attend\\w*|compet\\w*\\s+in|join\\w*|tak(?:e|ing|en)\\s+part\\s+in)\\b",
  "acquisition_query_phrases": ["did i buy", "did i purchase", "what did i buy",
      "what did i purchase", "i bought", "i purchased", "i acquired"],
  "count_words": {"two": 2, "2": 2, "three": 3, "3": 3, "four": 4, "4": 4, "five": 5, "5": 5},
  "temporal_order_markers": ["consecutive", "earliest", "latest", "first", "before", "after",
      "order", "ordered", "sequence", "most recent", "oldest", "newest", "which happened first",
      "from earliest to latest"],
  "query_time_units": ["day", "days", "week", "weeks", "month", "months", "year", "years", "hour",
      "hours"],
  "query_count_phrases": ["how many", "how much", "how long"],
  "query_option_connectors": [" or "],
  "query_option_prefixes": ["which "],
  "query_option_phrases": ["which one", "should i choose"],
  "query_temporal_diff_marker": "between",
  "query_temporal_filter_markers": [" before ", " after "],
  "query_both_marker": "both ",
  "query_event_marker": "event",
  "query_both_verbs": ["visit", "visited", "like", "use", "used", "have", "has", "share", "shared",
      "attend", "attended"],
  "query_aggregate_phrases": ["in total", "combined", "altogether"]
}
)json";

// Atomic because builtin_parse_count may be called on one thread while another is inside the first
// reasoning_rules call. Relaxed order is enough: no other data is published through this number,
// and the record itself is published by the initialization of its static.
std::atomic<std::size_t> g_builtin_parses{0};

// Records come as objects only: the array form of the system's other records is no form of a
// rule document.
Status read_frame(const json::Value& v, EventFrameRule& out) {
  if (!v.is_object()) return json::invalid_type(v, "struct EventFrameRule");
  // The status word is stored here unchecked. load_reasoning_rules tests it once the whole record
  // is read, when the frame's position is known and can go into the message.
  return json::read_struct(v, "EventFrameRule", json::field("phrase", out.phrase),
                           json::field("prefer_named_event", out.prefer_named_event),
                           json::field("status", out.status, Presence::kOptional));
}

// A map of words to counts; a word given twice keeps its last count, as in the other maps read.
Status read_count_words(const json::Value& v,
                        std::map<std::string, std::uint64_t, std::less<>>& out) {
  if (!v.is_object()) return json::invalid_type(v, "a map");
  // Entries already in the map are dropped, so the result holds this object's words and nothing
  // else.
  out.clear();
  for (const json::Member& member : v.members()) {
    std::uint64_t count = 0;
    // A count that can't be read as an unsigned integer ends the loop and leaves the earlier
    // entries in `out`. load_reasoning_rules then returns the error and discards the record, so
    // the half-filled map goes no further.
    KELVARIN_TRY_STATUS(json::read(member.value, count));
    // insert_or_assign overwrites, where emplace would keep the first count: the members "two": 2
    // and then "two": 5 leave 5.
    out.insert_or_assign(std::string(member.key()), count);
  }
  return {};
}

// Ties each JSON key to the field of the same name. A new field needs a line here and a key in
// kDocument; a required key listed here but absent there makes the first reasoning_rules call
// abort. The event frames and the count words go through field_with because their elements need
// the readers above.
Status read_rules(const json::Value& v, ReasoningRules& r) {
  if (!v.is_object()) return json::invalid_type(v, "struct ReasoningRules");
  return json::read_struct(
      v, "ReasoningRules",
      json::field_with(
          "event_frames", Presence::kRequired,
          [&r](const json::Value& e) { return json::read_list(e, r.event_frames, read_frame); }),
      json::field("event_nouns", r.event_nouns),
      json::field("first_person_words", r.first_person_words),
      json::field("acquisition_subject_markers", r.acquisition_subject_markers),
      json::field("action_prefix_words", r.action_prefix_words),
      json::field("acquisition_frames", r.acquisition_frames),
      json::field("acquisition_got_object_prefixes", r.acquisition_got_object_prefixes),
      json::field("object_stop_words", r.object_stop_words),
      json::field("relative_time_numbers", r.relative_time_numbers),
      json::field("direct_participation_phrases", r.direct_participation_phrases),
      json::field("reported_participation_regex", r.reported_participation_regex),
      json::field("acquisition_query_phrases", r.acquisition_query_phrases),
      json::field_with("count_words", Presence::kRequired,
                       [&r](const json::Value& e) { return read_count_words(e, r.count_words); }),
      json::field("temporal_order_markers", r.temporal_order_markers),
      json::field("query_time_units", r.query_time_units),
      json::field("query_count_phrases", r.query_count_phrases),
      json::field("query_option_connectors", r.query_option_connectors),
      json::field("query_option_prefixes", r.query_option_prefixes),
      json::field("query_option_phrases", r.query_option_phrases),
      json::field("query_temporal_diff_marker", r.query_temporal_diff_marker),
      json::field("query_temporal_filter_markers", r.query_temporal_filter_markers),
      json::field("query_both_marker", r.query_both_marker),
      json::field("query_event_marker", r.query_event_marker),
      json::field("query_both_verbs", r.query_both_verbs),
      json::field("query_aggregate_phrases", r.query_aggregate_phrases));
}

// Compares with the names claim_status_name gives, so the spellings aren't kept a second time
// here. The enumerators are listed by hand: one added to ClaimStatus is refused as a frame status
// until it joins this list. The comparison is exact, letter case included.
bool is_claim_status_word(std::string_view word) {
  using records::ClaimStatus;
  for (const ClaimStatus status : {ClaimStatus::kPlanned, ClaimStatus::kOngoing,
                                   ClaimStatus::kCompleted, ClaimStatus::kNegated}) {
    if (records::claim_status_name(status) == word) return true;
  }
  return false;
}

}  // namespace

// Works in two stages, reading and then checking, and stops at the first failure. The record is a
// local, so a caller gets either a fully checked one or an error.
Result<ReasoningRules> load_reasoning_rules(std::string_view document) {
  ReasoningRules rules;
  // The lambda gives the macro a function of its own to return from. Without it a parse error
  // would leave load_reasoning_rules directly and miss the prefix added below. The parsed Document
  // is destroyed when the lambda ends; the record can outlive it because its text fields are
  // owning strings.
  Status read = [&]() -> Status {
    KELVARIN_ASSIGN_OR_RETURN(json::Document doc, json::Document::parse(document));
    return read_rules(doc.root(), rules);
  }();
  if (!read.ok()) {
    return Error(ErrorCode::kInternal, fmt::format("bundled reasoning_rules.json must be valid: {}",
                                                   read.error().message()));
  }
  // Frames are checked in document order, so the earliest bad one is reported. Messages count from
  // 1: an empty phrase at i = 2 is reported as frame 3.
  for (std::size_t i = 0; i < rules.event_frames.size(); ++i) {
    const EventFrameRule& frame = rules.event_frames[i];
    // A substring search finds an empty phrase at offset 0 of any sentence, so such a frame would
    // match everything.
    if (frame.phrase.empty()) {
      return Error(
          ErrorCode::kInternal,
          fmt::format("assertion failed: every event frame phrase is non-empty (frame {} is empty)",
                      i + 1));
    }
    // An absent status passes, and the && keeps it from being dereferenced.
    if (frame.status && !is_claim_status_word(*frame.status)) {
      return Error(ErrorCode::kInternal,
                   fmt::format("assertion failed: every event frame status is a claim status word "
                               "(frame {} has \"{}\")",
                               i + 1, *frame.status));
    }
  }
  return rules;
}

// The language runs the initializer of a function-local static once, even when several threads
// arrive together, so no lock or flag is needed here. The code inside the initializer must not
// call reasoning_rules again, since re-entering a static that is still being initialized is
// undefined.
const ReasoningRules& reasoning_rules() {
  static const ReasoningRules rules = [] {
    // Counted before the load, so the number tells of parses begun: another thread can read 1
    // while the first call is still parsing.
    g_builtin_parses.fetch_add(1, std::memory_order_relaxed);
    Result<ReasoningRules> loaded = load_reasoning_rules(kDocument);
    if (!loaded.ok()) {
      // The message goes in as an argument to "%s", so a percent sign in it is printed and not
      // taken as a conversion.
      std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
      std::abort();
    }
    return std::move(loaded).value();
  }();
  return rules;
}

// The view points at a constant with static storage, so it stays valid for the whole run. Asking
// for it parses nothing and leaves the counter alone.
std::string_view builtin_document() {
  return kDocument;
}

// Direct calls of load_reasoning_rules aren't counted, even when given the built-in text, because
// the increment sits in reasoning_rules.
std::size_t builtin_parse_count() {
  return g_builtin_parses.load(std::memory_order_relaxed);
}

}  // namespace kelvarin::text::reasoning_rules
