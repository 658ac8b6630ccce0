// In an executable of its own, so that the threads of the first test make the process's first call.
#include "text/reasoning_rules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvarin::text::reasoning_rules {
namespace {

using Words = std::vector<std::string>;

// Covers the lazy first use of the shared record. It has to stay the first test that calls
// reasoning_rules(), because after any earlier call the threads would find the record already
// built.
TEST(ReasoningRulesTest, ConcurrentFirstCallsShareOneParse) {
  // Read before the threads start, since afterwards nothing could show whether they really made
  // the first call.
  const std::size_t before = builtin_parse_count();
  constexpr int kThreads = 8;
  // Sized up front with one slot per thread. Each thread writes only its own element and the
  // vector never grows, so the writes need no lock.
  std::vector<const ReasoningRules*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&seen, i] { seen[i] = &reasoning_rules(); });
  // The joins make the threads' writes visible here; the slots and the counter may be read only
  // after them.
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(before, 0u) << "another call came first; the threads did not race for the parse";
  // Eight calls and one parse: the threads that lose the race must wait for the winner's record
  // instead of building their own.
  EXPECT_EQ(builtin_parse_count(), 1u);
  // Compares addresses, not contents. Equal copies would fail, because callers may hold on to the
  // reference.
  for (const ReasoningRules* rules : seen)
    EXPECT_EQ(rules, seen[0]);
  EXPECT_EQ(&reasoning_rules(), seen[0]);
  EXPECT_EQ(builtin_parse_count(), 1u);
}

