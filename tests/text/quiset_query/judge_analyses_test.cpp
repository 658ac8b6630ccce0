// The seven judge analyses through the process-wide client, against the fake judge program with
// canned replies, and the callers that use them: document tags, the full-text tag query and
// evidence claims at ingest.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/daemon.hpp"
#include "fake_judge.hpp"
#include "fakes/fake_judge.hpp"
#include "fakes/processes.hpp"
#include "index/lexical_test_support.hpp"
#include "index/model/lexical.hpp"
#include "pipeline/build.hpp"
#include "text/quiset_query.hpp"
#include "text/semantic_tags.hpp"

namespace kelvarin::text::quiset_query {
namespace {

using testing::FakeJudgeFiles;
using Words = std::vector<std::string>;
using Lists = std::vector<Words>;
using Signals = std::vector<std::vector<GroundedEvidenceSignal>>;

// Sets the process-wide TOVRIN_ENABLED flag for one scope. exchange() stores the new value and
// hands back the previous one in a single step, and the destructor writes that back, so a test
// that leaves early through a failed ASSERT still restores the flag for the next one.
class Switch {
 public:
  explicit Switch(bool on) : was_(TOVRIN_ENABLED.exchange(on)) {}
  ~Switch() { TOVRIN_ENABLED = was_; }

 private:
  bool was_;
};

// The free analyze_* functions take no handle and go through TovrinDaemon::global(), whose helper
// outlives a single test. Stopping it both before and after each test keeps the counts of starts,
// requests and child processes from including a neighbour's helper.
class JudgeAnalysesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files().clear();  // also makes the fake judge the program of the process-wide handle
    TovrinDaemon::global().helper().stop();
  }
  void TearDown() override { TovrinDaemon::global().helper().stop(); }
  static const FakeJudgeFiles& files() { return FakeJudgeFiles::get(); }
  // Answers requests whose first id is `key` with {"text_results": <results, JSON text>}.
  static std::pair<std::string, std::string> answer(std::string key, std::string_view results) {
    // Read and written again, so that a mistake in a test's JSON shows here.
    const nlohmann::json list = nlohmann::json::parse(results);
    EXPECT_TRUE(list.is_array()) << results;
    // dump() without an indent writes the list on one line, which matters because a reply is read
    // as a single line. The key is the first id of the request, not an id inside the results, so a
    // test can answer a request with results that name other ids.
    return {std::move(key), "reply {\"text_results\":" + list.dump() + "}"};
  }
  // The ids of each request received, in order.
  static std::vector<std::vector<std::string>> requested_ids() {
    // One inner list per request line, so the outer size shows how many requests were sent and the
    // inner lists show how the texts were divided among them.
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : files().requests()) {
      const nlohmann::json request = nlohmann::json::parse(line);
      out.emplace_back();
      for (const auto& item : request["texts"])
        out.back().push_back(item["id"].get<std::string>());
    }
    return out;
  }
};

constexpr std::string_view kSignal =
    R"({"schema_version":1,"kind":"relation","predicate":"participated_in","subject":"I",)"
    R"("object":"the hackathon","evidence_text":"I joined the hackathon","start_byte":5,)"
    R"("end_byte":27,"polarity":"positive","confidence":0.6})";

// A result with `id` and `count` copies of kSignal.
std::string evidence_result(std::string_view id, int count) {
  // Joins the copies with commas between them only, so a count of 0 gives an empty array, which is
  // still a result for that id. The doubled braces in the format string are fmt's escape for
  // literal ones.
  std::string signals;
  for (int i = 0; i < count; ++i)
    signals += fmt::format("{}{}", i > 0 ? "," : "", kSignal);
  return fmt::format(R"({{"id":"{}","evidence_signals":[{}]}})", id, signals);
}

// The parsed form of kSignal, compared as a whole with ==, so a change to a value in one must be
// made in the other.
GroundedEvidenceSignal hackathon_signal() {
  GroundedEvidenceSignal s;
  s.schema_version = 1;
  s.kind = "relation";
  s.predicate = "participated_in";
  s.subject = "I";
  s.object = "the hackathon";
  s.evidence_text = "I joined the hackathon";
  s.start_byte = 5;
  s.end_byte = 27;
  s.polarity = "positive";
  s.confidence = 0.6f;
  return s;
}

