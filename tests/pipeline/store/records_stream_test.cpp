// The records file read as a stream against the whole-text tree reader: on every text, intact,
// damaged or odd, both give the same value or the same error.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "pipeline/store/records.hpp"
#include "records/chunk_lifecycle.hpp"

namespace kelvarin::pipeline::store {
namespace {

using records::DocRecord;

// Binary mode keeps the bytes as stored, without line end translation. A file that cannot be
// opened gives an empty string, which then fails to parse in full_stream_record.
std::string read_stream_fixture(const std::string& name) {
  std::ifstream in(std::string(KELVARIN_FIXTURES_DIR) + "/records/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every part of a record present: the record fixture (entities, terms, chunks, a claim with
// status, time and full evidence), with content.
DocRecord full_stream_record() {
  auto record = DocRecord::from_json(read_stream_fixture("doc_record.json"));
  EXPECT_TRUE(record.ok()) << record.error().message();
  DocRecord r = std::move(record).value();
  // The case that cuts inside a string searches the written file for the words Run the deploy,
  // which this content supplies. Change both together.
  r.content = "# Deploy\nRun the deploy on Monday.";
  return r;
}

// Both optional fields are set here; sample_file clears them in its second entry. The damaged-file
// cases search for these values as written, such as "version":2 and "updated_at_ms":1700000000123,
// so a new value here needs the same change in their patterns.
records::ChunkLifecycleMeta stream_lifecycle_entry(std::string chunk_id) {
  records::ChunkLifecycleMeta m;
  m.chunk_id = std::move(chunk_id);
  m.doc_id = "doc:0123456789abcdef";
  m.lineage_key = "doc:0123456789abcdef::3::4::deploy";
  m.version = 2;
  m.is_latest = true;
  m.supersedes_chunk_id = "chunk:0";
  m.updated_at_ms = 1700000000123;
  m.change_reason = "upsert";
  return m;
}

// The order of the two records matters, because replaced changes the first match only. The minimal
// record comes first, so a pattern found in both records changes the minimal one, and a pattern
// meant for the full record has to contain text that only the full record has.
PersistedSemanticRecords sample_file() {
  PersistedSemanticRecords file;
  DocRecord minimal;
  minimal.doc_id = "d";
  minimal.source = "s.md";
  minimal.content = "c";
  file.records = {PersistedDocRecord::from_doc_record(minimal),
                  PersistedDocRecord::from_doc_record(full_stream_record())};
  // With both optionals cleared, the file holds one lifecycle entry with them and one without, so
  // both readers meet each form.
  records::ChunkLifecycleMeta bare = stream_lifecycle_entry("chunk:2");
  bare.supersedes_chunk_id.reset();
  bare.change_reason.reset();
  file.chunk_lifecycle = {stream_lifecycle_entry("chunk:00112233445566ff"), bare};
  return file;
}

// The two readers' answers as text: the value written back, or the error message.
std::string answer(const Result<PersistedSemanticRecords>& read) {
  // The leading word keeps a value from ever matching an error. Two failed reads agree only when
  // their messages are equal to the letter, so a reader that rejects the same text for another
  // reason fails the comparison.
  return read.ok() ? "value " + read->to_json() : "error " + read.error().message();
}

// Checks the stream reader against the tree reader on `text`; true when it read.
bool same_as_tree(const std::string& text, const std::string& label) {
  // The tree reader's answer is the expectation, whatever it is. No test has to state whether a
  // text should be accepted, only that both readers treat it alike.
  const auto tree = common::json::from_text<PersistedSemanticRecords>(text);
  const auto streamed = PersistedSemanticRecords::from_json(text);
  EXPECT_EQ(answer(streamed), answer(tree)) << label << "\ntext: " << text;
  // The texts were compared above; this compares the values themselves, so a difference that the
  // writer does not show is still caught by the type's own equality.
  if (tree.ok() && streamed.ok()) EXPECT_EQ(*streamed, *tree) << label;
  return tree.ok();
}

// `text` with the first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // A pattern that is not found fails the test. Without that check the text would come back
  // unchanged, and a case meant to be damaged would quietly test an intact file.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A records file holding `record` (a JSON text) as its only record.
std::string file_with_record(const std::string& record) {
  // The record text is pasted in as it is, so it may be broken JSON or not an object at all.
  // Whatever nests inside a record object starts three levels down, below the envelope, the list
  // and the record: an unknown key holding 130 open brackets reaches depth 133, and one holding
  // 100 reaches 103.
  return R"({"schema_version":1,"layout_version":"index-store-v1","records":[)" + record +
         R"(],"chunk_lifecycle":[]})";
}

// The cases search for these exact spellings, without spaces, so the text must stay compact. The
// array-form cases give a record's values by position, in the order of these 23 keys: the full
// form has 23 values, the one cut where defaults remain has 21 and so lacks content_hash and
// semantic_tags, and the one that is too long has a 24th.
const std::string kMinimalRecord =
    R"({"doc_id":"d","source":"s.md","content":"c","timestamp":null,"doc_length":0,)"
    R"("author_agent":null,"group_id":null,"filters":{},"probable_topic":null,)"
    R"("doc_type_guess":null,"headings":[],"doc_links":[],"temporal_terms":[],"key_entities":[],)"
    R"("important_terms":[],"key_phrases":[],"key_phrase_extraction_hash":"","section_chunks":[],)"
    R"("embedding":null,"top_claims":[],"provenance":{"source":"","timestamp":null,)"
    R"("ner_provider":"","term_ranker":"","index_version":""},"content_hash":"",)"
    R"("semantic_tags":[]})";

TEST(RecordsStreamTest, WrittenFilesReadBackAsTheTreeReadsThem) {
  const PersistedSemanticRecords file = sample_file();
  const std::string compact = file.to_json();
  const std::string pretty = common::json::to_text(file, common::json::Style::kPretty);
  // The same file in three layouts: compact, indented, and compact with white space before and
  // after it. White space around the value must not count as trailing text.
  for (const std::string& text : {compact, pretty, std::string(" \n") + compact + " \t\r\n"}) {
    auto read = PersistedSemanticRecords::from_json(text);
    ASSERT_TRUE(read.ok()) << read.error().message();
    // Comparing with the file that was written matters here, since two readers that lost the same
    // field would still agree with each other.
    EXPECT_EQ(*read, file);
    EXPECT_TRUE(same_as_tree(text, "written file"));
  }
  // The byte entry point gets the same text through a view of unsigned bytes. The view does not
  // own them, so pretty has to outlive the call.
  auto bytes = PersistedSemanticRecords::from_json_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(pretty.data()), pretty.size()));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(*bytes, file);
}

// One case: a label and the file text.
struct Case {
  // The cases run in one loop, so a mismatch is traced to its case by this label, printed with the
  // text.
  std::string label;
  std::string text;
};

// No verdict is written beside a case; same_as_tree takes the tree reader's. Several cases hold
// two faults, such as a schema_version of true early in the file and a stray bracket after its
// end. Both readers must then report the same one, which tells apart a reader that stops at the
// first wrong type and one that goes on to find the broken syntax.
TEST(RecordsStreamTest, DamagedAndOddFilesGiveTheTreeReadersAnswer) {
  // The base for changes to the envelope, the lifecycle entries and the parts that the minimal
  // record leaves empty, such as entities, chunks and claims.
  const std::string written = sample_file().to_json();
  // The indented form spreads the file over many lines. It serves the last two cases, a wrong type
  // on a later line and a file cut in half, so a reader that loses track of its place across line
  // breaks can show up in the message.
  const std::string pretty = common::json::to_text(sample_file(), common::json::Style::kPretty);
  // The base for changes to a record's own fields. For example "doc_length":0 becomes
  // "doc_length":-1 and the record is wrapped as the only one in its file, so the answer turns on
  // that one value.
  const std::string m = kMinimalRecord;
  // Number cases sit at the edges of a type. 18446744073709551615 is the largest u64 and the next
  // case is one more; 4294967296 is one above the largest u32; -9223372036854775808 is the
  // smallest i64 and the next case is one less. 1e39 is too large for a 32-bit float but fits a
  // double, while -1e400 fits neither.
  const std::vector<Case> cases = {
      // Repeated keys.
      {"repeated record key",
       file_with_record(replaced(m, R"("source":"s.md")", R"("source":"s.md","doc_id":"e")"))},
      {"repeated envelope key", replaced(written, R"("layout_version")",
                                         R"("records":[],"x":1,)"
                                         R"("layout_version")")},
      {"repeated key after an unknown one",
       file_with_record(replaced(m, R"("source")", R"("zz":[1,{"a":2}],"doc_id":"e","source")"))},
      {"repeated filter key keeps the last",
       file_with_record(replaced(m, R"("filters":{})", R"("filters":{"a":"1","a":"2"})"))},
      {"repeated chunk key",
       replaced(written, R"("heading":"Deploy \"blue\"")", R"("heading":"a","heading":"b")")},
      {"repeated provenance key", replaced(written, R"("ner_provider":"heuristic")",
                                           R"("ner_provider":"a","ner_provider":"b")")},
      {"repeated key spelt with an escape",
       file_with_record(replaced(m, R"("source":"s.md")", R"("source":"s.md","doc\u005fid":"e")"))},
      {"repeated key then a syntax error",
       file_with_record(replaced(m, R"("source":"s.md")", R"("doc_id":"e","source":"s.md")")) +
           "x"},
      // Wrong types.
      {"doc_length as a string",
       file_with_record(replaced(m, R"("doc_length":0)", R"("doc_length":"0")"))},
      {"doc_length with a fraction",
       file_with_record(replaced(m, R"("doc_length":0)", R"("doc_length":1.5)"))},
      {"doc_length negative",
       file_with_record(replaced(m, R"("doc_length":0)", R"("doc_length":-1)"))},
      {"doc_length as an object",
       file_with_record(replaced(m, R"("doc_length":0)", R"("doc_length":{"a":[1]})"))},
      {"headings as an object",
       file_with_record(replaced(m, R"("headings":[])", R"("headings":{})"))},
      {"heading as a number",
       file_with_record(replaced(m, R"("headings":[])", R"("headings":["a",5])"))},
      {"filters as an array", file_with_record(replaced(m, R"("filters":{})", R"("filters":[])"))},
      {"filter value as a list",
       file_with_record(replaced(m, R"("filters":{})", R"("filters":{"a":["b"]})"))},
      {"embedding as a string",
       file_with_record(replaced(m, R"("embedding":null)", R"("embedding":"x")"))},
      {"embedding value as a string",
       file_with_record(replaced(m, R"("embedding":null)", R"("embedding":[1,"x"])"))},
      {"embedding values out of range", file_with_record(replaced(m, R"("embedding":null)",
                                                                  R"("embedding":[1e39,-1e400,)"
                                                                  R"(1e-50,-0.0,7])"))},
      {"term score null", replaced(written, R"("score":0.1,"source":"yake-style")",
                                   R"("score":null,"source":"yake-style")")},
      {"entity score a string", replaced(written, R"("score":0.1,"source":"heuristic-scored")",
                                         R"("score":"0.1","source":"heuristic-scored")")},
      {"entity score out of range", replaced(written, R"("score":0.1,"source":"heuristic-scored")",
                                             R"("score":1e39,"source":"heuristic-scored")")},
      {"claim confidence out of range",
       replaced(written, R"("confidence":0.82)", R"("confidence":-1e39)")},
      {"schema version with a fraction",
       replaced(written, R"("schema_version":1)", R"("schema_version":1.0)")},
      {"schema version beyond u32",
       replaced(written, R"("schema_version":1)", R"("schema_version":4294967296)")},
      {"records as an object", replaced(written, R"("records":[)", R"("records":{"a":1},"x":[)")},
      {"record as a string", file_with_record(R"("d")")},
      {"record as null", file_with_record("null")},
      {"lifecycle null",
       replaced(written, R"("chunk_lifecycle":[)", R"("chunk_lifecycle":null,"x":[)")},
      {"lifecycle version negative", replaced(written, R"("version":2)", R"("version":-2)")},
      {"lifecycle flag as a number", replaced(written, R"("is_latest":true)", R"("is_latest":1)")},
      {"chunk line as a string", replaced(written, R"("start_line":3)", R"("start_line":"3")")},
      {"evidence as a list", replaced(written, R"("evidence":{)", R"("evidence":[{)")},
      // Claim status forms.
      {"status in the long form",
       replaced(written, R"("status":"completed")", R"("status":{"completed":null})")},
      {"status long form with a value",
       replaced(written, R"("status":"completed")", R"("status":{"completed":1})")},
      {"status unknown", replaced(written, R"("status":"completed")", R"("status":"done")")},
      {"status as a list", replaced(written, R"("status":"completed")", R"("status":["planned"])")},
      {"status null", replaced(written, R"("status":"completed")", R"("status":null)")},
      {"status as a number", replaced(written, R"("status":"completed")", R"("status":5)")},
      // Text that is not UTF-8.
      {"invalid byte", replaced(written, "notes/deploy.md", "notes/\xff.md")},
      {"overlong encoding", replaced(written, "notes/deploy.md", "notes/\xc0\xaf.md")},
      {"encoded surrogate", replaced(written, "notes/deploy.md", "notes/\xed\xa0\x80.md")},
      {"cut sequence", replaced(written, "notes/deploy.md", "notes/\xe2\x82.md")},
      {"invalid byte in a key", replaced(written, R"("doc_id")", "\"doc\xfe_id\"")},
      {"invalid byte in an unknown value",
       file_with_record(replaced(m, R"("doc_id")", "\"x\":\"\xf5\",\"doc_id\""))},
      {"invalid byte after a type error",
       file_with_record(replaced(m, R"("doc_length":0)", R"("doc_length":"0")")) + "\"\x80\""},
      // Truncated text and trailing text.
      {"empty", ""},
      {"white space only", " \n "},
      {"null", "null"},
      {"cut inside a string", written.substr(0, written.find("Run the deploy") + 5)},
      {"cut after a comma", written.substr(0, written.find(",\"source\"") + 1)},
      {"cut after a key", written.substr(0, written.find("\"source\":") + 9)},
      {"cut after a type error",
       replaced(written, R"("schema_version":1)", R"("schema_version":"1")").substr(0, 300)},
      {"trailing characters", written + " x"},
      {"second value", written + "{}"},
      {"trailing characters after a type error",
       replaced(written, R"("schema_version":1)", R"("schema_version":true)") + "]"},
      // Null where a value may and may not be absent.
      {"null optionals", file_with_record(replaced(m, R"("timestamp":null)",
                                                   R"("timestamp":null,"author_agent":null)"))},
      {"null content", file_with_record(replaced(m, R"("content":"c")", R"("content":null)"))},
      {"null filters", file_with_record(replaced(m, R"("filters":{})", R"("filters":null)"))},
      {"null key phrases",
       file_with_record(replaced(m, R"("key_phrases":[])", R"("key_phrases":null)"))},
      {"null headings", file_with_record(replaced(m, R"("headings":[])", R"("headings":null)"))},
      {"null provenance timestamp",
       replaced(written, R"("index_version":"v1-memory-hybrid")", R"("index_version":null)")},
      // Missing keys, both kinds.
      {"missing required key", file_with_record(replaced(m, R"("content":"c",)", ""))},
      {"missing defaulted keys", file_with_record(replaced(replaced(m, R"("filters":{},)", ""),
                                                           R"(,"semantic_tags":[])", ""))},
      {"missing optional keys", file_with_record(replaced(replaced(m, R"("timestamp":null,)", ""),
                                                          R"("embedding":null,)", ""))},
      {"missing chunk key", replaced(written, R"("important_terms":["deploy"])", R"("x":0)")},
      // Keys in another order and unknown keys.
      {"envelope keys reversed", R"({"chunk_lifecycle":[],"records":[)" + m +
                                     R"(],"layout_version":"v","schema_version":3})"},
      {"record keys reversed", file_with_record([&] {
         // ordered_json keeps keys in the order they were added. The plain json type sorts them by
         // default, which would undo the reversal.
         auto parsed = nlohmann::ordered_json::parse(m);
         nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
         // The members are copied into a vector first so that they can be walked backwards; the
         // new object then starts with semantic_tags and ends with doc_id.
         std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
         for (auto& [key, value] : parsed.items())
           members.emplace_back(key, value);
         for (auto it = members.rbegin(); it != members.rend(); ++it)
           reversed[it->first] = it->second;
         // The values are unchanged, so this record differs from the minimal one in key order
         // alone.
         return reversed.dump();
       }())},
      {"unknown keys everywhere",
       replaced(replaced(replaced(written, R"("records":)",
                                  R"("extra":{"a":[1,2,{"b":null}]},)"
                                  R"("records":)"),
                         R"("chunk_id":"chunk:00112233445566ff")",
                         R"("chunk_id":"chunk:00112233445566ff","more":[true,false])"),
                R"("ner_provider")", R"("z":"\u00e9\n","ner_provider")")},
      {"unknown key with a syntax error",
       file_with_record(replaced(m, R"("doc_id")", R"("x":[1,],"doc_id")"))},
      {"unknown key nested too deep",
       file_with_record(
           replaced(m, R"("doc_id")",
                    "\"x\":" + std::string(130, '[') + std::string(130, ']') + ",\"doc_id\""))},
      {"unknown key nested deep enough",
       file_with_record(
           replaced(m, R"("doc_id")",
                    "\"x\":" + std::string(100, '[') + std::string(100, ']') + ",\"doc_id\""))},
      // Escapes.
      {"escapes in values", replaced(written, R"("content_hash":"f00d")",
                                     R"("content_hash":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t")")},
      {"escaped key", file_with_record(replaced(m, R"("doc_id")", R"("\u0064oc_id")"))},
      {"escaped map key",
       file_with_record(replaced(m, R"("filters":{})", R"("filters":{"\n":"\t","a\"b":"c"})"))},
      {"lone surrogate",
       replaced(written, R"("content_hash":"f00d")", R"("content_hash":"\ud800")")},
      {"trailing surrogate first",
       replaced(written, R"("content_hash":"f00d")", R"("content_hash":"\udc00")")},
      {"invalid escape", replaced(written, R"("content_hash":"f00d")", R"("content_hash":"\x")")},
      {"short hex escape",
       replaced(written, R"("content_hash":"f00d")", R"("content_hash":"\u12")")},
      {"control character in a string", replaced(written, "notes/deploy.md", "notes\x01.md")},
      {"string with an escape as a wrong type",
       replaced(written, R"("schema_version":1)", R"("schema_version":"a\nb")")},
      // Integers and other numbers.
      {"largest u64",
       file_with_record(replaced(m, R"("doc_length":0)", R"("doc_length":18446744073709551615)"))},
      {"beyond u64",
       file_with_record(replaced(m, R"("doc_length":0)", R"("doc_length":18446744073709551616)"))},
      {"most negative i64", replaced(written, R"("updated_at_ms":1700000000123)",
                                     R"("updated_at_ms":-9223372036854775808)")},
      {"beyond i64", replaced(written, R"("updated_at_ms":1700000000123)",
                              R"("updated_at_ms":-9223372036854775809)")},
      {"minus zero", file_with_record(replaced(m, R"("doc_length":0)", R"("doc_length":-0)"))},
      {"exponent integer",
       file_with_record(replaced(m, R"("doc_length":0)", R"("doc_length":1e3)"))},
      {"leading zero", file_with_record(replaced(m, R"("doc_length":0)", R"("doc_length":01)"))},
      {"bare minus", file_with_record(replaced(m, R"("doc_length":0)", R"("doc_length":-)"))},
      {"fraction without digits",
       file_with_record(replaced(m, R"("doc_length":0)", R"("doc_length":1.)"))},
      {"exponent without digits",
       file_with_record(replaced(m, R"("doc_length":0)", R"("doc_length":1e+)"))},
      {"float forms", replaced(written, R"("embedding":[0.1)",
                               R"("embedding":[1E5,0.30000001192092896,1e-46,123456789.125)")},
      {"mistyped literal",
       file_with_record(replaced(m, R"("timestamp":null)", R"("timestamp":nul)"))},
      // Syntax of the structure.
      {"trailing comma in a list", replaced(written, R"("semantic_tags":["kind:runbook")",
                                            R"("semantic_tags":["kind:runbook",])")},
      {"trailing comma in an object",
       file_with_record(replaced(m, R"("semantic_tags":[]})", R"("semantic_tags":[],})"))},
      {"missing colon", file_with_record(replaced(m, R"("doc_id":)", R"("doc_id" )"))},
      {"missing comma", file_with_record(replaced(m, R"(,"source")", R"( "source")"))},
      {"key not a string", file_with_record(replaced(m, R"("doc_id")", "doc_id"))},
      {"empty object record", file_with_record("{}")},
      // The array forms.
      {"record in the array form",
       file_with_record(R"(["d","s","c",null,0,null,null,{},null,null,[],[],[],[],[],[],"",[],)"
                        R"(null,[],["s",null,"n","t","i"],"",[]])")},
      {"record array cut where defaults remain",
       file_with_record(R"(["d","s","c",null,0,null,null,{},null,null,[],[],[],[],[],[],"",[],)"
                        R"(null,[],["s",null,"n","t","i"]])")},
      {"record array too short", file_with_record(R"(["d","s"])")},
      {"record array too long",
       file_with_record(R"(["d","s","c",null,0,null,null,{},null,null,[],[],[],[],[],[],"",[],)"
                        R"(null,[],["s",null,"n","t","i"],"",[],7])")},
      {"envelope as an array", R"([1,"v",[],[]])"},
      {"envelope array too long", R"([1,"v",[],[],{"x":1}])"},
      {"chunk in the array form", replaced(written,
                                           R"({"chunk_id":"","heading":"",)"
                                           R"("content":"","start_line":0,"end_line":0,)"
                                           R"("timestamp":null,"key_entities":[],)"
                                           R"("important_terms":[]})",
                                           R"(["","","",0,0,null,[],[]])")},
      {"provenance array short",
       replaced(written, R"("provenance":{"source":"notes/deploy.md",)",
                R"("provenance":["s"],"x":{"source":"notes/deploy.md",)")},
      {"pretty file with a type error on a later line",
       replaced(pretty, R"("doc_length": 0)", R"("doc_length": "0")")},
      {"pretty file cut", pretty.substr(0, pretty.size() / 2)},
  };
  // The returned flag is dropped, because a case passes when the readers agree, whether they
  // accept the text or refuse it.
  for (const Case& c : cases)
    same_as_tree(c.text, c.label);
}

// Every prefix of a small written file, and every byte of it replaced by a few others: the stream
// stops where the tree stops, with its message.
TEST(RecordsStreamTest, EveryCutAndEveryChangedByteGivesTheTreeReadersAnswer) {
  const std::string pretty = common::json::to_text(sample_file(), common::json::Style::kPretty);
  // Starts with the empty text and stops one byte short of the whole file, which the test of
  // written files covers. A cut can fall inside a key, a number, a literal or an escape, so each
  // state of the stream reader that this file leads to also meets the end of input.
  for (size_t cut = 0; cut < pretty.size(); ++cut)
    same_as_tree(pretty.substr(0, cut), "cut at " + std::to_string(cut));
  const std::string written = sample_file().to_json();
  for (size_t at = 0; at < written.size(); ++at) {
    // The twelve replacements are mostly structural marks, along with starts of a number or a
    // literal, a space, a backslash, and 0xff, a byte that cannot occur in UTF-8. Where the
    // replacement equals the byte already there, the text stays intact and both readers have to
    // accept it.
    for (const char* byte : {"\"", "}", "]", ",", ":", "x", "1", "-", "n", " ", "\\", "\xff"}) {
      // Each change starts from a fresh copy, so a text differs from the written file in at most
      // one byte, and its length stays the same.
      std::string text = written;
      text.replace(at, 1, byte);
      same_as_tree(text, "byte " + std::to_string(at) + " as " + byte);
    }
  }
}

TEST(RecordsStreamTest, ReadsTheStoredRecordsOfTheRecordFixture) {
  PersistedSemanticRecords file;
  file.records = {PersistedDocRecord::from_doc_record(full_stream_record())};
  auto read = PersistedSemanticRecords::from_json(file.to_json());
  ASSERT_TRUE(read.ok()) << read.error().message();
  // This compares the stored form, before the next line takes the record out of it.
  EXPECT_EQ(*read, file);
  // The move gives up the record held in read, so this has to be the last use of it. Getting the
  // original back shows that neither the conversion to the stored form, nor the text, nor the
  // conversion back loses a field.
  EXPECT_EQ(std::move(read->records.front()).into_doc_record(), full_stream_record());
}

// The parts of a record are read by field lists of the records reader's own (their lists live in
// lower layers that know no stream). Each part's writer must write the keys those lists know,
// with every optional present: a new field of a part shows here first.
TEST(RecordsStreamTest, PartsWriteTheKeysTheStreamReaderKnows) {
  // The text is parsed with ordered_json so that the keys come out in the order the writer put
  // them; the lists below check that order as well as the names.
  const nlohmann::ordered_json record = nlohmann::ordered_json::parse(
      PersistedDocRecord::from_doc_record(full_stream_record()).to_json());
  // Returns the keys of one object in written order. Comparing whole vectors means that an added,
  // missing, renamed or moved key fails the check.
  auto keys_of = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
      keys.push_back(key);
    return keys;
  };
  using Keys = std::vector<std::string>;
  // The record is const, and reading a missing key or index of a const json value is undefined.
  // The fixture must therefore keep at least one entity, term, key phrase, chunk and claim.
  EXPECT_EQ(keys_of(record["key_entities"][0]),
            (Keys{"text", "label", "start", "end", "score", "source"}));
  EXPECT_EQ(keys_of(record["important_terms"][0]), (Keys{"term", "score", "source"}));
  EXPECT_EQ(keys_of(record["key_phrases"][0]), (Keys{"text", "kind"}));
  // The entities and terms inside a chunk are only checked to be present as keys; their own fields
  // are checked on the record's lists above.
  EXPECT_EQ(keys_of(record["section_chunks"][0]),
            (Keys{"chunk_id", "heading", "content", "start_line", "end_line", "timestamp",
                  "key_entities", "important_terms"}));
  // status, event_time and evidence are expected here because the fixture's claim has all three. A
  // claim without them would not show whether the reader's list covers their keys.
  EXPECT_EQ(keys_of(record["top_claims"][0]), (Keys{"subject", "predicate", "object", "confidence",
                                                    "status", "event_time", "evidence"}));
  // The evidence is an object inside the claim with a field list of its own, so the claim's keys
  // say nothing about it and it needs a separate check.
  EXPECT_EQ(keys_of(record["top_claims"][0]["evidence"]),
            (Keys{"source_document_id", "source", "source_turn_id", "source_chunk_id", "text",
                  "start_byte", "end_byte"}));
  // Provenance is a single object and not a list, so it is read without an index.
  EXPECT_EQ(keys_of(record["provenance"]),
            (Keys{"source", "timestamp", "ner_provider", "term_ranker", "index_version"}));
}

}  // namespace
}  // namespace kelvarin::pipeline::store