// Repeats the built-in values in full, so an edit to the built-in document must be made here too.
TEST(ReasoningRulesTest, HoldsTheBuiltInValues) {
  const ReasoningRules& r = reasoning_rules();

  // Order is part of the comparison. " will participate in " contains " participate in " and
  // stands before it, and it is the one frame with a status. The flag is true just for the forms
  // of complete and finish. The spaces around each phrase belong to the value.
  const std::vector<EventFrameRule> frames = {
      {" will participate in ", false, "planned"},
      {" participated in ", false, std::nullopt},
      {" participate in ", false, std::nullopt},
      {" participates in ", false, std::nullopt},
      {" took part in ", false, std::nullopt},
      {" attended ", false, std::nullopt},
      {" went to ", false, std::nullopt},
      {" joined ", false, std::nullopt},
      {" was at ", false, std::nullopt},
      {" completed ", true, std::nullopt},
      {" complete ", true, std::nullopt},
      {" finished ", true, std::nullopt},
      {" finish ", true, std::nullopt},
      {" ran in ", false, std::nullopt},
      {" played in ", false, std::nullopt},
      {" competed in ", false, std::nullopt},
  };
  EXPECT_EQ(r.event_frames, frames);

  struct ListCase {
    const char* field;
    // Refers into the shared record, which outlives the table, so the lists are not copied.
    const Words& actual;
    Words expected;
  };
  // Leading and trailing spaces are part of the phrases, as in " got " or "a ". The word with
  // U+2019 is split into two literals because a hex escape takes in as many hex digits as follow,
  // and the letter d is one of them.
  const ListCase lists[] = {
      {"event_nouns",
       r.event_nouns,
       {"wedding", "funeral", "graduation", "ceremony", "party", "reception", "conference",
        "competition", "tournament", "race", "marathon", "triathlon", "run", "concert",
        "performance", "reunion", "celebration", "event"}},
      // The last word carries U+2019, not the ASCII apostrophe.
      {"first_person_words",
       r.first_person_words,
       {"i", "we", "i've",
        "i\xE2\x80\x99"
        "d"}},
      {"acquisition_subject_markers", r.acquisition_subject_markers, {"i"}},
      {"action_prefix_words",
       r.action_prefix_words,
       {"i", "have", "had", "will", "just", "recently", "finally", "successfully", "proudly",
        "also", "then", "even", "once", "personally"}},
      {"acquisition_frames",
       r.acquisition_frames,
       {" bought ", " purchased ", " acquired ", " got "}},
      {"acquisition_got_object_prefixes",
       r.acquisition_got_object_prefixes,
       {"a ", "an ", "the ", "my ", "some ", "this ", "that ", "new "}},
      {"object_stop_words",
       r.object_stop_words,
       {"today", "yesterday", "tonight", "this", "last", "next"}},
      {"relative_time_numbers",
       r.relative_time_numbers,
       {"a", "an", "few", "several", "couple", "one", "two", "three", "four", "five", "six",
        "seven", "eight", "nine", "ten"}},
      {"direct_participation_phrases",
       r.direct_participation_phrases,
       {"i participated in", "we participated in", "i took part in", "we took part in",
        "i attended", "we attended", "i competed in", "we competed in", "i joined", "we joined",
        "my participation", "our participation"}},
      {"acquisition_query_phrases",
       r.acquisition_query_phrases,
       {"did i buy", "did i purchase", "what did i buy", "what did i purchase", "i bought",
        "i purchased", "i acquired"}},
      {"temporal_order_markers",
       r.temporal_order_markers,
       {"consecutive", "earliest", "latest", "first", "before", "after", "order", "ordered",
        "sequence", "most recent", "oldest", "newest", "which happened first",
        "from earliest to latest"}},
      {"query_time_units",
       r.query_time_units,
       {"day", "days", "week", "weeks", "month", "months", "year", "years", "hour", "hours"}},
      {"query_count_phrases", r.query_count_phrases, {"how many", "how much", "how long"}},
      {"query_option_connectors", r.query_option_connectors, {" or "}},
      {"query_option_prefixes", r.query_option_prefixes, {"which "}},
      {"query_option_phrases", r.query_option_phrases, {"which one", "should i choose"}},
      {"query_temporal_filter_markers", r.query_temporal_filter_markers, {" before ", " after "}},
      {"query_both_verbs",
       r.query_both_verbs,
       {"visit", "visited", "like", "use", "used", "have", "has", "share", "shared", "attend",
        "attended"}},
      {"query_aggregate_phrases",
       r.query_aggregate_phrases,
       {"in total", "combined", "altogether"}},
  };
  for (const ListCase& c : lists)
    EXPECT_EQ(c.actual, c.expected) << c.field;

  // The pieces join into one pattern. It matches "i mentioned that i participated in" through the
  // optional middle group and "we recalled joining" without it. "that" is accepted only when "i"
  // or "we" follows, so "i said that attended" does not match.
  EXPECT_EQ(r.reported_participation_regex,
            R"(\b(?:i|we)\s+(?:mentioned|said|described|reported|recalled)\s+)"
            R"((?:(?:that\s+)?(?:i|we)\s+)?(?:participat\w*\s+in|attend\w*|compet\w*\s+in|)"
            R"(join\w*|tak(?:e|ing|en)\s+part\s+in)\b)");
  EXPECT_EQ(r.query_temporal_diff_marker, "between");
  // The trailing space is part of this marker; the markers checked before and after it have none.
  EXPECT_EQ(r.query_both_marker, "both ");
  EXPECT_EQ(r.query_event_marker, "event");

  // Copied into an ordered map so that the check does not depend on the order in which the record
  // stores its words.
  const std::map<std::string, std::uint64_t> count_words(r.count_words.begin(),
                                                         r.count_words.end());
  // Words and digits lead to the same number, so "three" and "3" both give 3.
  EXPECT_EQ(count_words, (std::map<std::string, std::uint64_t>{{"two", 2},
                                                               {"2", 2},
                                                               {"three", 3},
                                                               {"3", 3},
                                                               {"four", 4},
                                                               {"4", 4},
                                                               {"five", 5},
                                                               {"5", 5}}));
  // The range runs from two to five. "one" and "six" do appear in relative_time_numbers, so the
  // two tables must not be merged.
  EXPECT_FALSE(r.count_words.contains("one"));
  EXPECT_FALSE(r.count_words.contains("six"));

  // The ASCII apostrophe form is no first-person word.
  EXPECT_EQ(std::count(r.first_person_words.begin(), r.first_person_words.end(), "i'd"), 0);
}