TEST_F(JudgeAnalysesTest, SwitchOffStartsNothing) {
  // The catch-all reply carries a location for q:0. Should a request slip out despite the switch,
  // the query tags would no longer be empty, besides the request being recorded.
  files().set_replies({{"*", R"(reply {"text_results":[{"id":"q:0","location":["x"]}]})"}});
  Switch off(false);
  const TovrinDaemon& judge = TovrinDaemon::global();  // the handle alone starts nothing
  const std::vector<std::string_view> three = {"a", "b", "c"};
  // Forty texts are more than one evidence request holds (32), so the disabled path is also tried
  // with input that would need two requests.
  const std::vector<std::string_view> forty(40, "text");
  // Two shapes of "nothing": analyses that answer per text still return one empty entry for each
  // input, so callers can index by text, while the kind and scope verdicts return an empty list.
  EXPECT_EQ(analyze_query_tags(three), std::vector<QueryTags>(3));
  EXPECT_TRUE(analyze_kind_verdicts(three).empty());
  EXPECT_TRUE(analyze_scope_verdicts(three).empty());
  EXPECT_EQ(analyze_activity_categories(three), Lists(3));
  EXPECT_EQ(analyze_location_categories(three), Lists(3));
  EXPECT_EQ(analyze_evidence_signals_bulk(forty), Signals(40));
  const QuerySemantics semantics = analyze_query_semantics("When did Anna start painting");
  EXPECT_TRUE(semantics.first.empty() && semantics.second.empty());
  // The client method underneath refuses as well and reports it as no value, which callers can
  // tell from an empty result list.
  EXPECT_FALSE(judge.judge_texts(std::vector<JudgeRequestItem>{{"q", "When", true}}).has_value());
  EXPECT_FALSE(files().marker_exists());
  EXPECT_TRUE(files().requests().empty());
  EXPECT_EQ(::kelvarin::testing::count_children(), 0u);
}

// With the switch on, it is the empty input alone that keeps the program from starting, so no
// canned replies are needed.
TEST_F(JudgeAnalysesTest, EmptyInputAsksNothing) {
  Switch on(true);
  const std::vector<std::string_view> none;
  EXPECT_TRUE(analyze_query_tags(none).empty());
  EXPECT_TRUE(analyze_kind_verdicts(none).empty());
  EXPECT_TRUE(analyze_scope_verdicts(none).empty());
  EXPECT_TRUE(analyze_activity_categories(none).empty());
  EXPECT_TRUE(analyze_location_categories(none).empty());
  EXPECT_TRUE(analyze_evidence_signals_bulk(none).empty());
  EXPECT_FALSE(files().marker_exists());
}

TEST_F(JudgeAnalysesTest, QueryTags) {
  Switch on(true);
  // The reply mixes what should be kept and dropped: two places in different spellings, one entry
  // marked as an activity and one that is not, whose sibling "x" must never show up.
  files().set_replies({answer(
      "q:0",
      R"([{"id":"q:0","location":["central park","Coffee-Shop"],"activity":[{"is_activity":true,)"
      R"("siblings":["Dining","lunch"]},{"is_activity":false,"siblings":["x"]}]}])")});
  const std::vector<std::string_view> named = {"Where did we eat near Central Park"};
  // The question itself names Central Park, one of the returned places, and the whole location
  // half comes back empty, "Coffee-Shop" included. The activity half is unaffected.
  EXPECT_EQ(analyze_query_tags(named), (std::vector<QueryTags>{{{}, {"dining", "lunch"}}}));
  const std::vector<std::string_view> unnamed = {"Where did we eat"};
  // Without a named place both locations are kept, lowercased and with spaces and hyphens removed:
  // "central park" becomes "centralpark" and "Coffee-Shop" becomes "coffeeshop".
  EXPECT_EQ(analyze_query_tags(unnamed),
            (std::vector<QueryTags>{{{"centralpark", "coffeeshop"}, {"dining", "lunch"}}}));
  // Two requests have been sent by now, and front() is the one for the question that names the
  // park. The text goes out unchanged, and with_scope is written out even when false.
  EXPECT_EQ(files().requests().front(),
            R"({"texts":[{"id":"q:0","text":"Where did we eat near Central Park",)"
            R"("with_activity":true,"with_location":true,"with_scope":false}]})");

  // Which ids name text 0 of one text.
  struct Case {
    const char* id;
    bool used;
  };
  // The part after "q:" is read as a number, so a plus sign and leading zeros still mean text 0. A
  // minus sign, no digits, trailing characters and a capital prefix are rejected.
  // 18446744073709551616 is 2^64, one past the largest 64-bit unsigned value, and must not wrap
  // round to 0. "q:5" is a proper number but lies beyond the single text.
  const Case cases[] = {{"q:0", true},   {"q:5", false},
                        {"q:+0", true},  {"q:00", true},
                        {"q:-0", false}, {"q:", false},
                        {"Q:0", false},  {"q:+", false},
                        {"q:0x", false}, {"q:18446744073709551616", false}};
  for (const Case& c : cases) {
    // The request always starts with q:0, so the reply is always found; only the id inside the
    // result changes from case to case.
    files().set_replies(
        {answer("q:0", fmt::format(R"([{{"id":"{}","location":["Big Lake"]}}])", c.id))});
    const std::vector<QueryTags> tags = analyze_query_tags(std::vector<std::string_view>{"x"});
    const QueryTags expected = c.used ? QueryTags{{"biglake"}, {}} : QueryTags{};
    EXPECT_EQ(tags, std::vector<QueryTags>{expected}) << c.id;
  }
}

