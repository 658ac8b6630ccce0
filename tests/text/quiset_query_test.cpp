/*
 * Puts a replaceable judge behind the analysis functions and checks what reaches it and what comes
 * back, then checks the text format of that exchange by itself. The first tests create a
 * JudgeScope with the switch on or off, call the analyze functions while it is alive, and look at
 * both the answers and the number of requests the judge saw. The later tests need no judge: they
 * feed tables of cases to functions that build a request line, read a reply or find a time word in
 * a question. A reply can enter as a parsed tree or as raw text, and both ways must give equal
 * results.
 */
#include "text/quiset_query.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_judge.hpp"

namespace kelvarin::text::quiset_query {
namespace {

using Lists = std::vector<std::vector<std::string>>;

// Reads the switch before this test creates any JudgeScope, so it sees the value the program
// starts with unless an earlier test left it changed.
TEST(QuisetQueryTest, SwitchIsOffByDefault) {
  EXPECT_FALSE(TOVRIN_ENABLED.load());
}

// The switch and the batch size are two separate reasons not to ask. The cases cover each reason
// alone and both together, so dropping either check makes one case fail.
TEST(QuisetQueryTest, SwitchOffOrEmptyBatchNeverAsksTheJudge) {
  const std::vector<std::string_view> three = {"a", "b", "c"};
  const std::vector<std::string_view> none;
  struct Case {
    const char* name;
    bool enabled;
    // A pointer, so that the cases share the two vectors above; those must outlive the table.
    const std::vector<std::string_view>* texts;
  };
  const Case cases[] = {
      {"switch off", false, &three},
      {"empty batch, switch on", true, &none},
      {"empty batch, switch off", false, &none},
  };
  for (const auto& c : cases) {
    testing::JudgeScope scope(c.enabled);
    // The judge gets non-empty answers for all four requests. If one of the functions did ask it,
    // the answer would show up in the result as well as in the call log.
    scope.judge().scope = {ScopeVerdict{"s:0", "", {"weekend"}, "", true}};
    scope.judge().kinds = {KindVerdict{"k:0", {}}};
    scope.judge().activities = {{"hike"}, {}, {}};
    scope.judge().locations = {{"park"}, {}, {}};
    // The two result shapes differ here. Scope and kind verdicts carry ids and come back as an
    // empty vector, while categories are matched to texts by position and keep one list per text:
    // three empty lists for the three texts, none for the empty batch.
    const size_t n = c.texts->size();
    EXPECT_TRUE(analyze_scope_verdicts(*c.texts).empty()) << c.name;
    EXPECT_TRUE(analyze_kind_verdicts(*c.texts).empty()) << c.name;
    EXPECT_EQ(analyze_activity_categories(*c.texts), Lists(n)) << c.name;
    EXPECT_EQ(analyze_location_categories(*c.texts), Lists(n)) << c.name;
    EXPECT_TRUE(scope.judge().calls().empty()) << c.name;
  }
}

// Verdicts must pass through unchanged, but category lists are fitted to the number of texts. With
// two texts, the single activity entry becomes {"hike"}, {} and the three location entries become
// {"park"}, {}, so "x" never reaches the caller.
TEST(QuisetQueryTest, SwitchOnPassesTheJudgesAnswers) {
  testing::JudgeScope scope(true);
  scope.judge().scope = {ScopeVerdict{"s:1", "hiking", {"weekend"}, "hills", true}};
  scope.judge().kinds = {KindVerdict{"k:0", {KindHit{"Luigi's", "restaurant", {"food"}}}}};
  scope.judge().activities = {{"hike"}};            // short: padded to one entry per text
  scope.judge().locations = {{"park"}, {}, {"x"}};  // long: cut to one entry per text
  const std::vector<std::string_view> texts = {"dinner at Luigi's", "every weekend we hike"};

  std::vector<ScopeVerdict> verdicts = analyze_scope_verdicts(texts);
  // Asserts rather than expects, because the next lines index the vector and would read past its
  // end if it were empty.
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].id, "s:1");
  EXPECT_EQ(verdicts[0].temporal_words, std::vector<std::string>{"weekend"});
  EXPECT_TRUE(verdicts[0].habitual);
  std::vector<KindVerdict> kinds = analyze_kind_verdicts(texts);
  ASSERT_EQ(kinds.size(), 1u);
  ASSERT_EQ(kinds[0].hits.size(), 1u);
  EXPECT_EQ(kinds[0].hits[0].kind, "restaurant");
  EXPECT_EQ(analyze_activity_categories(texts), (Lists{{"hike"}, {}}));
  EXPECT_EQ(analyze_location_categories(texts), (Lists{{"park"}, {}}));
  // The log holds one entry per request in call order, each with the number of texts in it. Two
  // texts in one entry show that a batch goes out as a single request, not as one request per
  // text.
  EXPECT_EQ(scope.judge().calls(),
            (std::vector<std::string>{"scope/2", "kind/2", "activity/2", "location/2"}));
}

