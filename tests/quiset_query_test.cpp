/*
 * Checks the layer between callers and a replaceable judge that analyzes batches of texts. A
 * global switch that is off and an empty batch both stop a request before the judge sees it;
 * otherwise the judge's answers pass through, with per-text lists made to fit the number of texts.
 * A scope object sets the switch and installs a fake judge for one test or one loop pass, and puts
 * the previous judge back at its end.
 */
#include "quiset_query.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_judge.hpp"

namespace kelvarin::quiset_query {
namespace {

using Lists = std::vector<std::vector<std::string>>;

TEST(QuisetQueryTest, SwitchIsOffByDefault) {
  // Runs without a scope object, as one would set the switch and hide the default.
  EXPECT_FALSE(TOVRIN_ENABLED.load());
}

TEST(QuisetQueryTest, SwitchOffOrEmptyBatchNeverAsksTheJudge) {
  const std::vector<std::string_view> three = {"a", "b", "c"};
  const std::vector<std::string_view> none;
  struct Case {
    const char* name;
    bool enabled;
    const std::vector<std::string_view>* texts;
  };
  const Case cases[] = {
      {"switch off", false, &three},
      {"empty batch, switch on", true, &none},
      {"empty batch, switch off", false, &none},
  };
  for (const auto& c : cases) {
    testing::JudgeScope scope(c.enabled);
    // The judge has answers ready, so a request that slipped past the switch would show up as a
    // non-empty result.
    scope.judge().scope = {ScopeVerdict{"s:0", "", {"weekend"}, "", true}};
    scope.judge().kinds = {KindVerdict{"k:0", {}}};
    scope.judge().activities = {{"hike"}, {}, {}};
    scope.judge().locations = {{"park"}, {}, {}};
    // The per-text analyses still return one list for each text, all empty, while the verdict
    // analyses return nothing at all.
    const size_t n = c.texts->size();
    EXPECT_TRUE(analyze_scope_verdicts(*c.texts).empty()) << c.name;
    EXPECT_TRUE(analyze_kind_verdicts(*c.texts).empty()) << c.name;
    EXPECT_EQ(analyze_activity_categories(*c.texts), Lists(n)) << c.name;
    EXPECT_EQ(analyze_location_categories(*c.texts), Lists(n)) << c.name;
    EXPECT_TRUE(scope.judge().calls().empty()) << c.name;
  }
}

TEST(QuisetQueryTest, SwitchOnPassesTheJudgesAnswers) {
  testing::JudgeScope scope(true);
  scope.judge().scope = {ScopeVerdict{"s:1", "hiking", {"weekend"}, "hills", true}};
  scope.judge().kinds = {KindVerdict{"k:0", {KindHit{"Luigi's", "restaurant", {"food"}}}}};
  scope.judge().activities = {{"hike"}};            // short: padded to one entry per text
  scope.judge().locations = {{"park"}, {}, {"x"}};  // long: cut to one entry per text
  // Two texts against one activity list and three location lists: the first is padded to two and
  // the second loses its "x".
  const std::vector<std::string_view> texts = {"dinner at Luigi's", "every weekend we hike"};

  std::vector<ScopeVerdict> verdicts = analyze_scope_verdicts(texts);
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
  // The log names each analysis with its batch size, and shows one request per call.
  EXPECT_EQ(scope.judge().calls(),
            (std::vector<std::string>{"scope/2", "kind/2", "activity/2", "location/2"}));
}

TEST(QuisetQueryTest, BuiltInImplementationHasNoJudge) {
  testing::JudgeScope scope(true);
  set_judge_analyses(nullptr);  // the scope puts the previous implementation back afterwards
  const std::vector<std::string_view> texts = {"a", "b"};
  EXPECT_TRUE(analyze_scope_verdicts(texts).empty());
  EXPECT_TRUE(analyze_kind_verdicts(texts).empty());
  // Even with no judge, callers can index the result by text.
  EXPECT_EQ(analyze_activity_categories(texts), Lists(2));
  EXPECT_EQ(analyze_location_categories(texts), Lists(2));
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
    return Lists(texts.size());
  }
  std::vector<std::vector<std::string>> location_categories(
      std::span<const std::string_view> texts) override {
    return Lists(texts.size());
  }
  std::vector<std::vector<GroundedEvidenceSignal>> evidence_signals(
      std::span<const std::string_view>) override {
    ++calls;
    GroundedEvidenceSignal signal;
    signal.kind = "relation";
    // One list whatever the batch size, so that the caller has to fill up the rest.
    return {{signal}};
  }
  int calls = 0;
};

TEST(QuisetQueryTest, EvidenceSignalsOneListPerText) {
  const std::vector<std::string_view> texts = {"a", "b", "c"};
  using Signals = std::vector<std::vector<GroundedEvidenceSignal>>;
  for (const bool enabled : {false, true}) {
    testing::JudgeScope scope(enabled);
    // The test keeps its own pointer to read the call count after the judge is handed over.
    auto judge = std::make_shared<OneSignalJudge>();
    set_judge_analyses(judge);
    const Signals signals = analyze_evidence_signals_bulk(texts);
    ASSERT_EQ(signals.size(), 3u) << enabled;
    EXPECT_EQ(signals[0].size(), enabled ? 1u : 0u);
    EXPECT_TRUE(signals[1].empty() && signals[2].empty());
    EXPECT_EQ(judge->calls, enabled ? 1 : 0);
    // An empty batch must not reach the judge even when the switch is on, so the count stays the
    // same.
    EXPECT_TRUE(analyze_evidence_signals_bulk({}).empty());
    EXPECT_EQ(judge->calls, enabled ? 1 : 0);
  }
  // A judge that cannot read evidence, and the built-in one, give empty lists.
  testing::JudgeScope scope(true);
  // The scopes of the loop have ended, so this one's fake judge answers, not the one with a
  // signal.
  EXPECT_EQ(analyze_evidence_signals_bulk(texts), Signals(3));
  set_judge_analyses(nullptr);
  EXPECT_EQ(analyze_evidence_signals_bulk(texts), Signals(3));
}

}  // namespace
}  // namespace kelvarin::quiset_query