TEST_F(JudgeAnalysesTest, CategoriesAndVerdicts) {
  Switch on(true);
  // Each analysis numbers its texts with a prefix of its own (a, l, s, k), so one reply table
  // serves all four calls without their answers mixing.
  files().set_replies({
      answer("a:0",
             R"([{"id":"a:1","activity":[{"is_activity":true,"hypernym":"Sport","siblings":)"
             R"(["hiking","Sport"]},{"is_activity":true,"hypernym":"","siblings":["biking"]},)"
             R"({"is_activity":false,"hypernym":"Rest","siblings":["nap"]}]}])"),
      answer("l:0", R"([{"id":"l:0","location":["Park","park","Upper West-Side"]},)"
                    R"({"id":"l:2","location":["x"]}])"),
      answer("s:0", R"([{"id":"s:0"},{"id":"s:1","scope":{"activity_phrase":"hike",)"
                    R"("temporal_words":["weekend"],"habitual":true,"where_phrase":"hills"}}])"),
      answer("k:0", R"([{"id":"k:9","entities":[{"text":"Luigi's","kind":"restaurant",)"
                    R"("closed_sets":["food"]},{"text":"Bob"}]},{"id":"k:0"}])"),
  });
  const std::vector<std::string_view> two = {"first text", "second text"};
  // The only result is for a:1, so text 0 gets an empty list. For text 1 the hypernym and siblings
  // are merged, lowercased, sorted and freed of duplicates: "Sport" occurs as both and is listed
  // once. The empty hypernym adds nothing, and the entry with is_activity false is left out whole,
  // "nap" and "Rest" alike.
  EXPECT_EQ(analyze_activity_categories(two), (Lists{{}, {"biking", "hiking", "sport"}}));
  // Unlike activities, locations keep duplicates: "Park" and "park" both become "park" and both
  // stay. The result for l:2 points past the two texts and is ignored.
  EXPECT_EQ(analyze_location_categories(two), (Lists{{"park", "park", "upperwestside"}, {}}));

  const std::vector<ScopeVerdict> scopes = analyze_scope_verdicts(two);
  // A result without a scope, here s:0, yields no verdict, so positions in this list don't match
  // the texts and a caller has to go by the id.
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].id, "s:1");
  EXPECT_EQ(scopes[0].activity_phrase, "hike");
  EXPECT_EQ(scopes[0].temporal_words, Words{"weekend"});
  EXPECT_EQ(scopes[0].where_phrase, "hills");
  EXPECT_TRUE(scopes[0].habitual);

  const std::vector<KindVerdict> kinds = analyze_kind_verdicts(two);
  ASSERT_EQ(kinds.size(), 2u);  // every result, whatever its id, in reply order
  EXPECT_EQ(kinds[0].id, "k:9");
  ASSERT_EQ(kinds[0].hits.size(), 2u);
  EXPECT_EQ(kinds[0].hits[0].text, "Luigi's");
  EXPECT_EQ(kinds[0].hits[0].kind, "restaurant");
  EXPECT_EQ(kinds[0].hits[0].closed_sets, Words{"food"});
  // "Bob" came without a kind, and "thing" is the default.
  EXPECT_EQ(kinds[0].hits[1].kind, "thing");
  EXPECT_EQ(kinds[1].id, "k:0");
  EXPECT_TRUE(kinds[1].hits.empty());

  // Scope is asked only by the scope analysis.
  std::vector<bool> scope_flags;
  // Index 1 looks at the second text, so the flag is checked beyond the first item. The order
  // follows the calls above: activity, location, scope, kind.
  for (const std::string& line : files().requests())
    scope_flags.push_back(nlohmann::json::parse(line)["texts"][1]["with_scope"].get<bool>());
  EXPECT_EQ(scope_flags, (std::vector<bool>{false, false, true, false}));
}