// Answers evidence requests with one signal for the first text only; nothing else.
class OneSignalJudge final : public JudgeAnalyses {
 public:
  std::vector<ScopeVerdict> scope_verdicts(std::span<const std::string_view>) override {
    return {};
  }
  std::vector<KindVerdict> kind_verdicts(std::span<const std::string_view>) override { return {}; }
  std::vector<std::vector<std::string>> activity_categories(
      std::span<const std::string_view> texts) override {
    // Keeps the one-list-per-text shape with nothing in the lists.
    return Lists(texts.size());
  }
  std::vector<std::vector<std::string>> location_categories(
      std::span<const std::string_view> texts) override {
    return Lists(texts.size());
  }
  // Returns one list however many texts it gets, so a batch of three forces the caller to add the
  // two missing lists.
  std::vector<std::vector<GroundedEvidenceSignal>> evidence_signals(
      std::span<const std::string_view>) override {
    // Counts requests, not texts, which lets the test tell one bulk request from three single
    // ones.
    ++calls;
    GroundedEvidenceSignal signal;
    signal.kind = "relation";
    return {{signal}};
  }
  int calls = 0;
};

TEST(QuisetQueryTest, EvidenceSignalsOneListPerText) {
  // The result must have one list per text whether or not the judge is asked, because callers find
  // a text's signals by its index.
  const std::vector<std::string_view> texts = {"a", "b", "c"};
  using Signals = std::vector<std::vector<GroundedEvidenceSignal>>;
  for (const bool enabled : {false, true}) {
    testing::JudgeScope scope(enabled);
    auto judge = std::make_shared<OneSignalJudge>();
    // Set after the scope is created, so that this judge is the one in place for the calls below.
    // The test keeps its own shared pointer to read the counter afterwards.
    set_judge_analyses(judge);
    const Signals signals = analyze_evidence_signals_bulk(texts);
    // Guards the indexing below. With the switch off the three lists are all empty; with it on,
    // only the first holds the signal and the other two are padding.
    ASSERT_EQ(signals.size(), 3u) << enabled;
    EXPECT_EQ(signals[0].size(), enabled ? 1u : 0u);
    EXPECT_TRUE(signals[1].empty() && signals[2].empty());
    EXPECT_EQ(judge->calls, enabled ? 1 : 0);
    // An empty batch is answered without a request even with the switch on, so the counter stays
    // at 1 in the second round and at 0 in the first.
    EXPECT_TRUE(analyze_evidence_signals_bulk({}).empty());
    EXPECT_EQ(judge->calls, enabled ? 1 : 0);
  }
  // A judge that cannot read evidence gives empty lists.
  testing::JudgeScope scope(true);
  // This is the same result as with the switch off, so a caller cannot tell the two situations
  // apart from the lists.
  EXPECT_EQ(analyze_evidence_signals_bulk(texts), Signals(3));
}

