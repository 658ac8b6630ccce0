#include "pipeline/build.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_probe_memory.hpp"
#include "fakes/python_without_spacy.hpp"
#include "fakes/use_fake_spacy.hpp"
#include "support/temp_dir.hpp"
#include "tier1/ner_daemon.hpp"

namespace kelvarin::pipeline::build {
namespace {

using testing::count_children;
using testing::ScopedEnv;
namespace fs = std::filesystem;

const std::string kKorean = "서울에 있는 대학교에서 열심히 공부하고 있습니다";
const std::string kEnglish = "Alpha met Beta at the Memory Index meeting";

records::Tier1DocInput doc(std::string id, std::string content) {
  records::Tier1DocInput input;
  input.id = std::move(id);
  input.source = "notes/" + input.id + ".md";
  input.content = std::move(content);
  return input;
}

config::PipelineOptions spacy_options() {
  config::PipelineOptions options;
  options.tier1_ner_provider = config::Tier1NerProvider::Spacy;
  return options;
}

class RankKeyEntitiesTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_fake_spacy(); }
  void TearDown() override {
    tier1::ner_daemon::NerDaemon::global()->daemon().stop();
    EXPECT_EQ(count_children(), 0u) << "a helper outlived its test";
  }
};

TEST(SpacyModelForText, ByLanguageOnlyForTheDefaultModel) {
  struct Case {
    std::string model;
    text::lang::Lang lang;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"en_core_web_sm", text::lang::Lang::Auto, kKorean, "ko_core_news_sm"},
      {"en_core_web_sm", text::lang::Lang::En, kKorean, "en_core_web_sm"},
      {"en_core_web_sm", text::lang::Lang::Zh, kEnglish, "zh_core_web_sm"},
      {"en_core_web_sm", text::lang::Lang::Es, kEnglish, "es_core_news_sm"},
      {"en_core_web_sm", text::lang::Lang::Auto, "我们在北京大学学习中文和历史", "zh_core_web_sm"},
      {"en_core_web_sm", text::lang::Lang::Auto, kEnglish, "en_core_web_sm"},
      {"en_core_web_lg", text::lang::Lang::Auto, kKorean, "en_core_web_lg"},
  };
  for (const Case& c : cases) {
    config::PipelineOptions options;
    options.spacy_model = c.model;
    options.lang = c.lang;
    EXPECT_EQ(options.spacy_model_for_text(c.text), c.expected) << c.text;
  }
}

TEST_F(RankKeyEntitiesTest, HeuristicProviderNeverStartsTheHelper) {
  const std::vector<records::Tier1DocInput> inputs = {doc("en", kEnglish), doc("ko", kKorean)};
  auto map = rank_key_entities_batched(inputs, config::PipelineOptions{});
  ASSERT_TRUE(map.ok());
  auto heuristic = tier1::HeuristicKeyEntityRanker().rank_docs(inputs);
  ASSERT_EQ(map->size(), heuristic->size());
  for (const auto& [id, entities] : *heuristic) {
    ASSERT_EQ(map->at(id).size(), entities.size());
    for (size_t i = 0; i < entities.size(); ++i) {
      EXPECT_EQ(map->at(id)[i].text, entities[i].text);
      EXPECT_EQ(map->at(id)[i].score, entities[i].score);
    }
  }
  EXPECT_EQ(count_children(), 0u);
}

TEST_F(RankKeyEntitiesTest, FailingModelGroupFallsBackToTheHeuristicRankerWithOneWarning) {
  const std::vector<records::Tier1DocInput> inputs = {doc("en", kEnglish), doc("ko", kKorean)};
  ::testing::internal::CaptureStderr();
  auto map = rank_key_entities_batched(inputs, spacy_options());
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(warnings,
            "warning: spacy ranker unavailable for model ko_core_news_sm (spaCy subprocess "
            "failed: Can't find model 'ko_core_news_sm'), falling back to heuristic\n");
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("en")[0].source, "spacy");
  EXPECT_EQ(map->at("en")[0].text, "Alpha");
  ASSERT_EQ(map->at("ko").size(), 1u);
  EXPECT_EQ(map->at("ko")[0].source, "heuristic-scored");
  EXPECT_EQ(map->at("ko")[0].label, "DOC");
}

