/*
 * Checks how document records and their parts turn into JSON text and back. Builders near the top
 * make fully filled and nearly empty values, and the round-trip tests feed these to the writers
 * and compare what the readers return. Table-driven tests then work from the text side: each
 * accepted input is paired with the value it must produce, and each rejected input with its whole
 * error message, including line and column. The last test compares the compact and pretty forms
 * with stored files. The tests share only constants and builder functions that return fresh
 * values, so they can run in any order.
 */
#include "records/document.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "support/record_round_trip.hpp"

namespace kelvarin::records {
namespace {

using testing::expect_round_trip;
using testing::kU64Max;
using testing::read_error;

// Fills every field with text that is awkward to write: quotes in the heading, a newline, a tab, a
// two-byte and a four-byte UTF-8 character in the content. Several tests hold the exact output for
// these values, so a change here means changing those strings and the golden files too.
SectionChunk full_chunk() {
  SectionChunk c;
  c.chunk_id = "chunk:00112233445566ff";
  c.heading = "Deploy \"blue\"";
  c.content = "Run the deploy\n\tthen caf\xc3\xa9 \xf0\x9f\x9a\x80";
  c.start_line = 3;
  // The largest 64-bit value shows up any detour through a double, which holds whole numbers
  // exactly only up to 2^53 and would give back 18446744073709551616.
  c.end_line = kU64Max;
  c.timestamp = "2024-05-01T12:00:00Z";
  c.key_entities = {"Deploy", "caf\xc3\xa9"};
  c.important_terms = {"deploy"};
  return c;
}

// Sets all the optional fields. Absent ones are left out of the written object, so only a fully
// set value can go through the array-form test, where position alone tells the fields apart.
ClaimEvidence full_evidence() {
  ClaimEvidence e;
  e.source_document_id = "doc:0123456789abcdef";
  e.source = "notes/deploy.md";
  e.source_turn_id = "turn-7";
  e.source_chunk_id = "chunk:00112233445566ff";
  e.text = "I will deploy";
  // A present zero must stay distinct from an absent offset: the writer has to emit "start_byte":0
  // and not treat zero as nothing to write.
  e.start_byte = 0;
  e.end_byte = kU64Max;
  return e;
}

// Status, event time and evidence are all set, so all seven keys are written. Leaving one out
// would move the later values one place forward in array form.
Claim full_claim() {
  Claim c;
  c.subject = "user";
  c.predicate = "participated_in";
  c.object = "the release";
  // 0.82 has no exact float. Widened to double, it would print as 0.8199999928474426, so the
  // expected text 0.82 proves that the writer uses the shortest digits that identify the float.
  c.confidence = 0.82f;
  c.status = ClaimStatus::kCompleted;
  c.event_time = "yesterday";
  c.evidence = full_evidence();
  return c;
}

// Combines full and bare elements in one record, so that nested readers meet both. The golden
// files hold exactly this record without its content, which ties each value here to the bytes on
// disk.
DocRecord full_record() {
  DocRecord r;
  r.doc_id = "doc:0123456789abcdef";
  r.source = "notes/deploy.md";
  r.content = "# Deploy\nRun the deploy on Monday.";
  r.timestamp = "2024-05-01T12:00:00Z";
  r.doc_length = kU64Max;
  r.author_agent = "claude-code";
  r.group_id = "session-1";
  // Given out of order on purpose. The output lists filters by key, so "a" comes before "b"
  // whatever the order used here.
  r.filters = {{"b", "2"}, {"a", "1"}, {"turn_id", "turn-7"}};
  r.probable_topic = "Deploy";
  r.doc_type_guess = "runbook";
  // The empty second heading must survive as an element; dropping blank strings would shorten the
  // list and break equality.
  r.headings = {"Deploy", ""};
  r.doc_links = {"docs/runbook.md"};
  r.temporal_terms = {"monday"};
  // One entity has a score and the other has none, so both states of the optional pass through the
  // list reader.
  r.key_entities = {{"Deploy", "CONCEPT", 2, 8, 0.1f, "heuristic-scored"},
                    {"Monday", "PROPN", 0, kU64Max, std::nullopt, "spacy"}};
  r.important_terms = {{"deploy", 0.1f, "yake-style"}, {"run deploy", 3.0f, "rake-style"}};
  r.section_chunks = {full_chunk(), SectionChunk{}};
  r.key_phrases = {{"deploy", "semantic_tag"}};
  r.key_phrase_extraction_hash = "abc123";
  // Covers a fraction with no exact binary form, a negative, zero, a small value that needs an
  // exponent, and the largest finite float. All must come back as exactly the same floats.
  r.embedding = std::vector<float>{0.1f, -1.5f, 0.0f, 1e-7f, 3.4028235e38f};
  // Sets only the four required fields. The object is an empty string, which counts as present: it
  // is written as "" and reads back without a missing-field error.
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

// Opens in binary mode so that line endings are not translated and the comparison stays byte for
// byte. A file that cannot be opened gives an empty string, so a wrong fixture path appears as a
// mismatch against "" and not as an open error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RecordsRoundTripTest, EveryRecordReadsBackEqual) {
  ClaimEvidence bare_evidence;
  Claim bare_claim;
  // Runs one claim through all four status names, so a name that is written one way and read
  // another fails under its own label.
  for (ClaimStatus status : {ClaimStatus::kPlanned, ClaimStatus::kOngoing, ClaimStatus::kCompleted,
                             ClaimStatus::kNegated}) {
    Claim c = full_claim();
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
  // An empty embedding is not the same as no embedding: the first is an empty list and the second
  // is written as null. Merging the two would pass the empty record above and fail here.
  empty_embedding.embedding = std::vector<float>{};
  expect_round_trip(empty_embedding, "empty embedding");
}

// The values of a written object in their written order.
std::string array_form(const std::string& object) {
  // Cuts each value out of the source text by byte offsets and does not print it again, so digits
  // and escapes stay exactly as the writer made them. Only the outer object changes:
  // {"a":1,"b":{"c":2}} becomes [1,{"c":2}]. Text that does not parse records a failure and yields
  // "", which the caller then fails to read.
  auto doc = common::json::Document::parse(object);
  EXPECT_TRUE(doc.ok()) << object;
  if (!doc.ok()) return "";
  std::string out = "[";
  for (const common::json::Member& m : doc->root().members()) {
    // The output starts as "[", so its length is 1 only before the first value; from then on a
    // comma is needed.
    if (out.size() > 1) out += ',';
    const std::uint64_t start = m.value.start().offset;
    out += object.substr(start, m.value.end().offset - start);
  }
  return out + "]";
}

// Reads the value back from its array form and compares. ASSERT_TRUE returns from this helper
// alone, so after a failed read the calling test still goes on to its other types.
template <typename T>
void expect_array_form(const T& value, const std::string& written, const std::string& name) {
  const std::string array = array_form(written);
  auto back = T::from_json(array);
  ASSERT_TRUE(back.ok()) << name << ": " << back.error().message() << "\n" << array;
  EXPECT_EQ(*back, value) << name << "\n" << array;
}

// The writer and the array-form reader follow one field order: a record with every key written
// reads back from its values alone.
TEST(RecordsRoundTripTest, ArrayFormFollowsTheWrittenOrder) {
  expect_array_form(full_chunk(), full_chunk().to_json(), "chunk");
  expect_array_form(full_evidence(), full_evidence().to_json(), "evidence");
  expect_array_form(full_claim(), full_claim().to_json(), "claim");
  expect_array_form(full_record().provenance, full_record().provenance.to_json(), "provenance");
  // Needs the writer that includes the content, because the array reader expects it as the third
  // value. With the plain writer the timestamp would land in that place and everything after it
  // would be one position off.
  expect_array_form(full_record(), full_record().to_json_with_content(), "record");
  expect_array_form(empty_record(), empty_record().to_json_with_content(), "empty record");
  // Held by value because the record it comes from is a temporary that is gone at the end of the
  // statement; a reference would dangle.
  const Tier1Entity entity = full_record().key_entities[0];
  expect_array_form(entity, entity.to_json(), "entity");
  const RankedTerm term = full_record().important_terms[0];
  expect_array_form(term, term.to_json(), "term");
  const source::KeyPhrase phrase = full_record().key_phrases[0];
  expect_array_form(phrase, phrase.to_json(), "key phrase");
}

TEST(RecordsRoundTripTest, ContentOnlyWithTheContentWriter) {
  const DocRecord r = full_record();
  // Searches for the opening "#" as well as the key, because section chunks have a "content" key
  // of their own that is still written. Only the record's text starts with "#" here. The pretty
  // form puts a space after the colon, hence the different pattern below.
  EXPECT_EQ(r.to_json().find("\"content\":\"#"), std::string::npos);
  EXPECT_EQ(r.to_json_pretty().find("\"content\": \"#"), std::string::npos);
  auto without = DocRecord::from_json(r.to_json());
  ASSERT_TRUE(without.ok()) << without.error().message();
  EXPECT_EQ(without->content, "");

  const std::string with = r.to_json_with_content();
  // Calling rfind with position 0 can match only at the start, so this is a prefix test. It fixes
  // the place of the content between source and timestamp, which the array form relies on.
  EXPECT_EQ(with.rfind(R"({"doc_id":"doc:0123456789abcdef","source":"notes/deploy.md",)"
                       R"("content":"# Deploy\nRun the deploy on Monday.","timestamp":)",
                       0),
            0u)
      << with;
  auto back = DocRecord::from_json(with);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, r);

  // The list writer with content must keep the text for its elements too, and an empty text must
  // come back as empty.
  auto list = records_from_json(to_json_with_content({r, empty_record()}));
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, (std::vector<DocRecord>{r, empty_record()}));
}

// Strings may hold bytes that are not UTF-8, while JSON text must be valid. The writers replace
// the bad bytes with U+FFFD, so the result equals a repaired copy and not the original record.
TEST(RecordsRoundTripTest, IllFormedTextReadsBackRepaired) {
  DocRecord r = empty_record();
  r.source = "bad\xff";
  r.content = "bad\xff";
  // After 0xE0 the next byte must lie between 0xA0 and 0xBF, so 0x80 cannot continue the sequence.
  // None of the three bytes belongs to a valid character, and each gets its own replacement,
  // giving three marks and not one.
  r.headings = {"\xe0\x80\x80"};
  SectionChunk chunk = full_chunk();
  chunk.content = "bad\xff";
  r.section_chunks = {chunk};
  DocRecord repaired = r;
  repaired.source = "bad\uFFFD";
  repaired.content = "bad\uFFFD";
  repaired.headings = {"\uFFFD\uFFFD\uFFFD"};
  repaired.section_chunks[0].content = "bad\uFFFD";

  auto with_content = DocRecord::from_json(r.to_json_with_content());
  ASSERT_TRUE(with_content.ok()) << with_content.error().message();
  EXPECT_EQ(*with_content, repaired);
  repaired.content.clear();  // the other forms leave the text out
  for (const std::string& text : {r.to_json(), r.to_json_pretty()}) {
    auto back = DocRecord::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, repaired);
  }
  // The tree has to be repaired while it is built: nlohmann::json keeps strings as given and
  // throws on ill-formed UTF-8 only when dumped, far from where the bad bytes came in.
  const nlohmann::json tree = r.to_json_tree();
  ASSERT_TRUE(tree.is_object()) << tree.dump();
  EXPECT_EQ(tree["source"], "bad\uFFFD");
  EXPECT_EQ(tree["section_chunks"][0]["content"], "bad\uFFFD");
}

