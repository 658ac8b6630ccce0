/*
 * Checks the JSON text written from a memory index in two forms: a redacted one without document
 * text and most analysis tables, and a full one with six top-level tables. Indexes are built from
 * the small corpus, exported, and compared with golden files or searched for keys that must be
 * present or absent. Other tests call the posting and document writers directly, and the last one
 * shows that hash order and internal document numbers do not reach the full export.
 */
#include "index/model/export.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "index/index_fixture.hpp"
#include "index/memory_index_access.hpp"

namespace kelvarin::index {
namespace {

using model::LexicalBuild;
using model::MemoryIndex;
using namespace testing;  // NOLINT

// Skips the lexical index, which these exports do not need.
MemoryIndex build(std::vector<records::DocRecord> records) {
  return MemoryIndex::from_records_internal(std::move(records),
                                            {.lexical_build = LexicalBuild::kSkip});
}

// Binary mode keeps line endings as stored, so the comparison is byte for byte. A file that cannot
// be opened reads as an empty string, and the golden check then fails against any non-empty text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares with a golden file; KELVARIN_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(KELVARIN_FIXTURES_DIR) + "/index/" + name;
  // Only the variable's presence counts, so an empty value or 0 also rewrites the files. Nothing
  // is compared in that mode.
  if (std::getenv("KELVARIN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, read_file(path)) << "golden file " << path;
}

TEST(RedactedExportTest, MatchesGoldenFiles) {
  struct Case {
    const char* golden;
    std::vector<records::DocRecord> records;
  };
  auto corpus = small_corpus();
  // Only the first record gets these values, so the golden text shows optional fields both set and
  // unset.
  corpus[0].timestamp = "2024-05-01T10:00:00Z";
  corpus[0].provenance.timestamp = "2024-05-01T10:00:00Z";
  corpus[0].author_agent = "claude";
  const std::vector<Case> cases = {
      {"redacted_empty.json", {}},
      {"redacted_small.json", corpus},
  };
  for (const auto& c : cases) {
    MemoryIndex index = build(c.records);
    model::RedactedMemoryIndex redacted = index.redacted_for_export();
    auto text = redacted.to_json_pretty();
    ASSERT_TRUE(text.ok());
    expect_golden(c.golden, *text);
    // Two exports of one index are the same text.
    EXPECT_EQ(*index.redacted_for_export().to_json_pretty(), *text);
  }
}

TEST(RedactedExportTest, LeavesOutTextAndAnalysis) {
  auto corpus = small_corpus();
  MemoryIndex index = build(corpus);
  // Written straight into the tables to get a topic with no documents, which must appear as an
  // empty list and not be dropped.
  model::MemoryIndexTestAccess::tables(index).topic_to_docs["empty"] = {};
  const std::string text = *index.redacted_for_export().to_json_pretty();
  // The quotes make the search match whole JSON keys, not the same word inside a value. The last
  // item is unquoted because it is a piece of doc:alpha's text.
  for (const char* key :
       {"\"content\"", "\"author_agent\"", "\"filters\"", "\"headings\"", "\"section_chunks\"",
        "\"term_to_docs\"", "\"entity_to_docs\"", "\"claim_to_docs\"", "Deploy the gateway"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  EXPECT_NE(text.find("\"empty\": []"), std::string::npos);
  EXPECT_NE(text.find("\"group_id\": null"), std::string::npos);  // doc:gamma
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
}

TEST(RedactedExportTest, PostingEntriesAndMaps) {
  struct Case {
    float score;
    const char* text;
  };
  // Scores are written in the shortest form that fits a float. Widened to double first, 0.1f would
  // print as 0.10000000149011612. A whole number keeps its fraction, as in 1.0.
  const std::vector<Case> cases = {{0.1f, "0.1"}, {0.5f, "0.5"}, {0.8f, "0.8"}, {1.0f, "1.0"}};
  for (const auto& c : cases) {
    std::string out;
    common::json::Writer w(out);
    model::write_json(w, model::TermPosting{"doc:a", c.score});
    EXPECT_EQ(out, fmt::format("{{\"doc_id\":\"doc:a\",\"score\":{}}}", c.text));
  }
  model::TextMap<std::vector<model::EntityPosting>> map;
  // Inserted before alpha but expected after it, so the output has to follow key order and not
  // insertion order.
  map["zeta"] = {{"doc:b", 0.9f}};
  map["alpha"] = {{"doc:a", 0.9f}, {"doc:b", 0.4f}};
  std::string out;
  common::json::Writer w(out, common::json::Style::kPretty);
  model::write_posting_map(w, map);
  EXPECT_EQ(out,
            "{\n"
            "  \"alpha\": [\n"
            "    {\n"
            "      \"doc_id\": \"doc:a\",\n"
            "      \"score\": 0.9\n"
            "    },\n"
            "    {\n"
            "      \"doc_id\": \"doc:b\",\n"
            "      \"score\": 0.4\n"
            "    }\n"
            "  ],\n"
            "  \"zeta\": [\n"
            "    {\n"
            "      \"doc_id\": \"doc:b\",\n"
            "      \"score\": 0.9\n"
            "    }\n"
            "  ]\n"
            "}");

  // The text searched for below spans the line break in doc:alpha's content, written in JSON as a
  // backslash and n. Each chunk holds a single line, so a match could come only from the record's
  // own content.
  MemoryIndex index = build(small_corpus());
  std::string docs;
  common::json::Writer dw(docs, common::json::Style::kPretty);
  model::write_doc_map(dw, index.docs().map());
  EXPECT_LT(docs.find("\"doc:alpha\""), docs.find("\"doc:beta\""));
  // The records' written form leaves their own content out (chunks keep theirs).
  EXPECT_EQ(docs.find("Berlin.\\nThe gateway"), std::string::npos);
  EXPECT_NE(docs.find("\"section_chunks\""), std::string::npos);
}

TEST(FullExportTest, MatchesGoldenFiles) {
  struct Case {
    const char* golden;
    std::vector<records::DocRecord> records;
  };
  auto corpus = small_corpus();
  corpus[0].timestamp = "2024-05-01T10:00:00Z";
  const std::vector<Case> cases = {
      {"full_empty.json", {}},
      {"full_small.json", corpus},
  };
  for (const auto& c : cases) {
    // With claim tokens, so that claim_to_docs holds more than the participation list.
    const MemoryIndex index = MemoryIndex::from_records_internal(
        c.records, {.index_claim_tokens = true, .lexical_build = LexicalBuild::kSkip});
    auto text = model::to_json_pretty(index);
    ASSERT_TRUE(text.ok());
    expect_golden(c.golden, *text);

    // Exactly the six keys, in order.
    auto doc = common::json::Document::parse(*text);
    ASSERT_TRUE(doc.ok());
    // Members are collected in the order they appear in the text. The empty index goes through the
    // same check, so all six keys must be written even when their tables have no entries.
    std::vector<std::string> keys;
    for (const auto& member : doc->root().members())
      keys.emplace_back(member.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"docs", "entity_to_docs", "term_to_docs", "claim_to_docs",
                                        "topic_to_docs", "doc_type_to_docs"}));
  }
}

TEST(FullExportTest, EqualIndexesExportEqualText) {
  const MemoryIndex index = MemoryIndex::from_records_internal(
      small_corpus(), {.index_claim_tokens = true, .lexical_build = LexicalBuild::kSkip});
  // The same tables in other hash orders.
  MemoryIndex copy = index;
  model::MemoryIndexTables& copied = model::MemoryIndexTestAccess::tables(copy);
  {
    // Rehashes a copy of the map and wraps it in a new document table. The bucket count changes
    // and the entries do not, so only the iteration order can differ.
    records::DocMap docs = copy.docs().map();
    docs.rehash(512);
    copied.heavy->docs = model::DocTable(std::move(docs));
  }
  copied.entity_to_docs.rehash(512);
  copied.term_to_docs.rehash(512);
  copied.claim_to_docs.rehash(512);
  copied.topic_to_docs.rehash(512);
  copied.doc_type_to_docs.rehash(512);
  // Ids the document table does not hold, numbered in opposite orders.
  copied.topic_to_docs["zz"] = {copied.posting_number("doc:x")};
  // The first index numbers doc:x before doc:y and the second does the reverse, so the same id may
  // have different numbers in the two. The export has to write ids, and must sort the topics, to
  // come out equal.
  copied.topic_to_docs["aa"] = {copied.posting_number("doc:y")};
  // Starts again from the untouched index, so its tables have not been through the rehash above.
  MemoryIndex again = index;
  model::MemoryIndexTables& again_tables = model::MemoryIndexTestAccess::tables(again);
  again_tables.topic_to_docs["aa"] = {again_tables.posting_number("doc:y")};
  again_tables.topic_to_docs["zz"] = {again_tables.posting_number("doc:x")};
  // Compares the two changed indexes with each other, since the original lacks the added topics.
  EXPECT_EQ(*model::to_json_pretty(copy), *model::to_json_pretty(again));
  const std::string text = *model::to_json_pretty(again);
  // "music" comes from the corpus, where the topic is spelled "Music" and "MUSIC". Finding it
  // between the two added keys shows that built and added topics are sorted together.
  EXPECT_LT(text.find("\"aa\""), text.find("\"music\""));
  EXPECT_LT(text.find("\"music\""), text.find("\"zz\""));
}

}  // namespace
}  // namespace kelvarin::index
