/*
 * Checks the lists of terms and entities made for each page, both as values and as printed JSON.
 * Most of it runs on the graph from two_pages(), one page with text and one empty, to show that a
 * page without results still gets its record. Printed output is caught with the capture functions
 * of GoogleTest, which must be started before the call under test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis.hpp"
#include "pipeline/build.hpp"
#include "records/source.hpp"
#include "records/tier1.hpp"
#include "support/scoped_env.hpp"
#include "tier1/rankers.hpp"
#include "workspace/adapters/source_documents.hpp"
#include "workspace/graph/graph.hpp"

namespace kelvarin::engine::analysis {
namespace {

using kelvarin::testing::ScopedEnv;

using pipeline::config::Tier1NerProvider;
using pipeline::config::Tier1TermRankerKind;

// Cuts only the extension, so a folder in the path would become part of the concept; the callers
// here pass bare file names.
workspace::graph::Page inspection_page(const std::string& rel_path, const std::string& content) {
  workspace::graph::Page p;
  p.rel_path = rel_path;
  p.path = rel_path;
  const std::string stem = rel_path.substr(0, rel_path.rfind('.'));
  p.raw_concept = stem;
  p.concept_ = workspace::graph::normalize_concept(stem);
  p.content = content;
  return p;
}

workspace::graph::Graph two_pages() {
  workspace::graph::Graph g;
  g.pages = {
      inspection_page("deploy.md",
                      "# Deploy Guide\n\nThe Release Team runs the deploy pipeline. The deploy "
                      "pipeline checks the API gateway before the Release Team signs off.\n"),
      inspection_page("empty.md", "")};
  return g;
}

// Every page gets a record, in page order, even one without terms; each ranker names itself.
TEST(ShowTier1TermsTest, EveryPageByTheChosenRanker) {
  struct Case {
    Tier1TermRankerKind kind;
    std::string source;
  };
  const Case cases[] = {
      {Tier1TermRankerKind::Yake, "yake-style"},
      {Tier1TermRankerKind::Rake, "rake-style"},
      {Tier1TermRankerKind::Textrank, "textrank-style"},
      {Tier1TermRankerKind::Cvalue, "cvalue-style"},
  };
  const workspace::graph::Graph graph = two_pages();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::vector<records::Tier1DocTerms> docs = tier1_doc_terms(graph, c.kind);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].id, "deploy.md");
    EXPECT_EQ(docs[0].source, "deploy.md");
    // Without this check the loop below would pass on an empty list and prove nothing about the
    // ranker's name.
    ASSERT_FALSE(docs[0].important_terms.empty());
    for (const records::RankedTerm& term : docs[0].important_terms)
      EXPECT_EQ(term.source, c.source);
    EXPECT_EQ(docs[1].id, "empty.md");
    EXPECT_TRUE(docs[1].important_terms.empty());
  }
}

// A page without terms is printed with an empty array, and a graph without pages as "[]", each
// followed by a newline.
TEST(ShowTier1TermsTest, PrintedAsOnePrettyArray) {
  workspace::graph::Graph graph;
  graph.pages = {inspection_page("empty.md", "")};
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(show_tier1_terms(graph, Tier1TermRankerKind::Rake).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[\n  {\n    \"id\": \"empty.md\",\n    \"source\": \"empty.md\",\n"
            "    \"important_terms\": []\n  }\n]\n");

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(show_tier1_terms(workspace::graph::Graph{}, Tier1TermRankerKind::Yake).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[]\n");
}

TEST(ShowTier1EntitiesTest, EntitiesPrintedWithTheirKeysInOrder) {
  // The end offset is just past the text: "API" covers 4 to 7. The missing score is printed as
  // null, so the key stays.
  records::Tier1DocEntities doc{"a.md", "a.md", {{"API", "ACRONYM", 4, 7, std::nullopt, "x"}}};
  EXPECT_EQ(records::to_json_pretty(std::vector<records::Tier1DocEntities>{doc}),
            "[\n  {\n    \"id\": \"a.md\",\n    \"source\": \"a.md\",\n    \"key_entities\": [\n"
            "      {\n        \"text\": \"API\",\n        \"label\": \"ACRONYM\",\n"
            "        \"start\": 4,\n        \"end\": 7,\n        \"score\": null,\n"
            "        \"source\": \"x\"\n      }\n    ]\n  }\n]");
  EXPECT_EQ(records::to_json_pretty(std::vector<records::Tier1DocEntities>{}), "[]");
}

// The heuristic provider shows the heuristic ranker's entities; spaCy without an interpreter
// warns once and shows the same entities for every page.
TEST(ShowTier1EntitiesTest, HeuristicAndSpacyFallback) {
  const workspace::graph::Graph graph = two_pages();
  const std::vector<records::source::SourceDocument> documents =
      workspace::adapters::graph_to_source_documents(graph);
  // The expected entities come from running the heuristic ranker directly on the same documents,
  // so the test holds no list of its own that would need care when the heuristic changes.
  tier1::EntityMap ranked = *tier1::HeuristicKeyEntityRanker{}.rank_docs(
      pipeline::build::source_documents_to_tier1_inputs(documents));
  // operator[] gives an empty list for an unknown id, so the next line also catches a missing
  // page.
  const std::vector<records::Tier1Entity> expected = ranked["deploy.md"];
  ASSERT_FALSE(expected.empty());

  ::testing::internal::CaptureStderr();
  auto heuristic = tier1_doc_entities(graph, Tier1NerProvider::Heuristic, "en_core_web_sm");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(heuristic.ok());
  ASSERT_EQ(heuristic->size(), 2u);
  EXPECT_EQ((*heuristic)[0].id, "deploy.md");
  EXPECT_EQ((*heuristic)[0].key_entities, expected);
  EXPECT_EQ((*heuristic)[1].id, "empty.md");

  // Names an interpreter that does not exist, so the fallback is reached even on a machine where
  // spaCy is installed. The setting has to stay in place until the call below is done.
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent");
  ::testing::internal::CaptureStderr();
  auto spacy = tier1_doc_entities(graph, Tier1NerProvider::Spacy, "en_core_web_sm");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The helper's own start-up note may come first; the fallback is said once, as the last line.
  const size_t at = err.find("warning: spacy ranker unavailable (");
  ASSERT_NE(at, std::string::npos) << err;
  // Searches from one past the first hit, since at itself is the start of a "warning:".
  EXPECT_EQ(err.find("warning:", at + 1), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("), falling back to heuristic\n")) << err;
  // The first newline after the warning is the last character, so the warning is one line with
  // nothing after it.
  EXPECT_EQ(err.find('\n', at), err.size() - 1) << err;
  ASSERT_TRUE(spacy.ok());
  EXPECT_EQ(*spacy, *heuristic);
}

}  // namespace
}  // namespace kelvarin::engine::analysis
