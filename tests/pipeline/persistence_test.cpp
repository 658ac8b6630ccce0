#include "pipeline/persistence.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_judge.hpp"
#include "pipeline/build.hpp"
#include "pipeline/store/records.hpp"
#include "records/document.hpp"
#include "records/source.hpp"

namespace kelvarin::pipeline::persistence {
namespace {

records::DocRecord record() {
  records::DocRecord r;
  r.doc_id = "doc:1";
  r.source = "notes/a.md";
  r.content = "# A\nbody";
  r.timestamp = "2024-01-01";
  r.doc_length = 9;
  r.author_agent = "agent";
  r.group_id = "g";
  r.filters = {{"turn_id", "t1"}};
  r.probable_topic = "Topic";
  r.headings = {"A", "B"};
  r.doc_links = {"b.md"};
  r.key_phrases = {{"body", "noun_phrase"}};
  r.key_phrase_extraction_hash = "h";
  r.temporal_terms = {"year 2024"};  // derived fields do not travel
  r.content_hash = "ff";
  return r;
}

TEST(SourceDocumentFromRecordTest, CopiesTheDocumentFields) {
  const records::DocRecord r = record();
  const records::DocRecord before = r;
  records::source::SourceDocument expected;
  expected.doc_id = "doc:1";
  expected.source = "notes/a.md";
  expected.content = "# A\nbody";
  expected.concept_ = "A";
  expected.group_id = "g";
  expected.headings = {"A", "B"};
  expected.links = {"b.md"};
  expected.timestamp = "2024-01-01";
  expected.doc_length = 9;
  expected.author_agent = "agent";
  expected.filters = {{"turn_id", "t1"}};
  expected.key_phrases = {{"body", "noun_phrase"}};
  expected.key_phrase_extraction_hash = "h";
  EXPECT_EQ(source_document_from_record(r), expected);
  EXPECT_EQ(r, before);
}

TEST(SourceDocumentFromRecordTest, ConceptRules) {
  struct Case {
    std::string name;
    std::vector<std::string> headings;
    std::optional<std::string> topic;
    std::string concept_;
  };
  const std::vector<Case> cases = {
      {"first heading", {"First", "Second"}, "Topic", "First"},
      {"an empty first heading is kept", {"", "Second"}, "Topic", ""},
      {"no headings: the topic", {}, "Topic", "Topic"},
      {"no headings: an empty topic", {}, "", ""},
      {"neither: the doc id", {}, std::nullopt, "doc:1"},
  };
  for (const Case& c : cases) {
    records::DocRecord r = record();
    r.headings = c.headings;
    r.probable_topic = c.topic;
    EXPECT_EQ(source_document_from_record(r).concept_, c.concept_) << c.name;
  }
}

// A document indexed, stored and loaded again is the document that was given: every field comes
// back, the producer's concept and the document's own key phrases (without those the builder
// adds for the semantic tags) among them.
TEST(SourceDocumentFromRecordTest, AStoredRecordGivesItsDocumentBack) {
  struct Case {
    std::string name;
    std::string concept_;
    std::vector<std::string> headings;
    std::vector<records::source::KeyPhrase> key_phrases;
    std::vector<std::vector<std::string>> activities;  // the judge's, making semantic tags
  };
  const std::vector<Case> cases = {
      {"a concept that is no heading", "memory", {"Weekly"}, {}, {}},
      {"an empty concept", "", {"Weekly"}, {}, {}},
      {"a concept without headings", "board post b:1", {}, {}, {}},
      {"own phrases and tags", "memory", {}, {{"hiking", "noun_phrase"}}, {{"hiking", "outdoors"}}},
      {"own tag phrases and tags",
       "memory",
       {},
       {{"ship", "semantic_tag"}, {"outdoors", "semantic_tag"}},
       {{"hiking", "outdoors"}}},
      {"tags alone", "memory", {}, {}, {{"hiking", "outdoors"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::JudgeScope judge(!c.activities.empty());
    judge.judge().activities = c.activities;
    records::source::SourceDocument d;
    d.doc_id = "memory:1";
    d.source = "memory/1";
    d.content = "# Weekly\nWe walked up the ridge on Saturday.";
    d.concept_ = c.concept_;
    d.group_id = "g";
    d.headings = c.headings;
    d.links = {"b.md"};
    d.timestamp = "2024-06-01";
    d.doc_length = d.content.size();
    d.author_agent = "agent";
    d.filters = {{"memory_user_id", "u1"}};
    d.key_phrases = c.key_phrases;
    d.key_phrase_extraction_hash = "kph";
    const records::Tier1DocInput input =
        build::source_documents_to_tier1_inputs(std::span(&d, 1))[0];
    records::DocRecord built = build::build_doc_record_with_entities(d, input, {}, {});
    EXPECT_EQ(built.semantic_tags.empty(), c.activities.empty());

    auto stored = store::PersistedDocRecord::from_json(
        store::PersistedDocRecord::from_doc_record(std::move(built)).to_json());
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
    const records::DocRecord loaded = std::move(*stored).into_doc_record();
    // Compared in their JSON form, which names a differing field.
    EXPECT_EQ(source_document_from_record(loaded).to_json(), d.to_json());
  }
}

}  // namespace
}  // namespace kelvarin::pipeline::persistence
