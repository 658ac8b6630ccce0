#include "pipeline/persistence.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace kelvarin::pipeline::persistence