TEST(RecordsRoundTripTest, ListsOfRecords) {
  DocRecord full = full_record();
  full.content.clear();
  const std::vector<DocRecord> records = {full, empty_record()};
  // The tree's dump sorts keys by name while the other two writers use the field order, so this
  // loop also shows that the reader accepts keys in either order.
  for (const std::string& text :
       {to_json(records), to_json_pretty(records), to_json_tree(records).dump()}) {
    auto back = records_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, records);
  }
  // An empty list is the same two characters in both forms; the pretty writer adds no line break
  // inside it.
  EXPECT_EQ(to_json(std::vector<DocRecord>{}), "[]");
  EXPECT_EQ(to_json_pretty(std::vector<DocRecord>{}), "[]");
  auto none = records_from_json(" [ ] ");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// One rejected input with the complete message it must give. Positions are part of the message, so
// editing an input usually moves the expected column as well.
struct ErrorCase {
  std::string text;
  std::string error;
};

// ---- section chunks
// ----------------------------------------------------------------------------

TEST(SectionChunkTest, ReadsDefaultsAndUnknownKeys) {
  struct Case {
    const char* name;
    std::string text;
    SectionChunk expected;
  };
  SectionChunk base;
  base.chunk_id = "c";
  base.heading = "h";
  base.content = "x";
  // The start is far beyond the end, and the reader still accepts it: it checks that each number
  // fits in 64 bits but does not compare the two.
  SectionChunk lines = base;
  lines.start_line = kU64Max;
  lines.end_line = 0;
  lines.timestamp = "t";
  // Line numbers and timestamp may be missing, but both lists must be given even when empty. Key
  // matching is case-sensitive: "Heading":1 counts as unknown and is skipped, where a match would
  // have been a type error for a number.
  const std::vector<Case> cases = {
      {"minimal",
       R"({"chunk_id":"c","heading":"h","content":"x","key_entities":[],)"
       R"("important_terms":[]})",
       base},
      {"null timestamp",
       R"({"chunk_id":"c","heading":"h","content":"x","timestamp":null,)"
       R"("key_entities":[],"important_terms":[]})",
       base},
      {"unknown keys skipped",
       R"({"important_terms":[],"extra":{"deep":[1,{"x":null}]},"Heading":1,"key_entities":[],)"
       R"("content":"x","heading":"h","chunk_id":"c"})",
       base},
      {"largest line number",
       R"({"chunk_id":"c","heading":"h","content":"x","start_line":18446744073709551615,)"
       R"("end_line":0,"timestamp":"t","key_entities":[],"important_terms":[]})",
       lines},
      {"array form", R"(["c","h","x",18446744073709551615,0,"t",[],[]])", lines},
  };
  for (const Case& c : cases) {
    auto got = SectionChunk::from_json(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
  // A chunk without a timestamp still writes the key, with null, and line numbers left at zero are
  // written too. Claims differ here: they omit absent optional keys.
  EXPECT_EQ(base.to_json(),
            R"({"chunk_id":"c","heading":"h","content":"x","start_line":0,"end_line":0,)"
            R"("timestamp":null,"key_entities":[],"important_terms":[]})");
  EXPECT_EQ(full_chunk().to_json_tree().dump(),
            R"({"chunk_id":"chunk:00112233445566ff","content":"Run the deploy\n\tthen café 🚀",)"
            R"("end_line":18446744073709551615,"heading":"Deploy \"blue\"",)"
            R"("important_terms":["deploy"],"key_entities":["Deploy","café"],"start_line":3,)"
            R"("timestamp":"2024-05-01T12:00:00Z"})");
}

TEST(SectionChunkTest, MalformedInputs) {
  // Exactly 44 characters, so columns can be worked out by adding. A second "heading" key takes 9
  // more and is reported at 44 + 9 = 53, the end of the key, before its value is looked at.
  const std::string head = R"({"chunk_id":"c","heading":"h","content":"x",)";
  // A missing field is reported at the closing brace and names the first one in field order:
  // {"key_entities":[]} lacks several but reports chunk_id at column 19. For short arrays the
  // length in the message is the index of the first element that has no default. ["c","h","x"] has
  // three values, the next three have defaults, and key_entities at index 6 does not, hence
  // "invalid length 6".
  const std::vector<ErrorCase> cases = {
      {head + R"("important_terms":[]})", "missing field `key_entities` at line 1 column 65"},
      {R"({"key_entities":[]})", "missing field `chunk_id` at line 1 column 19"},
      {head + R"("heading":"g","key_entities":[],"important_terms":[]})",
       "duplicate field `heading` at line 1 column 53"},
      {head + R"("timestamp":null,"timestamp":"t","key_entities":[],"important_terms":[]})",
       "duplicate field `timestamp` at line 1 column 72"},
      {R"({"chunk_id":"c","heading":null,"content":"x","key_entities":[],"important_terms":[]})",
       "invalid type: null, expected a string at line 1 column 30"},
      {head + R"("key_entities":null,"important_terms":[]})",
       "invalid type: null, expected a sequence at line 1 column 63"},
      {head + R"("start_line":null,"key_entities":[],"important_terms":[]})",
       "invalid type: null, expected u64 at line 1 column 61"},
      {head + R"("start_line":-1,"key_entities":[],"important_terms":[]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 59"},
      {head + R"("end_line":2.0,"key_entities":[],"important_terms":[]})",
       "invalid value: floating point `2.0`, expected u64 at line 1 column 58"},
      {head + R"("end_line":"2","key_entities":[],"important_terms":[]})",
       "invalid type: string \"2\", expected u64 at line 1 column 58"},
      {head + R"("timestamp":5,"key_entities":[],"important_terms":[]})",
       "invalid type: integer `5`, expected a string at line 1 column 57"},
      {head + R"("key_entities":["a",1],"important_terms":[]})",
       "invalid type: integer `1`, expected a string at line 1 column 65"},
      {R"(["c","h","x"])",
       "invalid length 6, expected struct SectionChunk with 8 elements at line 1 column 13"},
      {R"(["c","h","x",1,2,null,[]])",
       "invalid length 7, expected struct SectionChunk with 8 elements at line 1 column 25"},
      {R"(["c"])",
       "invalid length 1, expected struct SectionChunk with 8 elements at line 1 column 5"},
      {R"(["c","h","x",1,2,null,[],[],"more"])", "trailing characters at line 1 column 29"},
      {"true", "invalid type: boolean `true`, expected struct SectionChunk at line 1 column 4"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(read_error<SectionChunk>(c.text), c.error) << c.text;
  }
}

// ---- claims
// ------------------------------------------------------------------------------------

TEST(ClaimTest, ReadsOptionalValuesAndStatusForms) {
  struct Case {
    const char* name;
    std::string text;
    Claim expected;
  };
  Claim base;
  base.subject = "s";
  base.predicate = "p";
  base.object = "o";
  base.confidence = 1.0f;
  Claim completed = base;
  completed.status = ClaimStatus::kCompleted;
  // 1e39 is larger than a float can hold. The reader gives the largest finite float instead of
  // infinity or an error.
  Claim clamped = base;
  clamped.confidence = 3.4028235e38f;
  Claim with_evidence = base;
  // The two offsets come last in array form and may be missing there. The turn and chunk ids stand
  // before the text, so an array must hold their places with null.
  with_evidence.evidence =
      ClaimEvidence{"d", "src", std::nullopt, std::nullopt, "t", std::nullopt, std::nullopt};
  // A status may be a plain string or an object with the name as its one key and null as its
  // value; both give the same claim. An array may stop after the confidence, since the three
  // fields that follow are optional.
  const std::vector<Case> cases = {
      {"four keys, integer confidence",
       R"({"subject":"s","predicate":"p","object":"o","confidence":1})", base},
      {"nulls read as absent",
       R"({"subject":"s","predicate":"p","object":"o","confidence":1.0,"status":null,)"
       R"("event_time":null,"evidence":null,"other":[{"status":"bad"}]})",
       base},
      {"status string",
       R"({"subject":"s","predicate":"p","object":"o","confidence":1,)"
       R"("status":"completed"})",
       completed},
      {"one-key status object",
       R"({"subject":"s","predicate":"p","object":"o","confidence":1,)"
       R"("status": { "completed" : null } })",
       completed},
      {"array of four", R"(["s","p","o",1])", base},
      {"array of seven", R"(["s","p","o",1,"completed",null,null])", completed},
      {"confidence beyond 32 bits", R"(["s","p","o",1e39])", clamped},
      {"evidence with only its required keys",
       R"(["s","p","o",1,null,null,{"source_document_id":"d","x":[1],"source":"src","text":"t"}])",
       with_evidence},
      {"evidence array of five", R"(["s","p","o",1,null,null,["d","src",null,null,"t"]])",
       with_evidence},
  };
  for (const Case& c : cases) {
    auto got = Claim::from_json(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
  // Absent status, event time and evidence leave no key behind, and a whole-number confidence
  // keeps its decimal point: 1 is written as 1.0.
  EXPECT_EQ(base.to_json(), R"({"subject":"s","predicate":"p","object":"o","confidence":1.0})");
  EXPECT_EQ(with_evidence.to_json(),
            R"({"subject":"s","predicate":"p","object":"o","confidence":1.0,)"
            R"("evidence":{"source_document_id":"d","source":"src","text":"t"}})");
  EXPECT_EQ(full_claim().to_json(),
            R"({"subject":"user","predicate":"participated_in","object":"the release",)"
            R"("confidence":0.82,"status":"completed","event_time":"yesterday",)"
            R"("evidence":{"source_document_id":"doc:0123456789abcdef","source":"notes/deploy.md",)"
            R"("source_turn_id":"turn-7","source_chunk_id":"chunk:00112233445566ff",)"
            R"("text":"I will deploy","start_byte":0,"end_byte":18446744073709551615}})");
  // The tree stores numbers as doubles, so the confidence must be converted through its short
  // decimal form. A plain cast from float would make this dump print 0.8199999928474426.
  EXPECT_EQ(full_claim().to_json_tree().dump(),
            R"({"confidence":0.82,"event_time":"yesterday","evidence":{)"
            R"("end_byte":18446744073709551615,"source":"notes/deploy.md",)"
            R"("source_chunk_id":"chunk:00112233445566ff",)"
            R"("source_document_id":"doc:0123456789abcdef","source_turn_id":"turn-7",)"
            R"("start_byte":0,"text":"I will deploy"},"object":"the release",)"
            R"("predicate":"participated_in","status":"completed","subject":"user"})");
}

TEST(ClaimTest, MalformedInputs) {
  // This prefix is 59 characters long. With "status": added, the value starts at column 69, the
  // position given for a status that is neither a string nor a well-formed object.
  const std::string head = R"({"subject":"s","predicate":"p","object":"o","confidence":1,)";
  // The 70 characters before the evidence value. Columns count through the whole text and do not
  // restart for nested objects: evidence without its text is reported at 109, its own closing
  // brace, one before the claim's.
  const std::string ev =
      R"({"subject":"s","predicate":"p","object":"o","confidence":1,"evidence":)";
  // A key set to null still counts as seen, so "status":null followed by another status is a
  // duplicate. An unknown name given as a string lists the valid ones, while the same name inside
  // an object gives only "expected value".
  const std::vector<ErrorCase> cases = {
      {R"({"subject":"s","predicate":"p","object":"o"})",
       "missing field `confidence` at line 1 column 44"},
      {R"({"confidence":1})", "missing field `subject` at line 1 column 16"},
      {R"({"subject":"s","subject":"t","predicate":"p","object":"o","confidence":1})",
       "duplicate field `subject` at line 1 column 24"},
      {head + R"("status":null,"status":"planned"})",
       "duplicate field `status` at line 1 column 81"},
      {head + R"("evidence":null,"evidence":null})",
       "duplicate field `evidence` at line 1 column 85"},
      {R"({"subject":"s","predicate":"p","object":"o","confidence":null})",
       "invalid type: null, expected f32 at line 1 column 61"},
      {R"({"subject":"s","predicate":"p","object":null,"confidence":1})",
       "invalid type: null, expected a string at line 1 column 44"},
      {R"({"subject":"s","predicate":"p","object":"o","confidence":"0.5"})",
       "invalid type: string \"0.5\", expected f32 at line 1 column 62"},
      {head + R"("event_time":7})",
       "invalid type: integer `7`, expected a string at line 1 column 73"},
      {head + R"("status":"Completed"})",
       "unknown variant `Completed`, expected one of `planned`, `ongoing`, `completed`, `negated` "
       "at line 1 column 79"},
      {head + R"("status":"done"})",
       "unknown variant `done`, expected one of `planned`, `ongoing`, `completed`, `negated` at "
       "line 1 column 74"},
      {head + R"("status":{"completed":1}})", "expected value at line 1 column 69"},
      {head + R"("status":{"completed":null,"planned":null}})",
       "expected value at line 1 column 69"},
      {head + R"("status":{"done":null}})", "expected value at line 1 column 69"},
      {head + R"("status":{}})", "expected value at line 1 column 69"},
      {head + R"("status":["completed"]})", "expected value at line 1 column 69"},
      {head + R"("status":3})", "expected value at line 1 column 69"},
      {R"(["s","p","o"])",
       "invalid length 3, expected struct Claim with 7 elements at line 1 column 13"},
      {"[]", "invalid length 0, expected struct Claim with 7 elements at line 1 column 2"},
      {R"(["s","p","o",1,null,null,null,0])", "trailing characters at line 1 column 31"},
      {R"("claim")", "invalid type: string \"claim\", expected struct Claim at line 1 column 7"},
      {ev + R"({"source_document_id":"d","source":"s"}})",
       "missing field `text` at line 1 column 109"},
      {ev + R"({"source_document_id":"d","source":"s","text":"t","start_byte":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 135"},
      {ev + R"({"source_document_id":"d","source":"s","text":"t","end_byte":2.5}})",
       "invalid value: floating point `2.5`, expected u64 at line 1 column 134"},
      {ev + R"({"source_document_id":"d","source":"s","text":"t","start_byte":null,)"
            R"("start_byte":1}})",
       "duplicate field `start_byte` at line 1 column 150"},
      {ev + R"({"source_document_id":"d","source":"s","source_turn_id":1,"text":"t"}})",
       "invalid type: integer `1`, expected a string at line 1 column 127"},
      {ev + R"(["d","s",null,null]})",
       "invalid length 4, expected struct ClaimEvidence with 7 elements at line 1 column 89"},
      {ev + R"(["d"]})",
       "invalid length 1, expected struct ClaimEvidence with 7 elements at line 1 column 75"},
      {ev + R"(["d","s"]})",
       "invalid length 2, expected struct ClaimEvidence with 7 elements at line 1 column 79"},
      {ev + R"(["d","s",null,null,"t",0,1,2]})", "trailing characters at line 1 column 98"},
      {ev + R"("d"})",
       "invalid type: string \"d\", expected struct ClaimEvidence at line 1 column 73"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(read_error<Claim>(c.text), c.error) << c.text;
  }
  // Evidence can also be read on its own, and then the columns count from its own first character.
  EXPECT_EQ(read_error<ClaimEvidence>(R"({"source":"s"})"),
            "missing field `source_document_id` at line 1 column 14");
}

// A confidence is never written as null, so a claim always reads back.
TEST(ClaimTest, NonFiniteConfidence) {
  struct Case {
    float confidence;
    const char* written;
    float read_back;
  };
  // JSON has no infinity or NaN. Infinities become the largest finite float with the same sign,
  // and NaN becomes 0.1, so a claim holding one does not compare equal after a round trip.
  const std::vector<Case> cases = {
      {std::numeric_limits<float>::infinity(), "3.4028235e38", 3.4028235e38f},
      {-std::numeric_limits<float>::infinity(), "-3.4028235e38", -3.4028235e38f},
      {std::numeric_limits<float>::quiet_NaN(), "0.1", 0.1f},
  };
  for (const Case& c : cases) {
    Claim claim;
    claim.confidence = c.confidence;
    const std::string text = claim.to_json();
    EXPECT_EQ(text, std::string(R"({"subject":"","predicate":"","object":"","confidence":)") +
                        c.written + "}");
    auto back = Claim::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->confidence, c.read_back) << text;
  }
}

// ---- document records
// --------------------------------------------------------------------------

// The keys a record must have, with the smallest values.
const std::vector<std::pair<std::string, std::string>> kRequiredKeys = {
    {"doc_id", R"("d")"},
    {"source", R"("s")"},
    {"doc_length", "0"},
    {"headings", "[]"},
    {"key_entities", "[]"},
    {"important_terms", "[]"},
    {"section_chunks", "[]"},
    {"top_claims", "[]"},
    {"provenance", R"({"source":"s","ner_provider":"n","term_ranker":"t","index_version":"v"})"},
};

// The required members, comma-separated, without `left_out`.
std::string required_members(std::string_view left_out = "") {
  std::string out;
  for (const auto& [key, value] : kRequiredKeys) {
    if (key == left_out) continue;
    if (!out.empty()) out += ',';
    out += '"' + key + "\":" + value;
  }
  return out;
}

// Must stay below kRequiredKeys: namespace-scope objects in one source file are initialized from
// top to bottom, and this one reads that list while the program starts. The result is 214
// characters long.
const std::string kRequired = required_members();

// The value that kRequired must read as. Change the two together, or nearly all the accepted-input
// cases below will fail.
DocRecord required_record() {
  DocRecord r;
  r.doc_id = "d";
  r.source = "s";
  r.provenance = {"s", std::nullopt, "n", "t", "v"};
  return r;
}

TEST(DocRecordTest, ReadsDefaultsAndUnknownKeys) {
  struct Case {
    const char* name;
    std::string text;
    DocRecord expected;
  };
  DocRecord with_content = required_record();
  with_content.content = "text";
  DocRecord largest = required_record();
  largest.doc_length = kU64Max;
  DocRecord filtered = required_record();
  // Holds only "2", because a filter key given twice is not an error, unlike a repeated field of
  // the record, and the later value replaces the earlier one.
  filtered.filters = {{"a", "2"}};
  DocRecord listed = required_record();
  listed.embedding = std::vector<float>{1.0f, 3.4028235e38f, -3.4028235e38f};
  listed.key_phrase_extraction_hash = "h";
  listed.timestamp = "t";
  // Provenance as an array, the 21st value of a record in array form. Its second place is the
  // timestamp, which has to be held by null.
  const std::string p = R"(["s",null,"n","t","v"])";
  // The content hash and semantic tags come last and may be left off an array, so 21 and 23 values
  // are both accepted. Embedding numbers outside the float range are clamped on both sides: 1e39
  // and -1e39 become the largest and the lowest finite float.
  const std::vector<Case> cases = {
      {"required keys only", "{" + kRequired + "}", required_record()},
      {"content read when given", R"({"content":"text",)" + kRequired + "}", with_content},
      {"nulls read as absent",
       "{" + kRequired +
           R"(,"timestamp":null,"author_agent":null,"group_id":null,"probable_topic":null,)"
           R"("doc_type_guess":null,"embedding":null})",
       required_record()},
      {"unknown keys skipped", "{" + kRequired + R"(,"metadata":{"a":"b"},"Doc_id":1})",
       required_record()},
      {"largest length",
       R"({"doc_length":18446744073709551615,)" + required_members("doc_length") + "}", largest},
      {"a repeated filter key keeps its last value",
       "{" + kRequired + R"(,"filters":{"a":"1","a":"2"}})", filtered},
      {"array of 21 values",
       R"(["d","s","",null,0,null,null,{},null,null,[],[],[],[],[],[],[],"",null,[],)" + p + "]",
       required_record()},
      {"array of 23 values",
       R"(["d","s","",null,0,null,null,{"a":"2"},null,null,[],[],[],[],[],[],[],"",null,[],)" + p +
           R"(,"",[]])",
       filtered},
      {"embedding beyond 32 bits",
       "{" + kRequired +
           R"(,"timestamp":"t","key_phrase_extraction_hash":"h",)"
           R"("embedding":[1,1e39,-1e39]})",
       listed},
  };
  for (const Case& c : cases) {
    auto got = DocRecord::from_json(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST(DocRecordTest, WritesEveryKeyButContent) {
  DocRecord r = required_record();
  r.content = "never written";
  r.filters = {{"b", "1"}, {"a", "2"}};
  // Absent optional fields of a record are written as null, so apart from the content the set of
  // keys is the same for every record.
  EXPECT_EQ(r.to_json(),
            R"({"doc_id":"d","source":"s","timestamp":null,"doc_length":0,"author_agent":null,)"
            R"("group_id":null,"filters":{"a":"2","b":"1"},"probable_topic":null,)"
            R"("doc_type_guess":null,"headings":[],"doc_links":[],"temporal_terms":[],)"
            R"("key_entities":[],"important_terms":[],"section_chunks":[],"key_phrases":[],)"
            R"("key_phrase_extraction_hash":"","embedding":null,"top_claims":[],)"
            R"("provenance":{"source":"s","timestamp":null,"ner_provider":"n","term_ranker":"t",)"
            R"("index_version":"v"},"content_hash":"","semantic_tags":[]})");
  EXPECT_EQ(r.to_json_tree().dump(),
            R"({"author_agent":null,"content_hash":"","doc_id":"d","doc_length":0,"doc_links":[],)"
            R"("doc_type_guess":null,"embedding":null,"filters":{"a":"2","b":"1"},)"
            R"("group_id":null,"headings":[],"important_terms":[],"key_entities":[],)"
            R"("key_phrase_extraction_hash":"","key_phrases":[],"probable_topic":null,)"
            R"("provenance":{"index_version":"v","ner_provider":"n","source":"s",)"
            R"("term_ranker":"t","timestamp":null},"section_chunks":[],"semantic_tags":[],)"
            R"("source":"s","temporal_terms":[],"timestamp":null,"top_claims":[]})");
  // Non-finite embedding values are written as numbers, so the record reads back.
  r.embedding = std::vector<float>{std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::quiet_NaN(), 0.1f};
  // Infinity becomes the largest finite float, as for a confidence, but NaN becomes 0.0 here and
  // not 0.1.
  const std::string text = r.to_json();
  EXPECT_NE(text.find(R"("embedding":[3.4028235e38,0.0,0.1])"), std::string::npos) << text;
  auto back = DocRecord::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->embedding, (std::vector<float>{3.4028235e38f, 0.0f, 0.1f}));
}

TEST(DocRecordTest, MalformedInputs) {
  // Left without its closing brace so that cases can append members. It is 215 characters long: a
  // comma and a second "doc_id" key add 1 + 8, which gives the duplicate error at column 224.
  const std::string required = "{" + kRequired;
  const std::string p = R"(["s",null,"n","t","v"])";
  // Errors inside nested values keep their own wording and give their place in the whole text. A
  // wrong scalar is reported at its end, but the array given for filters is reported at column
  // 226, just before its opening bracket.
  const std::vector<ErrorCase> cases = {
      {"{" + required_members("headings") + "}", "missing field `headings` at line 1 column 202"},
      {"{}", "missing field `doc_id` at line 1 column 2"},
      {R"({"headings":null,)" + required_members("headings") + "}",
       "invalid type: null, expected a sequence at line 1 column 16"},
      {required + R"(,"doc_id":"e"})", "duplicate field `doc_id` at line 1 column 224"},
      {required + R"(,"timestamp":null,"timestamp":null})",
       "duplicate field `timestamp` at line 1 column 244"},
      {R"({"doc_length":-1,)" + required_members("doc_length") + "}",
       "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"({"doc_length":1.5,)" + required_members("doc_length") + "}",
       "invalid value: floating point `1.5`, expected u64 at line 1 column 17"},
      {R"({"doc_length":null,)" + required_members("doc_length") + "}",
       "invalid type: null, expected u64 at line 1 column 18"},
      {required + R"(,"filters":{"a":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 232"},
      {required + R"(,"filters":[]})",
       "invalid type: sequence, expected a map at line 1 column 226"},
      {required + R"(,"embedding":["x"]})",
       "invalid type: string \"x\", expected f32 at line 1 column 232"},
      {required + R"(,"content_hash":null})",
       "invalid type: null, expected a string at line 1 column 235"},
      {required + R"(,"semantic_tags":"t"})",
       "invalid type: string \"t\", expected a sequence at line 1 column 235"},
      {required + R"(,"key_phrases":[{"text":"t"}]})", "missing field `kind` at line 1 column 243"},
      {R"({"doc_id":"d","source":"s","doc_length":0,"headings":[],)"
       R"("key_entities":[{"text":"a","label":"L","start":0,"end":0,"source":"s","score":"x"}],)"
       R"("important_terms":[],"section_chunks":[],"top_claims":[],"provenance":)" +
           p + "}",
       "invalid type: string \"x\", expected f32 at line 1 column 138"},
      {R"({"doc_id":"d","source":"s","doc_length":0,"headings":[],"key_entities":[],)"
       R"("important_terms":[],"section_chunks":[{"chunk_id":"c","heading":"h","content":"x",)"
       R"("key_entities":[]}],"top_claims":[],"provenance":)" +
           p + "}",
       "missing field `important_terms` at line 1 column 175"},
      {R"({"doc_id":"d","source":"s","doc_length":0,"headings":[],"key_entities":[],)"
       R"("important_terms":[],"section_chunks":[],"top_claims":[["s","p","o",1,"done"]],)"
       R"("provenance":)" +
           p + "}",
       "unknown variant `done`, expected one of `planned`, `ongoing`, `completed`, `negated` at "
       "line 1 column 150"},
      {R"({"doc_id":"d","source":"s","doc_length":0,"headings":[],"key_entities":[],)"
       R"("important_terms":[],"section_chunks":[],"top_claims":[],)"
       R"("provenance":{"source":"s","ner_provider":"n","index_version":"v"}})",
       "missing field `term_ranker` at line 1 column 197"},
      {R"({"doc_id":"d","source":"s","doc_length":0,"headings":[],"key_entities":[],)"
       R"("important_terms":[],"section_chunks":[],"top_claims":[],"provenance":["s",null,"n","t"]})",
       "invalid length 4, expected struct Provenance with 5 elements at line 1 column 162"},
      {R"({"doc_id":"d","source":"s","doc_length":0,"headings":[],"key_entities":[],)"
       R"("important_terms":[],"section_chunks":[],"top_claims":[],"provenance":"p"})",
       "invalid type: string \"p\", expected struct Provenance at line 1 column 147"},
      {R"(["d","s","",null,0,null,null,{}])",
       "invalid length 8, expected struct DocRecord with 23 elements at line 1 column 32"},
      {R"(["d","s"])",
       "invalid length 2, expected struct DocRecord with 23 elements at line 1 column 9"},
      {R"(["d","s","",null,0,null,null,{},null,null,[],[],[],[],[],[],[],"",null,[],)" + p +
           R"(,"",[],0])",
       "trailing characters at line 1 column 104"},
      {"null", "invalid type: null, expected struct DocRecord at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct DocRecord at line 1 column 1"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(read_error<DocRecord>(c.text), c.error) << c.text;
  }
  EXPECT_EQ(read_error<Provenance>(R"({"source":"s","ner_provider":"n","index_version":"v"})"),
            "missing field `term_ranker` at line 1 column 53");
  EXPECT_EQ(read_error<Provenance>("false"),
            "invalid type: boolean `false`, expected struct Provenance at line 1 column 5");
  auto list = records_from_json("[{" + kRequired + "},\n{" + required_members("doc_id") + "}]");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "missing field `doc_id` at line 2 column 203");
}

// The timestamp may be missing on input but is written as null, so text in the shorter form gains
// a key when written again. The keys are also given in reverse here and come out in field order.
TEST(DocRecordTest, ProvenanceWithoutTimestampWritesNull) {
  auto p = Provenance::from_json(R"({"index_version":"v","term_ranker":"t","ner_provider":"n",)"
                                 R"("source":"s"})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_FALSE(p->timestamp.has_value());
  EXPECT_EQ(p->to_json(), R"({"source":"s","timestamp":null,"ner_provider":"n","term_ranker":"t",)"
                          R"("index_version":"v"})");
  EXPECT_EQ(p->to_json_tree().dump(),
            R"({"index_version":"v","ner_provider":"n","source":"s","term_ranker":"t",)"
            R"("timestamp":null})");
}

// The written forms are part of the store's and the cache's file formats: byte for byte.
TEST(DocRecordTest, GoldenFiles) {
  const DocRecord r = full_record();
  const std::string dir = std::string(KELVARIN_FIXTURES_DIR) + "/records/";
  // The stored files end with a newline that the writers do not add, so it is appended before
  // comparing.
  EXPECT_EQ(r.to_json() + "\n", read_file(dir + "doc_record.json"));
  EXPECT_EQ(r.to_json_pretty() + "\n", read_file(dir + "doc_record.pretty.json"));
  DocRecord without_content = r;
  without_content.content.clear();
  // Both files must read as the same record in spite of different spacing and the newline at the
  // end. The expected value has its content cleared because neither file holds it.
  for (const char* name : {"doc_record.json", "doc_record.pretty.json"}) {
    auto back = DocRecord::from_json(read_file(dir + name));
    ASSERT_TRUE(back.ok()) << name << ": " << back.error().message();
    EXPECT_EQ(*back, without_content) << name;
  }
}

}  // namespace
}  // namespace kelvarin::records
