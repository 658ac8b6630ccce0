/*
 * Checks that index records survive being written as JSON and read back. Builder functions supply
 * one richly filled and one nearly empty example, and expect_round_trip sends a value through the
 * compact, pretty and tree forms and compares the result for equality. Ordinary writers leave out
 * a record's content, so tests that use them clear that field first, while separate checks cover
 * the writer that keeps it.
 */
#include "index/records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace kelvarin::index::model {
namespace {

// The largest 64-bit value fits neither a signed 64-bit integer nor, exactly, a double, so a
// reader or writer that passes through either would change it and fail the comparison.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

SectionChunk full_chunk() {
  SectionChunk c;
  c.chunk_id = "chunk:00112233445566ff";
  c.heading = "Deploy \"blue\"";
  // Quotes in the heading, a newline and a tab here, and characters of two and four bytes make the
  // writer escape what JSON requires and keep the UTF-8 intact.
  c.content = "Run the deploy\n\tthen caf\xc3\xa9 \xf0\x9f\x9a\x80";
  c.start_line = 3;
  c.end_line = kU64Max;
  c.timestamp = "2024-05-01T12:00:00Z";
  c.key_entities = {"Deploy", "caf\xc3\xa9"};
  c.important_terms = {"deploy"};
  return c;
}

ClaimEvidence full_evidence() {
  ClaimEvidence e;
  e.source_document_id = "doc:0123456789abcdef";
  e.source = "notes/deploy.md";
  e.source_turn_id = "turn-7";
  e.source_chunk_id = "chunk:00112233445566ff";
  e.text = "I will deploy";
  e.start_byte = 0;
  e.end_byte = kU64Max;
  return e;
}

Claim full_claim() {
  Claim c;
  c.subject = "user";
  c.predicate = "participated_in";
  c.object = "the release";
  // 0.82 has no exact binary form, and the records are compared for equality, so the writer must
  // print enough digits to restore the same float.
  c.confidence = 0.82f;
  c.status = ClaimStatus::kCompleted;
  c.event_time = "yesterday";
  c.evidence = full_evidence();
  return c;
}

DocRecord full_record() {
  DocRecord r;
  r.doc_id = "doc:0123456789abcdef";
  r.source = "notes/deploy.md";
  r.content = "# Deploy\nRun the deploy on Monday.";
  r.timestamp = "2024-05-01T12:00:00Z";
  r.doc_length = kU64Max;
  r.author_agent = "claude-code";
  r.group_id = "session-1";
  r.filters = {{"b", "2"}, {"a", "1"}, {"turn_id", "turn-7"}};
  r.probable_topic = "Deploy";
  r.doc_type_guess = "runbook";
  // The empty heading must come back as an element of its own; dropping it would shorten the list.
  r.headings = {"Deploy", ""};
  r.doc_links = {"docs/runbook.md"};
  r.temporal_terms = {"monday"};
  // One entity has a score and the other has none, so both states of the optional pass through the
  // same list.
  r.key_entities = {{"Deploy", "CONCEPT", 2, 8, 0.1f, "heuristic-scored"},
                    {"Monday", "PROPN", 0, kU64Max, std::nullopt, "spacy"}};
  r.important_terms = {{"deploy", 0.1f, "yake-style"}, {"run deploy", 3.0f, "rake-style"}};
  r.section_chunks = {full_chunk(), SectionChunk{}};
  r.key_phrases = {{"deploy", "semantic_tag"}};
  r.key_phrase_extraction_hash = "abc123";
  // Covers a fraction that is inexact in binary, a negative, zero, a very small number and the
  // largest finite float, all of which must return unchanged.
  r.embedding = std::vector<float>{0.1f, -1.5f, 0.0f, 1e-7f, 3.4028235e38f};
  // Sits next to the full claim in one list, so that fields left unset here cannot pick up values
  // from their neighbour unnoticed.
  Claim bare;
  bare.subject = "Deploy";
  bare.predicate = "mentions";
  bare.object = "";
  bare.confidence = 0.55f;
  r.top_claims = {full_claim(), bare};
  r.provenance = {"notes/deploy.md", "2024-05-01T12:00:00Z", "heuristic", "yake-style",
                  "v1-memory-hybrid"};
  r.content_hash = "f00d";
  r.semantic_tags = {"kind:runbook", "scope:habitual"};
  return r;
}

// A record with every optional absent and every list empty.
DocRecord empty_record() {
  DocRecord r;
  r.provenance.index_version = "v1-memory-hybrid";
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Works for any record type offering the JSON writers and both readers, text and bytes. The ASSERT
// macros need a void function and leave only this helper when they fail, so the calling test goes
// on to its next value.
template <typename T>
void expect_round_trip(const T& value, const std::string& name) {
  for (std::string text : {value.to_json(), value.to_json_pretty()}) {
    auto back = T::from_json(text);
    ASSERT_TRUE(back.ok()) << name << ": " << back.error().message() << "\n" << text;
    EXPECT_EQ(*back, value) << name << "\n" << text;
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto from_bytes = T::from_json_bytes(bytes);
    ASSERT_TRUE(from_bytes.ok()) << name << ": " << from_bytes.error().message();
    EXPECT_EQ(*from_bytes, value) << name;
  }
  // Through the tree form and printed: the keys come out sorted, the values unchanged.
  std::string printed = value.to_json_tree().dump();
  auto back = T::from_json(printed);
  ASSERT_TRUE(back.ok()) << name << ": " << back.error().message() << "\n" << printed;
  EXPECT_EQ(*back, value) << name << "\n" << printed;
}

TEST(RecordsRoundTripTest, EveryRecordReadsBackEqual) {
  ClaimEvidence bare_evidence;
  Claim bare_claim;
  for (ClaimStatus status : {ClaimStatus::kPlanned, ClaimStatus::kOngoing, ClaimStatus::kCompleted,
                             ClaimStatus::kNegated}) {
    Claim c = full_claim();
    // Each status has its own written name, and a name the reader did not know or mixed up would
    // show here.
    c.status = status;
    expect_round_trip(c, std::string(claim_status_name(status)));
  }
  expect_round_trip(full_chunk(), "full chunk");
  expect_round_trip(SectionChunk{}, "empty chunk");
  expect_round_trip(full_evidence(), "full evidence");
  expect_round_trip(bare_evidence, "bare evidence");
  expect_round_trip(full_claim(), "full claim");
  expect_round_trip(bare_claim, "bare claim");
  expect_round_trip(Provenance{}, "empty provenance");
  expect_round_trip(full_record().provenance, "full provenance");
  DocRecord full = full_record();
  full.content.clear();  // the written form leaves the text out
  expect_round_trip(full, "full record");
  expect_round_trip(empty_record(), "empty record");
  DocRecord empty_embedding = empty_record();
  // Here the embedding is set to an empty list, whereas empty_record leaves the field alone; the
  // reader must give back what was written in either case.
  empty_embedding.embedding = std::vector<float>{};
  expect_round_trip(empty_embedding, "empty embedding");
}

TEST(RecordsRoundTripTest, ContentOnlyWithTheContentWriter) {
  const DocRecord r = full_record();
  // Section chunks have a "content" key too, and theirs is still written. Searching for the
  // leading "#" singles out the record's own text, and the pretty form needs its own pattern
  // because it puts a space after the colon.
  EXPECT_EQ(r.to_json().find("\"content\":\"#"), std::string::npos);
  EXPECT_EQ(r.to_json_pretty().find("\"content\": \"#"), std::string::npos);
  auto without = DocRecord::from_json(r.to_json());
  ASSERT_TRUE(without.ok()) << without.error().message();
  // A record without the key reads as empty text and not as an error.
  EXPECT_EQ(without->content, "");

  const std::string with = r.to_json_with_content();
  // rfind with position 0 can match only at the start, so this is a prefix test. It fixes the
  // order of the first keys, with content between source and timestamp. In the raw string \n is a
  // backslash and an n, as JSON writes a newline.
  EXPECT_EQ(with.rfind(R"({"doc_id":"doc:0123456789abcdef","source":"notes/deploy.md",)"
                       R"("content":"# Deploy\nRun the deploy on Monday.","timestamp":)",
                       0),
            0u)
      << with;
  auto back = DocRecord::from_json(with);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, r);

  auto list = records_from_json(to_json_with_content({r, empty_record()}));
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, (std::vector<DocRecord>{r, empty_record()}));
}

TEST(RecordsRoundTripTest, ListsOfRecords) {
  DocRecord full = full_record();
  // The list writers used below omit content as well, so a record that kept it would not compare
  // equal after reading.
  full.content.clear();
  const std::vector<DocRecord> records = {full, empty_record()};
  for (const std::string& text :
       {to_json(records), to_json_pretty(records), to_json_tree(records).dump()}) {
    auto back = records_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, records);
  }
  EXPECT_EQ(to_json(std::vector<DocRecord>{}), "[]");
  // The pretty writer also prints an empty list as two brackets, with no line break between them.
  EXPECT_EQ(to_json_pretty(std::vector<DocRecord>{}), "[]");
  // Spaces around and inside the brackets must not matter to the reader.
  auto none = records_from_json(" [ ] ");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kelvarin::index::model
