#include "index/conversational_rerank.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/classification.hpp"

namespace kelvarin::index::conversational_rerank {
namespace {

using index::model::SearchResult;

// Documents and groups in memory, answering as the store does: the members of a group, or the
// document named by the key itself when the group has none.
class FakeSource final : public RerankDocSource {
 public:
  std::map<std::string, RerankDocView> docs;
  std::map<std::string, std::vector<std::string>> groups;
  mutable std::vector<std::map<std::string, std::string>> filters_seen;

  std::optional<RerankDocView> rerank_doc(std::string_view doc_id) const override {
    auto it = docs.find(std::string(doc_id));
    if (it == docs.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> group_member_ids(
      std::string_view group_key,
      const std::map<std::string, std::string>& filters) const override {
    filters_seen.push_back(filters);
    auto it = groups.find(std::string(group_key));
    if (it != groups.end()) return it->second;
    if (docs.count(std::string(group_key))) return {std::string(group_key)};
    return {};
  }

  void add(const std::string& group, const std::string& id, std::string content,
           std::optional<std::string> timestamp = std::nullopt,
           std::optional<std::string> author = std::nullopt) {
    docs[id] = RerankDocView{std::move(content), std::move(timestamp), std::move(author)};
    groups[group].push_back(id);
  }
};

SearchResult hit(std::string id, std::optional<std::string> group, float score) {
  SearchResult r;
  r.doc_id = std::move(id);
  r.source = "hit";
  r.group_id = std::move(group);
  r.score = score;
  r.score_breakdown.lexical_score = score;
  r.matched_terms = {"t"};
  return r;
}

std::vector<std::string> ids_of(const std::vector<SearchResult>& results) {
  std::vector<std::string> ids;
  for (const auto& r : results)
    ids.push_back(r.doc_id);
  return ids;
}

TEST(ConversationalRerankTest, TokenizeSimple) {
  struct Case {
    std::string text;
    std::unordered_set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Bob's new car, 2024!", {"2024"}},
      {"Alice BOUGHT a Telescope", {"alice", "bought", "telescope"}},
      {"北 京大学", {"京大学"}},  // one Han character is 3 bytes, two are 6
      {"½⅓ⅷ x", {"½⅓ⅷ"}},         // No and Nl count as alphanumeric
      {"ÉCOLE—ÉTÉ", {"école", "été"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenize_simple(c.text), c.expected) << c.text;
  }
}

TEST(ConversationalRerankTest, EmptyHitsGiveEmptyResult) {
  FakeSource source;
  source.add("g", "a", "text");
  EXPECT_TRUE(conversational_rerank({}, source, query::classification::classify("what about it"),
                                    {}, {}, nullptr)
                  .empty());
}

TEST(ConversationalRerankTest, GroupsPickedByBestScoreThenKey) {
  struct Case {
    std::string name;
    std::vector<float> group_scores;  // group gNN gets one member hit "mNN" with this score
    std::vector<std::string> dropped;
  };
  const std::vector<Case> cases = {
      {"the eleventh group is dropped", {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {"m10"}},
      {"equal best scores: the smaller key wins the last place",
       {1, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
       {"m10"}},
  };
  for (const auto& c : cases) {
    FakeSource source;
    std::vector<SearchResult> hits;
    for (size_t i = 0; i < c.group_scores.size(); ++i) {
      const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
      source.add("g" + n, "m" + n, "turn " + n);
      hits.push_back(hit("m" + n, "g" + n, c.group_scores[i]));
    }
    const auto results = conversational_rerank(
        hits, source, query::classification::classify("tell me more"), {}, {}, nullptr);
    const auto got = ids_of(results);
    EXPECT_EQ(got.size(), 10u) << c.name;
    for (const auto& id : c.dropped) {
      EXPECT_EQ(std::count(got.begin(), got.end(), id), 0) << c.name << ": " << id;
    }
  }
}

TEST(ConversationalRerankTest, BareMembersAndOrder) {
  FakeSource source;
  // Turns out of timestamp order in the store; t2 is the only hit.
  source.add("g", "t3", "later turn", "2024-01-03");
  source.add("g", "t1", "first turn", "2024-01-01");
  source.add("g", "t2", "middle turn", "2024-01-02");
  std::vector<SearchResult> hits = {hit("t2", "g", 4.0f)};
  const std::map<std::string, std::string> filters = {{"memory_user_id", "u1"}};
  const auto results = conversational_rerank(
      hits, source, query::classification::classify("tell me more"), {}, filters, nullptr);
  ASSERT_EQ(results.size(), 3u);
  // t2 is best in base; t1 and t3 tie at 0 and come in id order.
  EXPECT_EQ(ids_of(results), (std::vector<std::string>{"t2", "t1", "t3"}));
  EXPECT_FLOAT_EQ(results[0].score, 0.5f);
  EXPECT_EQ(results[0].source, "hit");  // the hit itself, only the score replaced
  EXPECT_EQ(results[0].score_breakdown.lexical_score, 4.0f);
  EXPECT_EQ(results[0].matched_terms, std::vector<std::string>{"t"});
  SearchResult bare;
  bare.doc_id = "t1";
  bare.group_id = "g";
  bare.score = 0.0f;
  EXPECT_EQ(results[1], bare);
  EXPECT_EQ(source.filters_seen, (std::vector<std::map<std::string, std::string>>{filters}));
}

TEST(ConversationalRerankTest, UngroupedHitsAreTheirOwnGroups) {
  FakeSource source;
  source.docs["a"] = {"alpha text", std::nullopt, std::nullopt};
  source.docs["b"] = {"beta text", std::nullopt, std::nullopt};
  std::vector<SearchResult> hits = {hit("a", std::nullopt, 2.0f), hit("b", std::nullopt, 1.0f)};
  const auto results = conversational_rerank(
      hits, source, query::classification::classify("tell me more"), {}, {}, nullptr);
  ASSERT_EQ(ids_of(results), (std::vector<std::string>{"a", "b"}));
  EXPECT_FLOAT_EQ(results[0].score, 1.0f);  // base and sess both normalised to 1
  EXPECT_FLOAT_EQ(results[1].score, 0.0f);
  EXPECT_EQ(results[0].group_id, std::nullopt);
}

// One group with a single hit: every normalised feature is 0, so the score is the speaker weight
// minus the question penalty.
TEST(ConversationalRerankTest, SpeakerAndQuestionFeatures) {
  struct Case {
    std::string name;
    std::string query;
    std::optional<std::string> content;  // none: the document is missing from the store
    std::optional<std::string> author;
    std::vector<std::string> entities;
    float expected;
  };
  const std::vector<Case> cases = {
      {"speaker prefix stripped, question penalised",
       "¿Qué pasó con Ana?",
       "Ana: ¿Qué pasó?",
       "Ana",
       {"Ana"},
       0.8f - 0.5f},
      {"first word after the speaker prefix",
       "¿Qué pasó con Ana?",
       "Ana:   qué tal",
       "Ana",
       {"ana"},
       0.8f - 0.5f},
      {"prefix only with the colon", "¿Qué pasó con Ana?", "Ana qué tal", "Ana", {}, 0.0f},
      {"speaker matched trimmed and lower-cased", "tell me more", "hello", " BOB ", {"bob"}, 0.8f},
      {"entities are lower-cased, not trimmed", "tell me more", "hello", "Bob", {" Bob"}, 0.0f},
      {"Han query without question word", "what 北京大学", "Is it?", std::nullopt, {}, 0.0f},
      {"Han query with question word", "他为什么没来", "Is it?", std::nullopt, {}, -0.5f},
      {"Chinese question word in the turn", "why not", "他为什么没来", std::nullopt, {}, -0.5f},
      {"full-width question mark", "who came", "好了？", std::nullopt, {}, -0.5f},
      {"turn ending with ?", "where is it", "Do you know where?", std::nullopt, {}, -0.5f},
      {"auxiliary opens a question turn", "where is it", "do it now", std::nullopt, {}, -0.5f},
      {"auxiliary does not open a question query",
       "do it now",
       "do it now",
       std::nullopt,
       {},
       0.0f},
      {"query without words", "?!", "Is it?", std::nullopt, {}, 0.0f},
      {"missing document", "where is it", std::nullopt, "Ana", {"ana"}, 0.0f},
  };
  for (const auto& c : cases) {
    FakeSource source;
    source.groups["g"] = {"m"};
    if (c.content) source.docs["m"] = {*c.content, std::nullopt, c.author};
    const auto results =
        conversational_rerank({hit("m", "g", 1.0f)}, source,
                              query::classification::classify(c.query), c.entities, {}, nullptr);
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0].score, c.expected) << c.name;
  }
}

TEST(ConversationalRerankTest, BestInEveryFeatureScoresTheMaximum) {
  FakeSource source;
  source.add("g1", "a", "alice: I bought the telescope", "1", "Alice");
  source.add("g2", "b", "nothing here", "1", "Carol");
  std::vector<SearchResult> hits = {hit("b", "g2", 1.0f), hit("a", "g1", 2.0f)};
  const auto results = conversational_rerank(
      hits, source, query::classification::classify("telescope"), {"Alice"}, {}, nullptr);
  ASSERT_EQ(ids_of(results), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(results[0].score, 3.3f);
  EXPECT_EQ(results[1].score, 0.0f);
}

TEST(ConversationalRerankTest, ContextWindowCoversTwoTurnsEachSide) {
  FakeSource source;
  // Only t1 mentions the telescope; t2 and t3 see it in their window, t4 does not.
  source.add("g", "t1", "the telescope arrived", "1");
  source.add("g", "t2", "nice", "2");
  source.add("g", "t3", "indeed", "3");
  source.add("g", "t4", "okay", "4");
  std::vector<SearchResult> hits = {hit("t4", "g", 1.0f)};
  const auto results = conversational_rerank(
      hits, source, query::classification::classify("telescope"), {}, {}, nullptr);
  // ctx is 1 for t1..t3 and 0 for t4; t4 alone has the base.
  ASSERT_EQ(ids_of(results), (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
  EXPECT_EQ(results[0].score, 1.5f);
  EXPECT_EQ(results[3].score, 0.5f);
}

TEST(ConversationalRerankTest, AllowedIdsHideMembers) {
  FakeSource source;
  source.add("g", "visible", "visible turn", "1");
  source.add("g", "hidden", "superseded turn", "2");
  std::vector<SearchResult> hits = {hit("visible", "g", 1.0f)};
  const query::DocIdSet allowed = {"visible"};
  struct Case {
    std::string name;
    std::optional<query::DocIdSet> allowed;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"with an allow-list", allowed, {"visible"}},
      {"without one", std::nullopt, {"visible", "hidden"}},
  };
  for (const auto& c : cases) {
    const auto results =
        conversational_rerank(hits, source, query::classification::classify("tell me more"), {}, {},
                              c.allowed ? &*c.allowed : nullptr);
    EXPECT_EQ(ids_of(results), c.expected) << c.name;
  }
}

TEST(ConversationalRerankTest, HitsOutsideTheMembersAreDropped) {
  FakeSource source;
  source.add("g", "member", "a turn", "1");
  // "stray" claims group g but the store does not list it.
  std::vector<SearchResult> hits = {hit("stray", "g", 5.0f), hit("member", "g", 1.0f)};
  const auto results = conversational_rerank(
      hits, source, query::classification::classify("tell me more"), {}, {}, nullptr);
  EXPECT_EQ(ids_of(results), std::vector<std::string>{"member"});
  EXPECT_EQ(results[0].score, 0.0f);  // a single candidate: every normalised feature is 0
}

}  // namespace
}  // namespace kelvarin::index::conversational_rerank
