/*
 * Tests that pin down the JSON form of document records, of the envelope that stores them and of
 * chunk lifecycle entries: the exact text written, the values read back and the messages of failed
 * reads. Small builders supply records, which go through from_doc_record and to_json, then back
 * through from_json and into_doc_record. kMinimalJson ties the tests together: it is the expected
 * output for minimal_record() and also the base text that with_member edits into malformed input.
 * A change to that record or to the key layout therefore also shifts the column numbers in the
 * expected errors.
 */
#include "pipeline/store/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "records/chunk_lifecycle.hpp"

namespace kelvarin::pipeline::store {
namespace {

using records::DocRecord;

// Reads the whole file in binary mode, so line endings arrive unchanged on every platform. A file
// that cannot be opened gives an empty string, not an error, and is left for the caller's parse
// check to report.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(KELVARIN_FIXTURES_DIR) + "/records/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The full record of the document-record fixture, with content.
DocRecord full_record() {
  auto record = DocRecord::from_json(read_fixture("doc_record.json"));
  // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so only
  // compile in void functions. The streamed message is evaluated only when the check fails, so
  // error() is not called on a successful read.
  EXPECT_TRUE(record.ok()) << record.error().message();
  DocRecord r = std::move(record).value();
  r.content = "# Deploy\nRun the deploy on Monday.";
  return r;
}

// Sets only three strings and leaves the other fields at their defaults. Reading a text with an
// optional key left out can thus be compared with this record to show that the key fell back to
// its default. Keep it in step with kMinimalJson.
DocRecord minimal_record() {
  DocRecord r;
  r.doc_id = "d";
  r.source = "s.md";
  r.content = "c";
  return r;
}

// The written form of minimal_record(): every optional null, every list empty.
const std::string kMinimalJson =
    R"({"doc_id":"d","source":"s.md","content":"c","timestamp":null,"doc_length":0,)"
    R"("author_agent":null,"group_id":null,"filters":{},"probable_topic":null,)"
    R"("doc_type_guess":null,"headings":[],"doc_links":[],"temporal_terms":[],"key_entities":[],)"
    R"("important_terms":[],"key_phrases":[],"key_phrase_extraction_hash":"","section_chunks":[],)"
    R"("embedding":null,"top_claims":[],"provenance":{"source":"","timestamp":null,)"
    R"("ner_provider":"","term_ranker":"","index_version":""},"content_hash":"",)"
    R"("semantic_tags":[]})";

// The message of a failed read, or "(read)".
template <typename T>
std::string error_of(const Result<T>& read) {
  // Returning a marker on success makes an unexpected read show up as a plain string mismatch
  // instead of calling error() on a good result. Being a template, it serves both the list reader
  // and the single-entry reader.
  return read.ok() ? std::string("(read)") : read.error().message();
}

// Has both optionals set, so tests that need them absent reset them on a copy. The updated_at_ms
// value is larger than 32 bits can hold, so a narrower integer anywhere on the way would break the
// round trip.
records::ChunkLifecycleMeta lifecycle_entry() {
  records::ChunkLifecycleMeta m;
  m.chunk_id = "chunk:1";
  m.doc_id = "d";
  m.lineage_key = "d::1::4::setup";
  m.version = 2;
  m.is_latest = true;
  m.supersedes_chunk_id = "chunk:0";
  m.updated_at_ms = 1700000000123;
  m.change_reason = "upsert";
  return m;
}

TEST(PersistedDocRecordTest, RoundTripsWithOptionalsAbsentAndPresent) {
  for (const DocRecord& record : {minimal_record(), full_record()}) {
    const PersistedDocRecord persisted = PersistedDocRecord::from_doc_record(record);
    const std::string text = persisted.to_json();
    auto back = PersistedDocRecord::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Compare before the next statement, which passes *back on as an rvalue; its contents cannot
    // be relied on afterwards.
    EXPECT_EQ(*back, persisted);
    EXPECT_EQ(std::move(*back).into_doc_record(), record) << text;
  }
  // The round trip alone would also pass if writer and reader shared a mistake, so the bytes are
  // checked as well. This also confirms the base text that the with_member cases rely on.
  EXPECT_EQ(PersistedDocRecord::from_doc_record(minimal_record()).to_json(), kMinimalJson);
}

TEST(PersistedDocRecordTest, WritesTheKeysInOrderAndFiltersByBytes) {
  DocRecord r = full_record();
  // Inserted out of order, with keys that tell byte order from alphabetical order: "B" is 0x42 and
  // "a" is 0x61, so B comes before a, while a case-insensitive sort would put a first.
  r.filters = {{"b", "2"}, {"B", "1"}, {"a", "3"}};
  const std::string text = PersistedDocRecord::from_doc_record(r).to_json();
  EXPECT_NE(text.find(R"("filters":{"B":"1","a":"3","b":"2"})"), std::string::npos) << text;
  const std::vector<std::string> keys = {"doc_id",
                                         "source",
                                         "content",
                                         "timestamp",
                                         "doc_length",
                                         "author_agent",
                                         "group_id",
                                         "filters",
                                         "probable_topic",
                                         "doc_type_guess",
                                         "headings",
                                         "doc_links",
                                         "temporal_terms",
                                         "key_entities",
                                         "important_terms",
                                         "key_phrases",
                                         "key_phrase_extraction_hash",
                                         "section_chunks",
                                         "embedding",
                                         "top_claims",
                                         "provenance",
                                         "content_hash",
                                         "semantic_tags"};
  size_t at = 0;
  for (const std::string& key : keys) {
    // Each search starts where the previous key was found, so a key written too early is missed
    // and the test fails. Starting later also skips earlier matches. This checks relative order
    // only; the exact full text is compared in the round-trip test.
    const size_t found = text.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

TEST(PersistedDocRecordTest, NonFiniteEmbeddingValuesAreWrittenAsNumbers) {
  DocRecord r = minimal_record();
  // JSON has no notation for NaN or infinity. The expected text shows the replacements: NaN
  // becomes 0.0 and each infinity becomes the largest finite float of the same sign, while 0.5
  // passes through unchanged.
  r.embedding = std::vector<float>{std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(), 0.5f};
  const std::string text = PersistedDocRecord::from_doc_record(r).to_json();
  EXPECT_NE(text.find(R"("embedding":[0.0,3.4028235e38,-3.4028235e38,0.5])"), std::string::npos)
      << text;
  auto back = PersistedDocRecord::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The substitution is one-way, so the result is compared with the replaced values and not with
  // the original record. The digits 3.4028235e38 read back as exactly the largest float.
  EXPECT_EQ(back->embedding, (std::vector<float>{0.0f, std::numeric_limits<float>::max(),
                                                 -std::numeric_limits<float>::max(), 0.5f}));
}

// kMinimalJson with one key's member replaced (or removed when `member` is empty).
std::string with_member(const std::string& key, const std::string& member) {
  // The key must be present in kMinimalJson. The first match is taken, so "source" and "timestamp"
  // mean the top-level members, which come before the ones of the same name inside provenance.
  std::string text = kMinimalJson;
  const size_t start = text.find("\"" + key + "\":");
  // Skips the two quotes and the colon around the key, leaving end on the first character of the
  // value.
  size_t end = start + key.size() + 3;
  int depth = 0;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    // A value ends at a comma outside brackets or, for the last member, at the brace closing the
    // record, where depth falls to -1. For "filters":{} depth goes to 1, back to 0, and the next
    // comma stops the scan. Strings are not tracked, which works because no string value in
    // kMinimalJson holds a comma or bracket.
    if ((c == ',' && depth == 0) || depth < 0) break;
  }
  // Removal takes the character before the key as the comma, so it suits any member but the first,
  // doc_id, which has the opening brace there.
  if (member.empty()) {
    // Drop the member and the comma before it.
    return text.substr(0, start - 1) + text.substr(end);
  }
  return text.substr(0, start) + member + text.substr(end);
}

TEST(PersistedDocRecordTest, MissingAndNullKeys) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads as minimal_record() would
  };
  // Columns count from 1 and point at the last character consumed. Dropping "headings":[] and its
  // comma takes 14 characters from the 494 of kMinimalJson, so the missing field is reported at
  // the closing brace, column 480. A repeated key is reported at the closing quote of its second
  // occurrence. Note that filters, temporal_terms and content_hash may be absent but not null.
  const std::vector<Case> cases = {
      {"no temporal_terms", with_member("temporal_terms", ""), ""},
      {"no filters", with_member("filters", ""), ""},
      {"no key_phrases", with_member("key_phrases", ""), ""},
      {"no key_phrase_extraction_hash", with_member("key_phrase_extraction_hash", ""), ""},
      {"no content_hash", with_member("content_hash", ""), ""},
      {"no semantic_tags", with_member("semantic_tags", ""), ""},
      {"no timestamp", with_member("timestamp", ""), ""},
      {"no embedding", with_member("embedding", ""), ""},
      {"unknown key", with_member("doc_links", R"("doc_links":[],"colour":{"a":[1,null]})"), ""},
      {"no headings", with_member("headings", ""), "missing field `headings` at line 1 column 480"},
      {"no content", with_member("content", ""), "missing field `content` at line 1 column 480"},
      {"null filters", with_member("filters", R"("filters":null)"),
       "invalid type: null, expected a map at line 1 column 126"},
      {"null temporal_terms", with_member("temporal_terms", R"("temporal_terms":null)"),
       "invalid type: null, expected a sequence at line 1 column 219"},
      {"null content_hash", with_member("content_hash", R"("content_hash":null)"),
       "invalid type: null, expected a string at line 1 column 476"},
      {"null in filters", with_member("filters", R"("filters":{"a":null})"),
       "invalid type: null, expected a string at line 1 column 131"},
      {"null headings", with_member("headings", R"("headings":null)"),
       "invalid type: null, expected a sequence at line 1 column 184"},
      {"repeated key", with_member("source", R"("source":"s.md","source":"t")"),
       "duplicate field `source` at line 1 column 38"},
      {"negative length", with_member("doc_length", R"("doc_length":-1)"),
       "invalid value: integer `-1`, expected usize at line 1 column 76"},
      {"not an object", "true",
       "invalid type: boolean `true`, expected struct PersistedDocRecord at line 1 column 4"},
      {"trailing text", kMinimalJson + " x", "trailing characters at line 1 column 496"},
  };
  for (const Case& c : cases) {
    auto read = PersistedDocRecord::from_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message();
      EXPECT_EQ(std::move(*read).into_doc_record(), minimal_record()) << c.name;
    } else {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error().message(), c.error) << c.name;
    }
  }
  // White space after the value is fine.
  EXPECT_TRUE(PersistedDocRecord::from_json(kMinimalJson + " \n\t\r").ok());
}