TEST_F(JudgeAnalysesTest, EvidenceInRequestsOf32) {
  Switch on(true);
  std::vector<std::string> owned;
  // The strings are all in place before the views are taken. Growing the vector afterwards could
  // move them and leave the views dangling.
  for (int i = 0; i < 33; ++i)
    owned.push_back(fmt::format("text {}", i));
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  // Results come out of order and with awkward ids. "evidence:07" and "evidence:+7" don't count as
  // text 7, so these ids must match exactly, unlike those of the query tags. "evidence:32" belongs
  // to the next request and is not accepted from this one. Of two results for "evidence:3" the
  // later, empty one wins.
  const std::string first_chunk =
      fmt::format("[{},{},{},{},{},{},{}]", evidence_result("evidence:31", 1),
                  evidence_result("evidence:0", 2), evidence_result("evidence:07", 1),
                  evidence_result("evidence:+7", 1), evidence_result("evidence:32", 1),
                  evidence_result("evidence:3", 1), evidence_result("evidence:3", 0));
  // The helper exits on the second request, yet the signals already gathered from the first are
  // kept.
  files().set_replies({answer("evidence:0", first_chunk), {"evidence:32", "exit"}});

  const Signals signals = analyze_evidence_signals_bulk(texts);
  ASSERT_EQ(signals.size(), 33u);
  for (size_t i = 0; i < 33; ++i) {
    const size_t expected = i == 0 ? 2 : i == 31 ? 1 : 0;  // a later "evidence:3" replaced
    EXPECT_EQ(signals[i].size(), expected) << i;
  }
  EXPECT_EQ(signals[0][0], hackathon_signal());
  const std::vector<std::vector<std::string>> ids = requested_ids();
  // 33 texts make a full request of 32 and a second one of 1. The ids go on counting over the
  // whole input, so the second starts at 32 and not at 0 again.
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(ids[0].size(), 32u);
  EXPECT_EQ(ids[0].front(), "evidence:0");
  EXPECT_EQ(ids[0].back(), "evidence:31");
  EXPECT_EQ(ids[1], std::vector<std::string>{"evidence:32"});

  // The first request failing does not stop the second.
  files().clear();
  files().set_replies({{"evidence:0", "garbage"},
                       answer("evidence:32", "[" + evidence_result("evidence:32", 1) + "]")});
  const Signals later = analyze_evidence_signals_bulk(texts);
  ASSERT_EQ(later.size(), 33u);
  // The texts of a failed request keep their empty entries, so text 32 is still found at index 32.
  EXPECT_TRUE(later[0].empty());
  EXPECT_EQ(later[32].size(), 1u);
}

