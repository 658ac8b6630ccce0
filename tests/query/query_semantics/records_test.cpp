#include "query/query_semantics/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "common/json.hpp"

namespace kelvarin::query::query_semantics {
namespace {

std::string read_records_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares with a golden file; KELVARIN_UPDATE_GOLDEN=1 rewrites it instead.
void expect_records_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(KELVARIN_FIXTURES_DIR) + "/query_semantics/" + name;
  if (std::getenv("KELVARIN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, read_records_file(path)) << "golden file " << path;
}

QueryAnalysis full_analysis() {
  QueryAnalysis a;
  a.original_query = "Which \"blue\" cars did I buy in the past 2 weeks?";
  a.normalized_query = "which blue car did buy in the past week";
  a.kind = QueryKind::Which;
  a.quantity_intent = "count";
  a.subject_hint = "i";
  a.object_hint = "cars";
  a.temporal = QueryTemporal{"in the past 2 weeks", std::nullopt, "fuzzydate"};
  a.time_hint = QueryTimeHint::Past;
  a.intent = QueryIntent::TemporalFilter;
  a.query_routing_intent = QueryRoutingIntent::Count;
  a.evidence_requirements = {QueryEvidenceRelation::PersonalParticipation, 3,
                             QueryEvidenceOrder::EventDateAscending};
  a.raw_pos_tags = {{"cars", "NNS", 0.55}};
  a.spans = {{QuerySpanKind::NounPhrase, "\"blue\" cars", "blue car", 0.4f, "pos"}};
  a.augmented_query = "Which \"blue\" cars did I buy in the past 2 weeks? blue cars";
  return a;
}

TEST(QueryAnalysisJsonTest, MatchesGoldenFiles) {
  expect_records_golden("empty_analysis.json", to_pretty_json(QueryAnalysis{}));
  expect_records_golden("analysis.json", to_pretty_json(full_analysis()));
}

TEST(QueryAnalysisJsonTest, WritesScoresInTheirShortestForms) {
  struct Case {
    float span_score;
    double tag_score;
    const char* span_json;
    const char* tag_json;
  };
  const Case cases[] = {
      {0.4f, 0.55, "0.4", "0.55"},
      {1.0f, 1.0, "1.0", "1.0"},
      {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<double>::infinity(), "null",
       "null"},
  };
  for (const auto& c : cases) {
    const QuerySpan span{QuerySpanKind::Temporal, "t", "t", c.span_score, "session-anchor"};
    EXPECT_EQ(common::json::to_text(span),
              std::string(R"({"kind":"Temporal","text":"t","normalized":"t","score":)") +
                  c.span_json + R"(,"source":"session-anchor"})");
    const QueryPosTag tag{"w", "NN", c.tag_score};
    EXPECT_EQ(common::json::to_text(tag),
              std::string(R"({"word":"w","label":"NN","score":)") + c.tag_json + "}");
  }
  const QueryTemporal temporal{"temporal anchor: 2024-05-01", "2024-05-01", "session-anchor"};
  EXPECT_EQ(common::json::to_text(temporal),
            R"({"phrase":"temporal anchor: 2024-05-01","resolved_at":"2024-05-01",)"
            R"("source":"session-anchor"})");
  EXPECT_EQ(common::json::to_text(QueryEvidenceRequirements{}),
            R"({"relation":null,"minimum_distinct_objects":null,"order":null})");
}

TEST(QueryAnalysisTextTest, DebugForms) {
  struct Case {
    QueryEvidenceRequirements requirements;
    const char* expected;
  };
  const Case cases[] = {
      {{QueryEvidenceRelation::PersonalParticipation, 3, std::nullopt},
       "QueryEvidenceRequirements { relation: Some(PersonalParticipation), "
       "minimum_distinct_objects: Some(3), order: None }"},
      {{},
       "QueryEvidenceRequirements { relation: None, minimum_distinct_objects: None, order: None "
       "}"},
      {{QueryEvidenceRelation::PersonalAcquisition, 18446744073709551615u,
        QueryEvidenceOrder::EventDateAscending},
       "QueryEvidenceRequirements { relation: Some(PersonalAcquisition), "
       "minimum_distinct_objects: Some(18446744073709551615), order: Some(EventDateAscending) }"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(debug_string(c.requirements), c.expected);

  EXPECT_EQ(debug_name(QueryKind::HowMany), "HowMany");
  EXPECT_EQ(debug_name(QueryKind::Other), "Other");
  EXPECT_EQ(debug_name(QueryIntent::SharedRelation), "SharedRelation");
  EXPECT_EQ(debug_name(QuerySpanKind::QuestionWord), "QuestionWord");
  EXPECT_EQ(debug_name(QueryTimeHint::Mixed), "Mixed");
  EXPECT_EQ(debug_name(QueryRoutingIntent::Sequence), "Sequence");
}

TEST(QueryAnalysisTest, CopiesDeeply) {
  const QueryAnalysis original = full_analysis();
  QueryAnalysis copy = original;
  copy.spans[0].text = "changed";
  copy.raw_pos_tags.clear();
  copy.temporal->phrase = "changed";
  EXPECT_EQ(original, full_analysis());
  EXPECT_NE(copy, original);
}

}  // namespace
}  // namespace kelvarin::query::query_semantics
