#include "records/memory_api/receipts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace kelvarin::records::memory_api {
namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(KELVARIN_FIXTURES_DIR) + "/memory_api/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

WriteAdjudicationReceipt full_receipt() {
  WriteAdjudicationReceipt r;
  r.request_id = "req-7";
  r.doc_ids = {"doc:memory:v2:aa", "doc:memory:v2:bb"};
  r.claims = {{"user", "lives_in", "Zürich", "personal", "I moved to \"Zürich\"\n(turn t2)"}};
  r.decisions = {
      {"supersedes", "doc:memory:v2:old", true, 0.8f, "rule:location", {"moved", "now lives"}},
      {"confirms", "doc:memory:v2:cc", false, 1.0f, "rule:same", {}},
  };
  r.retired_doc_ids = {"doc:memory:v2:old"};
  return r;
}

std::string line_of(const std::vector<ReceiptEntry>& entries) {
  std::string out;
  append_receipts_line(out, entries);
  return out;
}

TEST(ReceiptsTest, LineWriterGoldens) {
  const WriteAdjudicationReceipt one_doc{"r1", {"d1"}, {}, {}, {}};
  EXPECT_EQ(line_of({{"u1", "r1", one_doc}}),
            R"([[["u1","r1"],{"request_id":"r1","doc_ids":["d1"],"claims":[],"decisions":[],)"
            R"("retired_doc_ids":[]}]])");
  EXPECT_EQ(line_of({}), "[]");

  // The file form, byte for byte: confidences 0.8 and 1 as 0.8 and 1.0, UTF-8 as it is.
  const std::vector<ReceiptEntry> entries = {{"u1", "req-7", full_receipt()},
                                             {"u2", "r1", one_doc}};
  const std::string golden = read_fixture("receipts_line.json");
  EXPECT_EQ(line_of(entries) + "\n", golden);
  auto back = read_receipts_line(golden);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, entries);
}

TEST(ReceiptsTest, GenericValueWidensConfidence) {
  EXPECT_EQ(to_value(full_receipt()).dump(),
            R"j({"claims":[{"evidence":"I moved to \"Zürich\"\n(turn t2)","object":"Zürich",)j"
            R"("predicate":"lives_in","scope":"personal","subject":"user"}],"decisions":[)"
            R"({"confidence":0.800000011920929,"evidence":["moved","now lives"],"is_source":true,)"
            R"("kind":"supersedes","method":"rule:location","other_doc_id":"doc:memory:v2:old"},)"
            R"({"confidence":1.0,"evidence":[],"is_source":false,"kind":"confirms",)"
            R"("method":"rule:same","other_doc_id":"doc:memory:v2:cc"}],)"
            R"("doc_ids":["doc:memory:v2:aa","doc:memory:v2:bb"],"request_id":"req-7",)"
            R"("retired_doc_ids":["doc:memory:v2:old"]})");
}

TEST(ReceiptsTest, NonFiniteConfidenceIsWrittenAsZero) {
  for (float confidence :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity()}) {
    WriteAdjudicationReceipt r{"r", {}, {}, {{"confirms", "d", true, confidence, "m", {}}}, {}};
    const std::string line = line_of({{"u", "r", r}});
    EXPECT_EQ(line,
              R"([[["u","r"],{"request_id":"r","doc_ids":[],"claims":[],"decisions":[{"kind":)"
              R"("confirms","other_doc_id":"d","is_source":true,"confidence":0.0,"method":"m",)"
              R"("evidence":[]}],"retired_doc_ids":[]}]])");
    auto back = read_receipts_line(line);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->at(0).receipt.decisions.at(0).confidence, 0.0f);
    EXPECT_EQ(to_value(r)["decisions"][0]["confidence"].dump(), "0.0");
  }
}