TEST(PersistedDocRecordTest, ArrayFormInFieldOrder) {
  // Values are matched by position, so the 23 elements must follow the key order of the object
  // form. The nested provenance is still an object here, which shows that the two forms can be
  // mixed.
  const std::string array =
      R"(["d","s.md","c",null,0,null,null,{},null,null,[],[],[],[],[],[],"",[],null,[],)"
      R"({"source":"","timestamp":null,"ner_provider":"","term_ranker":"","index_version":""},)"
      R"("",[]])";
  auto read = PersistedDocRecord::from_json(array);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(std::move(*read).into_doc_record(), minimal_record());

  auto short_array = PersistedDocRecord::from_json(R"(["d","s.md"])");
  ASSERT_FALSE(short_array.ok());
  EXPECT_NE(short_array.error().message().find("struct PersistedDocRecord"), std::string::npos)
      << short_array.error().message();
}

TEST(PersistedSemanticRecordsTest, EnvelopeRoundTripAndDefaults) {
  PersistedSemanticRecords file;
  file.records = {PersistedDocRecord::from_doc_record(minimal_record()),
                  PersistedDocRecord::from_doc_record(full_record())};
  file.chunk_lifecycle = {lifecycle_entry()};
  const std::string text = file.to_json();
  // Neither version field was assigned above, so these are the defaults of a newly constructed
  // envelope.
  EXPECT_TRUE(text.starts_with(R"({"schema_version":1,"layout_version":"index-store-v1",)"
                               R"("records":[{"doc_id":"d",)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"chunk_lifecycle":[{"chunk_id":"chunk:1","doc_id":"d",)"
                             R"("lineage_key":"d::1::4::setup","version":2,"is_latest":true,)"
                             R"("supersedes_chunk_id":"chunk:0","updated_at_ms":1700000000123,)"
                             R"("change_reason":"upsert"}]})"))
      << text;
  auto back = PersistedSemanticRecords::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, file);
  // The span only views the bytes of text, so text has to outlive the call.
  auto from_bytes = PersistedSemanticRecords::from_json_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(from_bytes.ok());
  EXPECT_EQ(*from_bytes, file);

  // Version 7 and layout "x" differ from the defaults and are still read and kept: from_json does
  // not reject an unfamiliar version. A missing chunk_lifecycle gives an empty list, though an
  // explicit null is an error in the Errors test.
  auto without_lifecycle = PersistedSemanticRecords::from_json(
      R"({"schema_version":7,"layout_version":"x","records":[]})");
  ASSERT_TRUE(without_lifecycle.ok()) << without_lifecycle.error().message();
  EXPECT_EQ(without_lifecycle->schema_version, 7u);
  EXPECT_EQ(without_lifecycle->layout_version, "x");
  EXPECT_TRUE(without_lifecycle->chunk_lifecycle.empty());
}

