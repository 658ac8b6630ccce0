/*
 * Checks how a judge's verdicts about a batch of texts become one sorted, duplicate-free tag list
 * per text. Some tests hand verdicts straight to the kind and scope converters; the others call
 * batch_doc_semantic_tags under a JudgeScope, whose fake judge returns canned answers and logs the
 * calls made to it. Kind and scope verdicts find their text through the number in their id ("k:1",
 * "s:1"), while activity and location lists are matched to texts by position. The canned answers
 * have to be set before the batch call that reads them.
 */
#include "text/semantic_tags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fake_judge.hpp"

namespace kelvarin::text::semantic_tags {
namespace {

using text::quiset_query::KindHit;
using text::quiset_query::KindVerdict;
using text::quiset_query::ScopeVerdict;
using Tags = std::vector<std::string>;
using Lists = std::vector<Tags>;

ScopeVerdict scope_verdict(std::string id, Tags temporal_words, bool habitual) {
  ScopeVerdict v;
  v.id = std::move(id);
  v.temporal_words = std::move(temporal_words);
  v.habitual = habitual;
  return v;
}

TEST(SemanticTagsTest, EmptyBatchContactsNothing) {
  // The switch is on here, so the empty call log comes from the empty batch and not from the
  // switch.
  testing::JudgeScope scope(true);
  EXPECT_TRUE(batch_doc_semantic_tags(std::vector<std::string_view>{}).empty());
  EXPECT_TRUE(scope.judge().calls().empty());
}

TEST(SemanticTagsTest, SwitchOffGivesOneEmptyListPerText) {
  testing::JudgeScope scope(false);
  // This verdict would tag text 0 with "restaurant" if the judge were asked, so a leak past the
  // switch would show in the result as well as in the call log.
  scope.judge().kinds = {KindVerdict{"k:0", {KindHit{"x", "restaurant", {}}}}};
  const std::vector<std::string_view> texts = {"a", "b", "c"};
  EXPECT_EQ(batch_doc_semantic_tags(texts), Lists(3));
  EXPECT_TRUE(scope.judge().calls().empty());
}

TEST(SemanticTagsTest, DefaultJudgeGivesNoTags) {
  testing::JudgeScope scope(true);
  // This has to follow the JudgeScope, so that the null setting is the one in force when the batch
  // runs.
  text::quiset_query::set_judge_analyses(nullptr);
  const std::vector<std::string_view> texts = {"we eat out", "the gym"};
  EXPECT_EQ(batch_doc_semantic_tags(texts), Lists(2));
}

TEST(SemanticTagsTest, DocKindTags) {
  struct Case {
    const char* name;
    std::vector<KindHit> hits;
    Tags expected;
  };
  // Kinds are matched whole and without regard to case: "BAR" counts, but "cafes" and the
  // untrimmed " gym" do not. The strings in a hit's third field become tags whatever its kind,
  // lower-cased and with empty ones dropped, so the person hit yields just "friend".
  const Case cases[] = {
      {"venue kind is lower-cased", {{"Luigi's", "Restaurant", {}}}, {"restaurant"}},
      {"other kinds give no kind tag but keep their closed sets",
       {{"Bob", "person", {"Friend", ""}}},
       {"friend"}},
      {"all twelve kinds",
       {{"t", "eat", {}},
        {"t", "BAR", {}},
        {"t", "gym", {}},
        {"t", "run", {}},
        {"t", "herb", {}},
        {"t", "food", {}},
        {"t", "cafe", {}},
        {"t", "park", {}},
        {"t", "drink", {}},
        {"t", "dining", {}},
        {"t", "exercise", {}},
        {"t", "restaurant", {}}},
       {"bar", "cafe", "dining", "drink", "eat", "exercise", "food", "gym", "herb", "park",
        "restaurant", "run"}},
      {"thing and near misses", {{"t", "thing", {}}, {"t", "cafes", {}}, {"t", " gym", {}}}, {}},
      {"duplicates across hits",
       {{"a", "gym", {"gym", "Sport"}}, {"b", "Gym", {"sport"}}},
       {"gym", "sport"}},
      {"no hits", {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(doc_kind_tags(KindVerdict{"k:0", c.hits}), c.expected) << c.name;
}

TEST(SemanticTagsTest, VerdictIdsNameTexts) {
  struct Case {
    const char* name;
    std::string id;
    int text;  // -1: the verdict is ignored
  };
  // The batch holds three texts, so 2 is the last valid index and "k:3" is already outside. The
  // number may carry a plus sign or leading zeros, but whatever follows the colon must parse as a
  // whole.
  const Case cases[] = {
      {"plain", "k:1", 1},
      {"first text", "k:0", 0},
      {"plus sign", "k:+2", 2},
      {"leading zero", "k:02", 2},
      {"beyond the batch", "k:7", -1},
      {"exactly the batch size", "k:3", -1},
      {"minus sign", "k:-1", -1},
      {"no digits", "k:", -1},
      {"plus only", "k:+", -1},
      {"letters", "k:1a", -1},
      {"other prefix", "s:1", -1},
      {"no colon", "k1", -1},
      {"overflow", "k:99999999999999999999", -1},
      {"blank inside", "k: 1", -1},
  };
  for (const auto& c : cases) {
    std::vector<KindVerdict> verdicts = {KindVerdict{c.id, {KindHit{"x", "gym", {}}}}};
    Lists expected(3);
    if (c.text >= 0) expected[c.text] = {"gym"};
    EXPECT_EQ(batch_doc_kind_tags(verdicts, 3), expected) << c.name;

    // Swapping the prefix reuses the table for scopes: "k:1" becomes "s:1" and is accepted, while
    // the wrong-prefix row "s:1" becomes "k:1", which the scope converter must ignore.
    std::string scope_id = c.id;
    if (scope_id.starts_with("k"))
      scope_id[0] = 's';
    else if (scope_id.starts_with("s"))
      scope_id[0] = 'k';
    Lists expected_scope(3);
    if (c.text >= 0) expected_scope[c.text] = {"habitual"};
    EXPECT_EQ(batch_doc_scope_tags({scope_verdict(scope_id, {}, true)}, 3), expected_scope)
        << c.name << " (scope)";
  }
}

TEST(SemanticTagsTest, LaterVerdictWins) {
  // "k:0" and "k:+0" both name text 0, so the last one replaces the first one's tags instead of
  // adding to them: "gym" is gone and "park" stays.
  std::vector<KindVerdict> kinds = {KindVerdict{"k:0", {KindHit{"a", "gym", {}}}},
                                    KindVerdict{"k:1", {KindHit{"b", "bar", {}}}},
                                    KindVerdict{"k:+0", {KindHit{"c", "park", {}}}}};
  EXPECT_EQ(batch_doc_kind_tags(kinds, 2), (Lists{{"park"}, {"bar"}}));

  std::vector<ScopeVerdict> scopes = {scope_verdict("s:0", {"weekend"}, true),
                                      scope_verdict("s:0", {"morning"}, false)};
  EXPECT_EQ(batch_doc_scope_tags(scopes, 1), (Lists{{"morning"}}));
}

TEST(SemanticTagsTest, ScopeTags) {
  struct Case {
    const char* name;
    ScopeVerdict verdict;
    Tags expected;
  };
  // Sorting is by byte value, which puts "Weekend" before "habitual" and "weekend" last. Words
  // that differ in case stay separate, while a word "habitual" and the flag's own tag merge into
  // one.
  const Case cases[] = {
      {"words kept as given, sorted, with habitual",
       scope_verdict("s:0", {"weekend", "Weekend"}, true),
       {"Weekend", "habitual", "weekend"}},
      {"duplicates removed",
       scope_verdict("s:0", {"daily", "daily", "habitual"}, true),
       {"daily", "habitual"}},
      {"not habitual", scope_verdict("s:0", {"tonight"}, false), {"tonight"}},
      {"empty verdict", scope_verdict("s:0", {}, false), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(batch_doc_scope_tags({c.verdict}, 1), Lists{c.expected}) << c.name;
  EXPECT_EQ(batch_doc_scope_tags({}, 2), Lists(2)) << "no verdicts";
}

TEST(SemanticTagsTest, UnionOfAllFourInOrder) {
  testing::JudgeScope scope(true);
  scope.judge().scope = {scope_verdict("s:1", {"weekend"}, true)};
  // The id "k:9" lies outside the batch of three, so "gym" must not turn up in any list.
  scope.judge().kinds = {KindVerdict{"k:0", {KindHit{"Blue Bottle", "Cafe", {"coffee"}}}},
                         KindVerdict{"k:9", {KindHit{"x", "gym", {}}}}};
  scope.judge().activities = {{"drink"}, {"hike", "walk"}, {}};
  // Location words come back in the judge's order, unsorted and possibly repeated.
  scope.judge().locations = {{"park", "cafe", "cafe"}, {"trail"}, {}};
  const std::vector<std::string_view> texts = {"coffee at Blue Bottle", "we hike on weekends",
                                               "nothing here"};
  Lists tags = batch_doc_semantic_tags(texts);
  // Text 0 draws "cafe" and "coffee" from its kind verdict, "drink" from activities and "park"
  // from locations, whose two further "cafe" entries vanish in the union.
  EXPECT_EQ(tags, (Lists{{"cafe", "coffee", "drink", "park"},
                         {"habitual", "hike", "trail", "walk", "weekend"},
                         {}}));
  EXPECT_EQ(scope.judge().calls(),
            (std::vector<std::string>{"scope/3", "kind/3", "activity/3", "location/3"}));
}

TEST(SemanticTagsTest, FailedExchangesContributeNothing) {
  testing::JudgeScope scope(true);
  // Scope and kind give nothing (a failed exchange); the categories still count.
  scope.judge().activities = {{"swim"}};
  // With no location entry for the one text, the missing list has to count as empty and not be
  // indexed.
  scope.judge().locations = {};
  const std::vector<std::string_view> texts = {"pool"};
  EXPECT_EQ(batch_doc_semantic_tags(texts), (Lists{{"swim"}}));
}

}  // namespace
}  // namespace kelvarin::text::semantic_tags