TEST_F(RankKeyEntitiesTest, EveryGroupFromSpacyWhenEveryModelLoads) {
  ScopedEnv models("FAKE_SPACY_MODELS", "en_core_web_sm,ko_core_news_sm");
  const std::vector<records::Tier1DocInput> inputs = {doc("ko", kKorean), doc("en", kEnglish)};
  ::testing::internal::CaptureStderr();
  auto map = rank_key_entities_batched(inputs, spacy_options());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->at("en")[0].source, "spacy");
  EXPECT_TRUE(map->at("ko").empty());  // the helper found nothing capitalised
}

// Without spaCy for the interpreter the helper is started once for the whole build: every model
// group gets its warning with the same reason, and the heuristic entities. A later build starts
// nothing; nor does a first one (a new shared holder here) told by a probe memory.
TEST_F(RankKeyEntitiesTest, HelperWithoutSpacyIsStartedOnceForEveryModel) {
  const testing::TempDir dir("pipeline");
  const ScopedEnv starts("FAKE_PYTHON_STARTS", dir / "starts");
  const ScopedEnv python("SPACY_PYTHON", testing::python_without_spacy());
  const std::vector<records::Tier1DocInput> inputs = {
      doc("ko", kKorean), doc("en", kEnglish),
      doc("es", "El señor García visitó la ciudad de Málaga con Ana")};
  const std::string warnings = std::string("warning: spacy ranker unavailable for model ") +
                               "en_core_web_sm (" + testing::kNoSpacyReason +
                               "), falling back to heuristic\n" +
                               "warning: spacy ranker unavailable for model es_core_news_sm (" +
                               testing::kNoSpacyReason + "), falling back to heuristic\n" +
                               "warning: spacy ranker unavailable for model ko_core_news_sm (" +
                               testing::kNoSpacyReason + "), falling back to heuristic\n";
  const auto heuristic = tier1::HeuristicKeyEntityRanker().rank_docs(inputs);
  ASSERT_TRUE(heuristic.ok());

  const auto memory = std::make_shared<testing::FakeProbeMemory>();
  config::PipelineOptions told = spacy_options();
  told.spacy_probe_memory = memory;
  struct Step {
    std::string name;
    config::PipelineOptions options;
    std::function<void()> before;
    size_t starts;  // in all, after the step
  };
  const std::vector<Step> steps = {
      {"first build", spacy_options(), [] {}, 1},
      {"second build", spacy_options(), [] {}, 1},
      // Another default script is another shared holder, as a new process has.
      {"memory told of the failure", told,
       [&] {
         memory->held.emplace(*tier1::interpreter_identity(testing::python_without_spacy()),
                              testing::kNoSpacyReason);
         tier1::set_default_script_path_for_testing(dir / "other.py");
         fs::copy_file(testing::fake_spacy_script(), dir / "other.py");
       },
       1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    ::testing::internal::CaptureStderr();
    auto map = rank_key_entities_batched(inputs, step.options);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), warnings);
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(*map, *heuristic);
    EXPECT_EQ(testing::count_starts(dir / "starts"), step.starts);
    EXPECT_EQ(count_children(), 0u);
  }
  EXPECT_EQ(memory->recalls, 1);
  testing::use_fake_spacy();
}

TEST_F(RankKeyEntitiesTest, EmptyBatchMakesNoRequest) {
  auto map = rank_key_entities_batched({}, spacy_options());
  ASSERT_TRUE(map.ok());
  EXPECT_TRUE(map->empty());
  EXPECT_EQ(count_children(), 0u);
}

}  // namespace
}  // namespace kelvarin::pipeline::build