TEST(ReceiptsTest, LineReader) {
  const std::string receipt =
      R"({"request_id":"r1","doc_ids":["d1"],"claims":[],"decisions":[],"retired_doc_ids":[]})";
  const std::string decision =
      R"({"kind":"k","other_doc_id":"o","is_source":false,"confidence":1,"method":"m",)"
      R"("evidence":["e"]})";
  struct Case {
    std::string text;
    std::string expected;  // the entries written back, or "error: " and the message
  };
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {" [ ] \n", "[]"},
      {R"([[["u1","r1"],["r1",["d1"],[],[],[]]]])", R"([[["u1","r1"],)" + receipt + "]]"},
      // Keys in another order, an unknown key with a nested value.
      {R"([[["u1","r1"],{"retired_doc_ids":[],"x":{"y":[1,{}]},"decisions":[],"claims":[],)"
       R"("doc_ids":["d1"],"request_id":"r1"}]])",
       R"([[["u1","r1"],)" + receipt + "]]"},
      // An integer confidence reads as 1.0, any kind text reads, a huge one is clamped.
      {R"([[["u","r"],{"request_id":"r","doc_ids":[],"claims":[],"decisions":[)" + decision +
           R"(,["other","o",true,1e39,"m",[]]],"retired_doc_ids":[]}]])",
       R"([[["u","r"],{"request_id":"r","doc_ids":[],"claims":[],"decisions":[{"kind":"k",)"
       R"("other_doc_id":"o","is_source":false,"confidence":1.0,"method":"m","evidence":["e"]},)"
       R"({"kind":"other","other_doc_id":"o","is_source":true,"confidence":3.4028235e38,)"
       R"("method":"m","evidence":[]}],"retired_doc_ids":[]}]])"},
      // The line as a whole.
      {"[] []", "error: trailing characters at line 1 column 4"},
      {"[] x", "error: trailing characters at line 1 column 4"},
      {"{}", "error: invalid type: map, expected a sequence at line 1 column 0"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      // Pairs and key pairs.
      {R"([[["u1","r1"]]])",
       "error: invalid length 1, expected a tuple of size 2 at line 1 column 14"},
      {R"([[["u1","r1"],)" + receipt + R"(,1]])",
       "error: trailing characters at line 1 column 100"},
      {R"([[["u1"],)" + receipt + "]]",
       "error: invalid length 1, expected a tuple of size 2 at line 1 column 8"},
      {R"([[["u1","r1","x"],)" + receipt + "]]", "error: trailing characters at line 1 column 14"},
      {R"([[["u1",2],)" + receipt + "]]",
       "error: invalid type: integer `2`, expected a string at line 1 column 9"},
      {R"([{"u":"r"}])", "error: invalid type: map, expected a tuple of size 2 at line 1 column 1"},
      // Receipts, claims and decisions.
      {R"([[["u1","r1"],["r1",["d1"],[],[]]]])",
       "error: invalid length 4, expected struct WriteAdjudicationReceipt with 5 elements at line "
       "1 "
       "column 33"},
      {R"([[["u1","r1"],["r1",["d1"],[],[],[],1]]])",
       "error: trailing characters at line 1 column 37"},
      {R"([[["u1","r1"],{"request_id":"r1","doc_ids":[],"claims":[],"decisions":[]}]])",
       "error: missing field `retired_doc_ids` at line 1 column 73"},
      {R"([[["u1","r1"],{"request_id":"r1","doc_ids":[],"doc_ids":[],"claims":[],"decisions":[],)"
       R"("retired_doc_ids":[]}]])",
       "error: duplicate field `doc_ids` at line 1 column 55"},
      {R"([[["u1","r1"],"r"]])",
       "error: invalid type: string \"r\", expected struct WriteAdjudicationReceipt at line 1 "
       "column 17"},
      {R"([[["u","r"],{"request_id":"r","doc_ids":[],"claims":[["s","p","o","x"]],"decisions":[],)"
       R"("retired_doc_ids":[]}]])",
       "error: invalid length 4, expected struct AdjudicatedClaim with 5 elements at line 1 column "
       "70"},
      {R"([[["u","r"],{"request_id":"r","doc_ids":[],"claims":[],"decisions":[)"
       R"({"kind":"k","other_doc_id":"o","is_source":"true","confidence":1,"method":"m",)"
       R"("evidence":[]}],"retired_doc_ids":[]}]])",
       "error: invalid type: string \"true\", expected a boolean at line 1 column 117"},
      {R"([[["u","r"],{"request_id":"r","doc_ids":[],"claims":[],"decisions":[)"
       R"(["k","o",true,1,"m"]],"retired_doc_ids":[]}]])",
       "error: invalid length 5, expected struct AdjudicationDecision with 6 elements at line 1 "
       "column 88"},
      {R"([[["u","r"],{"request_id":"r","doc_ids":[null],"claims":[],"decisions":[],)"
       R"("retired_doc_ids":[]}]])",
       "error: invalid type: null, expected a string at line 1 column 45"},
  };
  for (const auto& c : cases) {
    auto r = read_receipts_line(c.text);
    EXPECT_EQ(r.ok() ? line_of(*r) : "error: " + r.error().message(), c.expected) << c.text;
  }
}

TEST(ReceiptsTest, RepeatedKeysAreNotMerged) {
  const std::string receipt =
      R"({"request_id":"r","doc_ids":[],"claims":[],"decisions":[],"retired_doc_ids":[]})";
  auto r = read_receipts_line(R"([[["u","r"],)" + receipt + R"(],[["u","r"],)" + receipt + "]]");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->size(), 2u);
}

}  // namespace
}  // namespace kelvarin::records::memory_api