// Loads the same text a second time and compares by value, since this record is a separate object
// from the shared one.
TEST(ReasoningRulesTest, LoadingTheBuiltInDocumentGivesTheSharedRecord) {
  const Result<ReasoningRules> loaded = load_reasoning_rules(builtin_document());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, reasoning_rules());
}

// A valid document with one value per key, in field order; `replace` swaps the text of one member
// ("" drops it), `extra` is appended inside the object, `after` after it.
std::string document(const std::vector<std::pair<std::string, std::string>>& replace = {},
                     const std::string& extra = "", const std::string& after = "\n") {
  std::vector<std::pair<std::string, std::string>> members = {
      {"event_frames", R"("event_frames": [{"phrase": " went to ", "prefer_named_event": false}])"},
      {"event_nouns", R"("event_nouns": ["party"])"},
      {"first_person_words", R"("first_person_words": ["i"])"},
      {"acquisition_subject_markers", R"("acquisition_subject_markers": ["i"])"},
      {"action_prefix_words", R"("action_prefix_words": [])"},
      {"acquisition_frames", R"("acquisition_frames": [" got "])"},
      {"acquisition_got_object_prefixes", R"("acquisition_got_object_prefixes": ["a "])"},
      {"object_stop_words", R"("object_stop_words": [])"},
      {"relative_time_numbers", R"("relative_time_numbers": [])"},
      {"direct_participation_phrases", R"("direct_participation_phrases": [])"},
      {"reported_participation_regex", R"("reported_participation_regex": "\\bx\\b")"},
      {"acquisition_query_phrases", R"("acquisition_query_phrases": [])"},
      {"count_words", R"("count_words": {"two": 2})"},
      {"temporal_order_markers", R"("temporal_order_markers": [])"},
      {"query_time_units", R"("query_time_units": [])"},
      {"query_count_phrases", R"("query_count_phrases": [])"},
      {"query_option_connectors", R"("query_option_connectors": [])"},
      {"query_option_prefixes", R"("query_option_prefixes": [])"},
      {"query_option_phrases", R"("query_option_phrases": [])"},
      {"query_temporal_diff_marker", R"("query_temporal_diff_marker": "between")"},
      {"query_temporal_filter_markers", R"("query_temporal_filter_markers": [])"},
      {"query_both_marker", R"("query_both_marker": "both ")"},
      {"query_event_marker", R"("query_event_marker": "event")"},
      {"query_both_verbs", R"("query_both_verbs": [])"},
      {"query_aggregate_phrases", R"("query_aggregate_phrases": [])"},
  };
  for (const auto& [key, text] : replace) {
    for (auto& member : members) {
      // The new text is the whole member, key included, not just its value. A replacement whose
      // key is not in the list has no effect.
      if (member.first == key) member.second = text;
    }
  }
  std::string out = "{";
  for (const auto& [key, text] : members) {
    // A dropped member leaves no blank line, so everything after it moves up by one.
    if (text.empty()) continue;
    out += "\n  " + text + ",";
  }
  out += extra.empty() ? "" : "\n  " + extra + ",";
  // Each member, and the extra text if there is any, was written with a comma after it; this takes
  // off the last one, which JSON does not allow.
  out.pop_back();
  out += "\n}" + after;
  return out;
}

// The member "event_frames" with the given frames.
std::pair<std::string, std::string> frames(const std::string& items) {
  // Takes the raw text between the brackets, so a caller can pass several frames separated by
  // commas. The pair has the form that document() expects in its replace list.
  return {"event_frames", R"("event_frames": [)" + items + "]"};
}

