// The built-in rule vocabulary of first-person statements and question shapes: event frames,
// event nouns, first-person words, acquisition frames, stop words and the cue lists of query
// analysis. It lives in one JSON document compiled into the program, parsed and checked once per
// process on first use and shared read-only afterwards:
//
//   const text::reasoning_rules::ReasoningRules& rules = text::reasoning_rules::reasoning_rules();
//   for (const auto& frame : rules.event_frames) ...   // " will participate in " first
//   rules.count_words.find("three")->second;            // 3
//
// Every word is lower case; callers compare them with lower-cased text. Lists keep the order of
// the document, which decides wherever the first match wins. The document is part of the program,
// so a document that does not parse or check can only come from a faulty build: the first call
// then stops the process with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::text::reasoning_rules {

// One event frame: a verb phrase searched for in a lower-cased sentence.
struct EventFrameRule {
  std::string phrase;                 // with its surrounding blanks (" attended "); never empty
  bool prefer_named_event = false;    // prefer a named event after " at " inside the event phrase
  std::optional<std::string> status;  // a claim status word ("planned", ...) for the claim
  bool operator==(const EventFrameRule&) const = default;
};

struct ReasoningRules {
  // Read by claim extraction.
  std::vector<EventFrameRule> event_frames;
  std::vector<std::string> event_nouns;
  std::vector<std::string> first_person_words;
  std::vector<std::string> acquisition_subject_markers;
  std::vector<std::string> action_prefix_words;
  std::vector<std::string> acquisition_frames;
  std::vector<std::string> acquisition_got_object_prefixes;
  std::vector<std::string> object_stop_words;
  std::vector<std::string> relative_time_numbers;
  // Read by query analysis.
  std::vector<std::string> direct_participation_phrases;
  std::string reported_participation_regex;  // the pattern text, unescaped
  std::vector<std::string> acquisition_query_phrases;
  std::map<std::string, std::uint64_t, std::less<>> count_words;  // "3" and "three" give 3
  std::vector<std::string> temporal_order_markers;
  std::vector<std::string> query_time_units;
  std::vector<std::string> query_count_phrases;
  std::vector<std::string> query_option_connectors;
  std::vector<std::string> query_option_prefixes;
  std::vector<std::string> query_option_phrases;
  std::string query_temporal_diff_marker;
  std::vector<std::string> query_temporal_filter_markers;
  std::string query_both_marker;
  std::string query_event_marker;
  std::vector<std::string> query_both_verbs;
  std::vector<std::string> query_aggregate_phrases;
  bool operator==(const ReasoningRules&) const = default;
};

// The one rule set of the process. The first call parses and checks the built-in document (other
// threads calling meanwhile wait for it); a failure prints its reason to standard error and
// aborts. The record is never changed or freed.
const ReasoningRules& reasoning_rules();

// ---- for tests --------------------------------------------------------------------------------

// The built-in document.
std::string_view builtin_document();

// How the first call reads a rule document: one JSON object with all 25 keys (a repeated key
// refused, unknown keys skipped; inside an event frame `phrase` and `prefer_named_event`
// required and `status` optional), then the checks that every frame phrase is non-empty and every
// frame status a claim status word. The error is the line the first call prints before it aborts:
// "bundled reasoning_rules.json must be valid: {reader's message}", or "assertion failed: ..."
// naming the check.
Result<ReasoningRules> load_reasoning_rules(std::string_view document);

// How many times the built-in document has been parsed in this process: 0 before the first call,
// 1 after it.
std::size_t builtin_parse_count();

}  // namespace kelvarin::text::reasoning_rules