TEST_F(JudgeAnalysesTest, QuestionSemantics) {
  Switch on(true);
  // Two results come back for one question, and only the first is used, whatever its id: Bob, in
  // the second, must not appear among the entities.
  files().set_replies({answer(
      "q", R"([{"id":"whatever","scope":{"activity_phrase":"start painting","temporal_words":)"
           R"(["when"]},"entities":[{"text":"Anna","kind":"person"},{"text":"when","kind":)"
           R"("thing"},{"text":"Anna","kind":"thing"},{"text":"anna"}]},)"
           R"({"id":"q","entities":[{"text":"Bob"}]}])")});
  const QuerySemantics semantics = analyze_query_semantics("When did Anna start painting");
  // Four entities and one temporal word leave three. The temporal word "when" goes first with kind
  // "time" and displaces the judge's own "when" of kind "thing". The second "Anna" is dropped and
  // the first keeps its kind, while "anna" differs in case and so stays, with the default kind.
  ASSERT_EQ(semantics.first.size(), 3u);
  EXPECT_EQ(semantics.first[0], (QueryEntity{"when", "time", {}}));
  EXPECT_EQ(semantics.first[1], (QueryEntity{"Anna", "person", {}}));
  EXPECT_EQ(semantics.first[2], (QueryEntity{"anna", "thing", {}}));
  ASSERT_EQ(semantics.second.size(), 1u);
  // The verdict gets the fixed id s:0, not the "whatever" of the reply.
  EXPECT_EQ(semantics.second[0].id, "s:0");
  EXPECT_EQ(semantics.second[0].activity_phrase, "start painting");
  EXPECT_EQ(semantics.second[0].temporal_words, Words{"when"});
  // A question goes out in the shorter form, without a with_location key.
  EXPECT_EQ(files().requests(),
            std::vector<std::string>{R"({"texts":[{"id":"q","text":"When did Anna start )"
                                     R"(painting","with_activity":true,"with_scope":true}]})"});

  // A judge that gives nothing (here a line that is no reply) gives two empty lists, even for a
  // question with a temporal word; so does an empty result list.
  for (const char* action : {"garbage", R"(reply {"text_results":[]})"}) {
    // The helper isn't stopped between the rounds, so the fake has to pick up a replaced reply
    // table while it runs.
    files().set_replies({{"q", action}});
    const QuerySemantics none = analyze_query_semantics("When did Anna start painting");
    EXPECT_TRUE(none.first.empty() && none.second.empty()) << action;
  }
  // Without a scope there is no verdict; without a temporal word no time entity.
  files().set_replies({answer("q", R"([{"id":"q","entities":[{"text":"Bob"}]}])")});
  const QuerySemantics plain = analyze_query_semantics("Where does Bob live");
  EXPECT_EQ(plain.first, std::vector<QueryEntity>{(QueryEntity{"Bob", "thing", {}})});
  EXPECT_TRUE(plain.second.empty());
}

TEST_F(JudgeAnalysesTest, BuiltInImplementationIsTheClient) {
  Switch on(true);
  files().set_replies({answer("l:0", R"([{"id":"l:0","location":["Park"]}])")});
  const std::vector<std::string_view> texts = {"x"};
  {
    ::kelvarin::testing::JudgeScope fake(true);  // an injected judge answers instead
    // The injected judge gives one empty list for the one text, and no program has been started,
    // so the answer can't have come from the client.
    EXPECT_EQ(analyze_location_categories(texts), Lists(1));
    EXPECT_FALSE(files().marker_exists());
    set_judge_analyses(nullptr);  // the client again (the scope restores the fake's predecessor)
    EXPECT_EQ(analyze_location_categories(texts), (Lists{{"park"}}));
  }
  EXPECT_EQ(analyze_location_categories(texts), (Lists{{"park"}}));
  // Only the second and third calls reached the program; the first was answered by the injected
  // judge.
  EXPECT_EQ(files().requests().size(), 2u);
}