TEST(PersistedSemanticRecordsTest, Errors) {
  // 4294967296 is 2^32, one more than an unsigned 32-bit field can hold. An error inside a record
  // is reported at its column in the whole envelope, not relative to the record.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"layout_version":"x","records":[]})",
       "missing field `schema_version` at line 1 column 35"},
      {R"({"schema_version":1,"layout_version":"x"})",
       "missing field `records` at line 1 column 41"},
      {R"({"schema_version":1,"layout_version":"x","records":[true]})",
       "invalid type: boolean `true`, expected struct PersistedDocRecord at line 1 column 56"},
      {R"({"schema_version":4294967296,"layout_version":"x","records":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"schema_version":1,"layout_version":"x","records":[],"chunk_lifecycle":null})",
       "invalid type: null, expected a sequence at line 1 column 76"},
      {"[]",
       "invalid length 0, expected struct PersistedSemanticRecords with 4 elements at line 1 "
       "column 2"},
      {"1",
       "invalid type: integer `1`, expected struct PersistedSemanticRecords at line 1 column 1"},
  };
  for (const auto& [text, error] : cases) {
    auto read = PersistedSemanticRecords::from_json(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().message(), error) << text;
  }
}

TEST(ChunkLifecycleMetaTest, RoundTripListsAndErrors) {
  records::ChunkLifecycleMeta bare = lifecycle_entry();
  bare.supersedes_chunk_id.reset();
  bare.change_reason.reset();
  const std::vector<records::ChunkLifecycleMeta> entries = {lifecycle_entry(), bare};
  // The compact and the indented text must both read back to the same entries, one with its
  // optionals set and one without.
  for (const std::string& text : {records::chunk_lifecycle_to_json(entries),
                                  records::chunk_lifecycle_to_json_pretty(entries)}) {
    auto back = records::chunk_lifecycle_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, entries);
  }
  EXPECT_EQ(records::chunk_lifecycle_to_json({}), "[]");
  // Indentation is two spaces per level, and empty optionals are written as null, not left out.
  EXPECT_EQ(records::chunk_lifecycle_to_json_pretty(std::vector<records::ChunkLifecycleMeta>{bare}),
            "[\n"
            "  {\n"
            "    \"chunk_id\": \"chunk:1\",\n"
            "    \"doc_id\": \"d\",\n"
            "    \"lineage_key\": \"d::1::4::setup\",\n"
            "    \"version\": 2,\n"
            "    \"is_latest\": true,\n"
            "    \"supersedes_chunk_id\": null,\n"
            "    \"updated_at_ms\": 1700000000123,\n"
            "    \"change_reason\": null\n"
            "  }\n"
            "]");

  // This prefix is 47 characters long and "version": adds 10, so the version value starts at
  // column 58. That gives column 59 for -1, 60 for 1.5 and 67 for the ten digits of 4294967296.
  const std::string head = R"({"chunk_id":"c","doc_id":"d","lineage_key":"k",)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {head + R"("version":4294967296,"is_latest":true,"updated_at_ms":0})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 67"},
      {head + R"("version":-1,"is_latest":true,"updated_at_ms":0})",
       "invalid value: integer `-1`, expected u32 at line 1 column 59"},
      {head + R"("version":1.5,"is_latest":true,"updated_at_ms":0})",
       "invalid value: floating point `1.5`, expected u32 at line 1 column 60"},
      {head + R"("version":1,"updated_at_ms":0})", "missing field `is_latest` at line 1 column 77"},
      {R"([{"chunk_id":"c"}])", "missing field `doc_id` at line 1 column 17"},
      {"[1]", "invalid type: integer `1`, expected struct ChunkLifecycleMeta at line 1 column 2"},
  };
  for (const auto& [text, error] : cases) {
    // A text starting with a bracket goes to the list reader, any other to the single-entry
    // reader. An entry in array form would therefore be taken for a list here, so that form is
    // tested separately below.
    EXPECT_EQ(text.starts_with("[") ? error_of(records::chunk_lifecycle_from_json(text))
                                    : error_of(records::ChunkLifecycleMeta::from_json(text)),
              error)
        << text;
  }

  // Optionals may be left out; the array form is read too.
  auto omitted = records::ChunkLifecycleMeta::from_json(
      head + R"("version":2,"is_latest":true,"updated_at_ms":1700000000123,"x":[]})");
  ASSERT_TRUE(omitted.ok()) << omitted.error().message();
  // bare already has the right doc_id, version, flag and time and no optionals, so only the two
  // strings that head sets differently need changing. The equality also shows that the unknown key
  // "x" was ignored.
  records::ChunkLifecycleMeta expected = bare;
  expected.chunk_id = "c";
  expected.lineage_key = "k";
  EXPECT_EQ(*omitted, expected);
  auto array =
      records::ChunkLifecycleMeta::from_json(R"(["c","d","k",2,true,null,1700000000123,null])");
  ASSERT_TRUE(array.ok()) << array.error().message();
  EXPECT_EQ(*array, expected);
}

}  // namespace
}  // namespace kelvarin::pipeline::store