// Shows how much freedom a document has: lists may be empty, unknown keys may hold any nested
// value, and white space may follow the closing brace.
TEST(ReasoningRulesTest, LoadsDocumentsThatKeepTheRules) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"minimal", document()},
      {"unknown keys skipped, also inside a frame",
       document({frames(R"({"phrase": " at ", "note": [1, {}], "prefer_named_event": true})")},
                R"("comment": {"nested": [true, null]})")},
      {"frame statuses",
       document({frames(R"({"phrase": " a ", "prefer_named_event": false, "status": "negated"}, )"
                        R"({"phrase": " b ", "prefer_named_event": false, "status": null})")})},
      {"white space after the object", document({}, "", " \t\r\n")},
  };
  for (const Case& c : cases) {
    const Result<ReasoningRules> loaded = load_reasoning_rules(c.text);
    EXPECT_TRUE(loaded.ok()) << c.name << ": " << (loaded.ok() ? "" : loaded.error().message());
  }
  // Picks the case by position, so "frame statuses" must remain the third entry of the table.
  const Result<ReasoningRules> statuses = load_reasoning_rules(cases[2].text);
  ASSERT_TRUE(statuses.ok());
  EXPECT_EQ(statuses->event_frames[0].status, "negated");
  // A null status reads the same as a missing one.
  EXPECT_EQ(statuses->event_frames[1].status, std::nullopt);
  // The document spells the pattern with doubled backslashes, as JSON requires; the loaded value
  // has single ones.
  EXPECT_EQ(statuses->reported_participation_regex, R"(\bx\b)");
}

// Compares whole messages, positions included, so the wording is part of what callers can rely on.
TEST(ReasoningRulesTest, RefusesFaultyDocumentsWithTheirMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Begins the messages for text that cannot be read into a record. The checks on frame phrases
  // and statuses report without this prefix and without a position, and they name the frame
  // instead.
  const std::string prefix = "bundled reasoning_rules.json must be valid: ";
  const Case cases[] = {
      {"repeated key", document({}, R"("event_nouns": [])"),
       prefix + "duplicate field `event_nouns` at line 27 column 15"},
      {"missing key", document({{"query_both_marker", ""}}),
       prefix + "missing field `query_both_marker` at line 26 column 1"},
      {"missing frame key", document({frames(R"({"phrase": " x "})")}),
       prefix + "missing field `prefer_named_event` at line 2 column 36"},
      {"wrong type", document({{"query_event_marker", R"("query_event_marker": ["event"])"}}),
       prefix + "invalid type: sequence, expected a string at line 24 column 24"},
      {"negative count", document({{"count_words", R"("count_words": {"two": -2})"}}),
       prefix + "invalid value: integer `-2`, expected u64 at line 14 column 27"},
      {"array form", "[]",
       prefix + "invalid type: sequence, expected struct ReasoningRules at line 1 column 0"},
      {"text after the object", document({}, "", "\nx"),
       prefix + "trailing characters at line 28 column 1"},
      {"empty phrase",
       document({frames(R"({"phrase": " a ", "prefer_named_event": false}, )"
                        R"({"phrase": "", "prefer_named_event": true})")}),
       "assertion failed: every event frame phrase is non-empty (frame 2 is empty)"},
      {"status done",
       document({frames(R"({"phrase": " a ", "prefer_named_event": false, "status": "done"})")}),
       "assertion failed: every event frame status is a claim status word (frame 1 has \"done\")"},
      {"status in capitals",
       document({frames(R"({"phrase": " a ", "prefer_named_event": false, "status": "Planned"})")}),
       "assertion failed: every event frame status is a claim status word (frame 1 has "
       "\"Planned\")"},
  };
  for (const Case& c : cases) {
    const Result<ReasoningRules> loaded = load_reasoning_rules(c.text);
    // Stops here if the load succeeded, because there would be no error to read on the next line.
    ASSERT_FALSE(loaded.ok()) << c.name;
    // Prints the document as well, so that the line and column in a message can be counted off in
    // the output.
    EXPECT_EQ(loaded.error().message(), c.message) << c.name << "\n" << c.text;
  }
}

}  // namespace
}  // namespace kelvarin::text::reasoning_rules