TEST(QuisetQueryTest, QuestionAnalysisThroughTheSeam) {
  // A judge that cannot read questions gives two empty lists; with the switch off it is not asked.
  for (const bool enabled : {false, true}) {
    testing::JudgeScope scope(enabled);
    // Both halves of the pair must be empty in both rounds, so a question that got no analysis
    // needs no special handling by the caller.
    const QuerySemantics semantics = analyze_query_semantics("When did Anna start painting");
    EXPECT_TRUE(semantics.first.empty() && semantics.second.empty()) << enabled;
  }
}

// ---- the exchange's two halves ------------------------------------------------------------------

TEST(JudgeRequestLineTest, ExactLines) {
  // The expected text is compared byte for byte, so key order and the absence of spaces count as
  // part of the format.
  struct Case {
    const char* name;
    std::vector<JudgeRequestItem> items;
    // False leaves the with_location key out altogether instead of writing it as false. The
    // with_scope key differs: it is written in both forms and takes its value from the item.
    bool with_location;
    std::string expected;
  };
  // Keys inside an item stand in alphabetical order, while items keep the order given. In the
  // escape case the newline, tab and byte 0x01 become escapes, the slash and the two-byte letter
  // stay as they are, and the lone byte 0xff, which is not valid UTF-8, becomes U+FFFD (ef bf bd).
  const std::vector<Case> cases = {
      {"bulk form",
       {{"s:0", "every weekend we hike", true}},
       true,
       R"({"texts":[{"id":"s:0","text":"every weekend we hike","with_activity":true,)"
       R"("with_location":true,"with_scope":true}]})"},
      {"question form has no location key",
       {{"s:0", "every weekend we hike", true}},
       false,
       R"({"texts":[{"id":"s:0","text":"every weekend we hike","with_activity":true,)"
       R"("with_scope":true}]})"},
      {"items in the caller's order",
       {{"k:0", "we went hiking", false}, {"k:1", "", false}},
       true,
       R"({"texts":[{"id":"k:0","text":"we went hiking","with_activity":true,)"
       R"("with_location":true,"with_scope":false},{"id":"k:1","text":"","with_activity":true,)"
       R"("with_location":true,"with_scope":false}]})"},
      {"escapes keep the request on one line",
       {{"q", "say \"hi\"\n\tto Zo\xc3\xab\x01 a/b \xff", false}},
       false,
       "{\"texts\":[{\"id\":\"q\",\"text\":\"say \\\"hi\\\"\\n\\tto Zo\xc3\xab\\u0001 a/b "
       "\xef\xbf\xbd\",\"with_activity\":true,\"with_scope\":false}]}"},
      {"no items", {}, true, R"({"texts":[]})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(judge_request_line(c.items, c.with_location), c.expected) << c.name;
}

// Leaves the other fields at their defaults. Cases compare whole results, so this also states that
// nothing but the id was filled in.
FusedTextResult result_with_id(std::string id) {
  FusedTextResult r;
  r.id = std::move(id);
  return r;
}

// Leaves closed_sets empty; a case that expects some adds them afterwards.
QueryEntity entity(std::string text, std::string kind) {
  QueryEntity e;
  e.text = std::move(text);
  e.kind = std::move(kind);
  return e;
}

// The signal that kSignal below describes.
GroundedEvidenceSignal full_signal() {
  GroundedEvidenceSignal s;
  s.schema_version = 1;
  s.kind = "relation";
  s.predicate = "participated_in";
  s.subject = "I";
  s.object = "the race";
  s.status = "completed";
  s.event_time = "2023-05-01";
  s.evidence_text = "I ran the race";
  s.start_byte = 0;
  s.end_byte = 14;
  s.polarity = "positive";
  s.confidence = 0.8f;
  return s;
}

// Built from C++ ints, so nlohmann stores the numbers as signed integers, whereas the same digits
// read from text would be unsigned. The tests put this object into a tree directly, so the parser
// has to accept a non-negative value in either form.
const nlohmann::json kSignal = {{"schema_version", 1},
                                {"kind", "relation"},
                                {"predicate", "participated_in"},
                                {"subject", "I"},
                                {"object", "the race"},
                                {"status", "completed"},
                                {"event_time", "2023-05-01"},
                                {"evidence_text", "I ran the race"},
                                {"start_byte", 0},
                                {"end_byte", 14},
                                {"polarity", "positive"},
                                {"confidence", 0.8}};

// Separates a reply that cannot be used from one with nothing in it. Without a text_results array
// in an object the answer is nullopt; an empty array gives an empty vector. Trouble inside an
// element never fails the whole reply in these cases.
TEST(ParseTextResultsTest, RepliesAndFields) {
  using Results = std::optional<std::vector<FusedTextResult>>;
  struct Case {
    const char* name;
    std::string reply;
    Results expected;
  };
  // A default scope is not the same as no scope. An empty object or the number 5 gives a present
  // scope with default fields, while null or a missing key leaves the scope unset.
  FusedScope empty_scope;
  FusedScope full_scope{"hiking", {"weekend", "sunday"}, true, "in the hills"};
  FusedTextResult scoped = result_with_id("q:0");
  scoped.scope = empty_scope;
  FusedTextResult full_scoped = result_with_id("s:1");
  full_scoped.scope = full_scope;
  FusedTextResult with_entities = result_with_id("k:0");
  // Of the five entities sent, two remain. Paris has no kind and gets "thing"; the object without
  // a text, the one whose text is 3 and the bare string "Eve" are dropped. Bob keeps "friend" and
  // loses the number 2 from closed_sets.
  with_entities.entities = {entity("Paris", "thing"), entity("Bob", "person")};
  with_entities.entities[1].closed_sets = {"friend"};
  FusedTextResult with_location = result_with_id("l:0");
  with_location.location = {"park", "beach"};
  FusedTextResult with_activity = result_with_id("a:0");
  // Activities are kept where entities would be dropped. The empty object and the one with a
  // wrongly typed category and flag both turn into a default entry, so the count stays at three.
  with_activity.activity = {FusedActivity{"sport", {"hiking", "biking"}, "exercise", true},
                            FusedActivity{}, FusedActivity{}};
  // A wrongly typed member counts as missing, and an element that is not an object still takes a
  // place in the result. Ids are neither checked against a request nor made unique.
  const std::vector<Case> cases = {
      {"empty result list", R"({"text_results":[]})", std::vector<FusedTextResult>{}},
      {"no text_results key", R"({"results":[]})", std::nullopt},
      {"text_results not an array", R"({"text_results":{}})", std::nullopt},
      {"text_results null", R"({"text_results":null})", std::nullopt},
      {"reply not an object", R"([{"text_results":[]}])", std::nullopt},
      {"null scope", R"({"text_results":[{"id":"q:0","scope":null}]})",
       std::vector{result_with_id("q:0")}},
      {"absent scope", R"({"text_results":[{"id":"q:0"}]})", std::vector{result_with_id("q:0")}},
      {"empty scope object", R"({"text_results":[{"id":"q:0","scope":{}}]})", std::vector{scoped}},
      {"scope of another type still present", R"({"text_results":[{"id":"q:0","scope":5}]})",
       std::vector{scoped}},
      {"scope fields",
       R"({"text_results":[{"id":"s:1","scope":{"activity_phrase":"hiking","temporal_words":)"
       R"(["weekend",1,"sunday"],"habitual":true,"where_phrase":"in the hills","x":2}}]})",
       std::vector{full_scoped}},
      {"id of another type", R"({"text_results":[{"id":7}]})", std::vector{result_with_id("")}},
      {"element not an object kept empty", R"({"text_results":[3,{"id":"q:1"}]})",
       std::vector{result_with_id(""), result_with_id("q:1")}},
      {"entities without a text dropped",
       R"({"text_results":[{"id":"k:0","entities":[{"text":"Paris"},{"kind":"place"},)"
       R"({"text":"Bob","kind":"person","closed_sets":["friend",2]},{"text":3},"Eve"]}]})",
       std::vector{with_entities}},
      {"non-string locations skipped",
       R"({"text_results":[{"id":"l:0","location":["park",3,null,"beach"]}]})",
       std::vector{with_location}},
      {"location of another type", R"({"text_results":[{"id":"l:0","location":"park"}]})",
       std::vector{result_with_id("l:0")}},
      {"every activity kept",
       R"({"text_results":[{"id":"a:0","activity":[{"category":"sport","siblings":)"
       R"(["hiking",null,"biking"],"hypernym":"exercise","is_activity":true},{},)"
       R"({"is_activity":"yes","category":4}]}]})",
       std::vector{with_activity}},
      {"repeated and unasked ids kept", R"({"text_results":[{"id":"q:9"},{"id":"q:9"}],"extra":1})",
       std::vector{result_with_id("q:9"), result_with_id("q:9")}},
  };
  for (const Case& c : cases) {
    // Each reply goes through both entry points, the tree and the raw line, so the two cannot
    // drift apart.
    EXPECT_EQ(parse_text_results(nlohmann::json::parse(c.reply)), c.expected) << c.name;
    EXPECT_EQ(parse_reply_line(c.reply), c.expected) << c.name;
  }
}

TEST(ParseTextResultsTest, EvidenceSignalRules) {
  struct Case {
    const char* name;
    nlohmann::json change;  // members to set (null value: remove the member)
    // Empty when the changed signal must be dropped; otherwise the signal as it should be read.
    std::optional<GroundedEvidenceSignal> expected;
  };
  // Applies the edit to a fresh copy of the full signal, so each case states only the field that
  // differs.
  auto changed = [](auto edit) {
    GroundedEvidenceSignal s = full_signal();
    edit(s);
    return std::optional<GroundedEvidenceSignal>(s);
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"complete", nlohmann::json::object(), full_signal()},
      {"start_byte -1", {{"start_byte", -1}}, std::nullopt},
      {"start_byte fractional", {{"start_byte", 1.5}}, std::nullopt},
      {"start_byte 2.0 is not an integer", {{"start_byte", 2.0}}, std::nullopt},
      {"end_byte as text", {{"end_byte", "14"}}, std::nullopt},
      {"end_byte beyond u64", {{"end_byte", 18446744073709551616.0}}, std::nullopt},
      {"end_byte u64 max",
       {{"end_byte", std::numeric_limits<std::uint64_t>::max()}},
       changed([](auto& s) { s.end_byte = std::numeric_limits<std::uint64_t>::max(); })},
      {"start_byte below end allowed either way", {{"start_byte", 20}}, changed([](auto& s) {
         // Start 20 lies beyond end 14 and the signal is still kept: each offset is checked alone,
         // never against the other.
         s.start_byte = 20;
       })},
      {"without polarity", {{"polarity", nullptr}}, std::nullopt},
      {"without evidence_text", {{"evidence_text", nullptr}}, std::nullopt},
      {"subject not a string", {{"subject", 1}}, std::nullopt},
      {"schema_version 257", {{"schema_version", 257}}, changed([](auto& s) {
         // Only the low eight bits remain: 257 modulo 256 is 1. A negative version does not wrap
         // in this way; the next case shows that it drops the signal.
         s.schema_version = 1;
       })},
      {"schema_version negative", {{"schema_version", -1}}, std::nullopt},
      {"schema_version missing", {{"schema_version", nullptr}}, std::nullopt},
      {"confidence integer 1", {{"confidence", 1}}, changed([](auto& s) { s.confidence = 1.0f; })},
      {"confidence beyond f32", {{"confidence", 1e300}}, changed([&](auto& s) {
         // 1e300 fits a double but not a float, whose largest value is about 3.4e38. It becomes
         // infinity and the signal is kept.
         s.confidence = inf;
       })},
      {"confidence as text", {{"confidence", "0.8"}}, std::nullopt},
      {"status of another type", {{"status", 5}}, changed([](auto& s) { s.status.reset(); })},
      {"event_time absent", {{"event_time", nullptr}}, changed([](auto& s) {
         // Status and event_time are optional: a missing or wrongly typed value clears the field.
         // The same trouble in a required field such as subject or polarity drops the whole
         // signal.
         s.event_time.reset();
       })},
      {"unknown key", {{"source", "x"}}, full_signal()},
  };
  for (const Case& c : cases) {
    nlohmann::json signal = kSignal;
    for (const auto& [key, value] : c.change.items()) {
      // Null is the table's mark for removal, so these cases test a missing member and not one
      // whose value is null.
      if (value.is_null()) {
        signal.erase(key);
      } else {
        signal[key] = value;
      }
    }
    nlohmann::json reply =
        nlohmann::json::parse(R"({"text_results":[{"id":"evidence:0","evidence_signals":[]}]})");
    // A reference into the reply, so the pushes below change the tree that is parsed.
    nlohmann::json& list = reply["text_results"][0]["evidence_signals"];
    // The case's signal comes first, then a number, then a good signal. The last one must survive
    // in every case, which shows that a dropped element does not end the reading of the list.
    list.push_back(signal);
    list.push_back(5);
    list.push_back(kSignal);
    const auto results = parse_text_results(reply);
    ASSERT_TRUE(results.has_value()) << c.name;
    ASSERT_EQ(results->size(), 1u) << c.name;
    std::vector<GroundedEvidenceSignal> expected;
    if (c.expected) expected.push_back(*c.expected);
    expected.push_back(full_signal());  // the element that is not an object is dropped
    EXPECT_EQ((*results)[0].evidence_signals, expected) << c.name;
  }
  // "-0" is a non-negative integer.
  const auto minus_zero = parse_reply_line(
      R"({"text_results":[{"evidence_signals":[{"schema_version":1,"kind":"k","predicate":"p",)"
      R"("subject":"s","object":"o","evidence_text":"e","start_byte":-0,"end_byte":0,)"
      R"("polarity":"positive","confidence":0}]}]})");
  // Checks that a result exists before it is dereferenced. This reply also leaves out the id,
  // status and event_time, and its signal is kept all the same.
  ASSERT_TRUE(minus_zero && minus_zero->size() == 1);
  EXPECT_EQ((*minus_zero)[0].evidence_signals.size(), 1u);
}

// A line must hold exactly one JSON value. White space around it is fine, including the carriage
// return left by a CRLF line end, but a second value, an empty line or a cut-off value gives
// nullopt.
TEST(ParseReplyLineTest, LineForms) {
  struct Case {
    const char* name;
    std::string line;
    bool parsed;
  };
  const std::vector<Case> cases = {
      {"white space around the value", " \t{\"text_results\":[]} \r", true},
      {"not JSON", "this is not json {", false},
      {"two values", R"({"text_results":[]} {})", false},
      {"empty line", "", false},
      {"truncated", R"({"text_results":[)", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_reply_line(c.line).has_value(), c.parsed) << c.name;
}

// Reply lines go through the system's strict reader first; every line must read exactly as
// nlohmann reads it.
TEST(ParseReplyLineTest, SameAnswerAsNlohmann) {
  // Ends with a comma because the caller's number members follow directly. They are pasted in as
  // raw text, so the exact spelling of a number, such as -0.0 or 1e-400, reaches the reader.
  const std::string signal_head =
      R"({"schema_version":1,"kind":"k","predicate":"p","subject":"s","object":"o",)"
      R"("evidence_text":"e","polarity":"positive",)";
  auto with_signal = [&](const std::string& numbers) {
    return R"({"text_results":[{"id":"a","evidence_signals":[)" + signal_head + numbers + "}]}]}";
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The lines sit where JSON readers tend to differ: integers one past the 64-bit limits, floats
  // that overflow or vanish, 200 nested arrays, repeated keys, unpaired surrogates, a byte order
  // mark, a trailing comma and a leading zero. Some odd values sit under the unused key "x",
  // because a reader may refuse a line over a member that nobody reads.
  const std::vector<std::string> lines = {
      with_signal(R"("start_byte":-0,"end_byte":0,"confidence":-0)"),
      with_signal(R"("start_byte":0,"end_byte":1,"confidence":-0.0)"),
      with_signal(R"("start_byte":18446744073709551615,"end_byte":1,"confidence":1e-400)"),
      with_signal(R"("start_byte":18446744073709551616,"end_byte":1,"confidence":1)"),
      with_signal(R"("start_byte":0,"end_byte":-9223372036854775809,"confidence":1)"),
      with_signal(R"("start_byte":0,"end_byte":1,"confidence":1e300)"),
      with_signal(R"("start_byte":0,"end_byte":1,"confidence":1e400)"),
      R"({"text_results":[{"id":"a","x":-1e400}]})",
      R"({"text_results":[{"id":"a","x":1)" + std::string(400, '0') + "}]}",
      R"({"text_results":[{"id":"a","x":)" + deep + "}]}",
      R"({"text_results":[{"id":"a","id":"b"}]})",
      R"({"text_results":[],"text_results":[{"id":"second"}]})",
      R"({"text_results":[{"id":"\udc00"}]})",
      R"({"text_results":[{"id":"\ud800"}]})",
      R"({"text_results":[{"id":"\ud83d\ude00 \u00e9 \u0000 \/"}]})",
      "\xef\xbb\xbf{\"text_results\":[]}",
      R"({"text_results":[{"id":"a",}]})",
      R"({"text_results":[01]})",
      R"({"text_results":[{"id":"a"}]}   )",
  };
  for (const std::string& line : lines) {
    // With exceptions turned off, a failed parse yields a discarded value, which the next line
    // maps to nullopt, the answer parse_reply_line gives for such a line.
    const nlohmann::json tree = nlohmann::json::parse(line, nullptr, false);
    const auto expected = tree.is_discarded() ? std::nullopt : parse_text_results(tree);
    const auto got = parse_reply_line(line);
    // The message is cut to 120 characters because two of the lines run to hundreds.
    EXPECT_EQ(got, expected) << line.substr(0, 120);
    // Equality treats 0.0 and -0.0 as the same, so the sign needs a check of its own. nlohmann
    // reads -0 as an integer, which has no negative zero, but -0.0 as a double that keeps its
    // sign.
    if (got && expected && !got->empty() && !(*got)[0].evidence_signals.empty()) {
      EXPECT_EQ(std::signbit((*got)[0].evidence_signals[0].confidence),
                std::signbit((*expected)[0].evidence_signals[0].confidence))
          << line;
    }
  }
}

TEST(TemporalQuestionEntityTest, FirstTemporalQuestionWord) {
  struct Case {
    const char* question;
    std::optional<std::string> text;
  };
  // The match nearest the start wins, so "What DATE was it, and when" gives "what date". Case is
  // ignored and the result is in lower case. Words must be whole and one space apart, which rules
  // out "whenever", "what times" and the question with two spaces.
  const std::vector<Case> cases = {
      {"When did Anna start painting", "when"},
      {"WHEN did it start", "when"},
      {"So, when?", "when"},
      {"What time is the standup", "what time"},
      {"how long did the build take", "how long"},
      {"What DATE was it, and when", "what date"},
      {"which date and which day", "which date"},
      {"What day is it", "what day"},
      {"Which day was it", "which day"},
      {"whenever it rains", std::nullopt},
      {"what times are free", std::nullopt},
      {"what  time is it", std::nullopt},
      {"where did we eat", std::nullopt},
      {"", std::nullopt},
      {"\xc3\xa9when did it start", std::nullopt},  // a letter before it: no word boundary
  };
  for (const Case& c : cases) {
    const std::optional<QueryEntity> found = temporal_question_entity(c.question);
    // Compares presence first, so that below this line a found entity also means an expected text
    // to compare with.
    ASSERT_EQ(found.has_value(), c.text.has_value()) << c.question;
    if (!found) continue;
    EXPECT_EQ(found->text, *c.text) << c.question;
    EXPECT_EQ(found->kind, "time");
    EXPECT_TRUE(found->closed_sets.empty());
  }
}

}  // namespace
}  // namespace kelvarin::text::quiset_query