TEST_F(JudgeAnalysesTest, ConcurrentCallers) {
  Switch on(true);
  files().set_replies({answer("l:0", R"([{"id":"l:0","location":["Park"]}])")});
  std::vector<std::thread> threads;
  // One int per thread lets the threads write without a lock. A std::vector<bool> would pack
  // neighbouring flags into shared bytes and make these writes a data race.
  std::vector<int> good(8, 0);
  for (size_t t = 0; t < good.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; good is
    // shared by reference and read only after the joins.
    threads.emplace_back([&, t] {
      const std::vector<std::string_view> texts = {"x", "y"};
      for (int i = 0; i < 5; ++i)
        good[t] += analyze_location_categories(texts) == Lists{{"park"}, {}};
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(good, std::vector<int>(8, 5));
  // Forty calls from eight threads share one helper: no thread starts a second one, and each gets
  // the whole answer to its own request.
  EXPECT_EQ(files().starts().size(), 1u);
}

// ---- the callers --------------------------------------------------------------------------------

TEST_F(JudgeAnalysesTest, DocumentTagsFromTheJudge) {
  Switch on(true);
  files().set_replies({
      answer("s:0", R"([{"id":"s:1","scope":{"temporal_words":["weekend"],"habitual":true}}])"),
      answer("k:0", R"([{"id":"k:0","entities":[{"text":"Luigi's","kind":"Restaurant",)"
                    R"("closed_sets":["Italian"]}]}])"),
      answer("a:0", R"([{"id":"a:1","activity":[{"is_activity":true,"hypernym":"Sport",)"
                    R"("siblings":["hiking"]}]}])"),
      answer("l:0", R"([{"id":"l:1","location":["Blue Ridge"]}])"),
  });
  const std::vector<std::string_view> texts = {"dinner at Luigi's",
                                               "every weekend we hike the Blue Ridge"};
  // Four analyses are merged per text, lowercased and sorted. Text 0 gets the kind and the closed
  // set of its entity but not the name "Luigi's". Text 1 gets its temporal word, its activities,
  // its place joined into "blueridge", and the literal tag "habitual" because that flag is true.
  EXPECT_EQ(
      text::semantic_tags::batch_doc_semantic_tags(texts),
      (Lists{{"italian", "restaurant"}, {"blueridge", "habitual", "hiking", "sport", "weekend"}}));
  // One request per analysis, each with both texts, in a fixed order: scope, kinds, activities,
  // locations.
  EXPECT_EQ(requested_ids(), (std::vector<std::vector<std::string>>{
                                 {"s:0", "s:1"}, {"k:0", "k:1"}, {"a:0", "a:1"}, {"l:0", "l:1"}}));
}

TEST_F(JudgeAnalysesTest, FullTextTagQueryFromTheJudge) {
  Switch on(true);
  files().set_replies({answer("q:0", R"([{"id":"q:0","location":["Central Park"],"activity":)"
                                     R"([{"is_activity":true,"siblings":["Dining"]}]}])")});
  const index::model::LexicalIndex lexical = index::testing::ram_lexical({});
  auto query = index::model::build_lexical_query(lexical, "zz");
  ASSERT_TRUE(query.ok());
  // The user's term is searched in each field with that field's boost. The judge's tags,
  // normalised and with locations before activities, form a separate group on semantic_tags,
  // boosted by 5 as a whole, so they add to the typed term and don't replace it.
  EXPECT_EQ(query->to_string(lexical.index.schema()),
            "((content:zz headings:zz^1.4 important_terms:zz^2 entities:zz^2.4 "
            "temporal_terms:zz^1.1 semantic_tags:zz^5) "
            "(semantic_tags:centralpark! semantic_tags:dining!)^5)");
}

TEST_F(JudgeAnalysesTest, EvidenceClaimsAtIngest) {
  Switch on(true);
  files().set_replies({answer("evidence:0", "[" + evidence_result("evidence:0", 1) + "]")});
  records::DocRecord record;
  record.doc_id = "doc:1";
  record.source = "chat/1";
  // "Then " takes bytes 0 to 4, so the signal's range 5 to 27 covers exactly its evidence text.
  // The two-byte letter in the last word comes after the range and doesn't shift it.
  record.content = "Then I joined the hackathon in Z\xc3\xbcrich.";
  record.filters = {{"turn_id", "t7"}};
  // Both records hold the same text. Only evidence:0 has a result in the reply, so any difference
  // between their claims comes from matching results to records by position.
  std::vector<records::DocRecord> records = {record, record};
  records[1].doc_id = "doc:2";
  pipeline::build::attach_tovrin_evidence_claims(records);
  ASSERT_EQ(records[0].top_claims.size(), 1u);
  const records::Claim& claim = records[0].top_claims[0];
  // The signal's subject "I" is stored as "user", while predicate and object are taken over as
  // they are.
  EXPECT_EQ(claim.subject, "user");
  EXPECT_EQ(claim.predicate, "participated_in");
  EXPECT_EQ(claim.object, "the hackathon");
  EXPECT_FLOAT_EQ(claim.confidence, 0.6f);
  ASSERT_TRUE(claim.evidence.has_value());
  EXPECT_EQ(claim.evidence->text, "I joined the hackathon");
  // The turn id comes from the record's turn_id filter, not from the judge.
  EXPECT_EQ(claim.evidence->source_turn_id, "t7");
  EXPECT_EQ(claim.evidence->start_byte, 5u);
  EXPECT_EQ(claim.evidence->end_byte, 27u);
  EXPECT_TRUE(records[1].top_claims.empty());
}

}  // namespace
}  // namespace kelvarin::text::quiset_query
