/*
 * Pins the JSON form of a segment manifest in both directions. The writer is compared byte for
 * byte in compact and indented form, and the indented text is read back to an equal value. The
 * reader is then given looser spellings that must yield the same manifest, and broken ones that
 * must yield an exact message with its position.
 */
#include "segments/model/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::segments::model {
namespace {

TEST(SegmentManifestTest, WritesKeysInFieldOrder) {
  const SegmentManifest manifest{7, {{"alpha", {"d1", "d2"}}, {"beta", {}}}};
  EXPECT_EQ(manifest.to_json(),
            R"({"generation":7,"segments":[{"segment_id":"alpha","doc_ids":["d1","d2"]},)"
            R"({"segment_id":"beta","doc_ids":[]}]})");
  EXPECT_EQ(manifest.to_json_pretty(), R"({
  "generation": 7,
  "segments": [
    {
      "segment_id": "alpha",
      "doc_ids": [
        "d1",
        "d2"
      ]
    },
    {
      "segment_id": "beta",
      "doc_ids": []
    }
  ]
})");
  auto back = SegmentManifest::from_json(manifest.to_json_pretty());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, manifest);
}

TEST(SegmentManifestTest, ReaderForms) {
  const SegmentManifest expected{3, {{"a", {"d1"}}}};
  // In order: keys in another order, both levels as plain arrays in field order, unknown keys
  // skipped at both levels, and an array entry inside an object with blanks around the text.
  const std::vector<std::string> accepted = {
      R"({"segments":[{"doc_ids":["d1"],"segment_id":"a"}],"generation":3})",
      R"([3,[["a",["d1"]]]])",
      R"({"generation":3,"extra":true,"segments":[{"segment_id":"a","doc_ids":["d1"],"x":1}]})",
      " {\"generation\":3,\"segments\":[[\"a\",[\"d1\"]]]} \n",
  };
  for (const std::string& text : accepted) {
    auto read = SegmentManifest::from_json(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error().message();
    EXPECT_EQ(*read, expected) << text;
  }
}

TEST(SegmentManifestTest, ReaderErrorsNameTheRecordOrField) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and point at the last character read: the closing quote of the second
  // "generation" key is character 28, and a missing field is noticed at the closing brace,
  // character 16 of the shortest object.
  const std::vector<Case> cases = {
      {"5", "invalid type: integer `5`, expected struct SegmentManifest at line 1 column 1"},
      {R"({"generation":1,"segments":["a"]})",
       "invalid type: string \"a\", expected struct SegmentManifestEntry at line 1 column 31"},
      {R"({"generation":1,"generation":2,"segments":[]})",
       "duplicate field `generation` at line 1 column 28"},
      {R"({"generation":1,"segments":[{"segment_id":"a","segment_id":"b","doc_ids":[]}]})",
       "duplicate field `segment_id` at line 1 column 58"},
      {R"({"generation":1})", "missing field `segments` at line 1 column 16"},
      {R"({"generation":1,"segments":[{"segment_id":"a"}]})",
       "missing field `doc_ids` at line 1 column 46"},
      {R"({"generation":1,"segments":[]} x)", "trailing characters at line 1 column 32"},
      {R"([1])",
       "invalid length 1, expected struct SegmentManifest with 3 elements at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto read = SegmentManifest::from_json(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace kelvarin::segments::model
