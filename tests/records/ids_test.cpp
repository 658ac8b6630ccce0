#include "records/ids.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/hash.hpp"

namespace kelvarin::records::ids {
namespace {

constexpr const char* kEmptyDocId = "doc:af64724c8602eb6e";
constexpr const char* kReadmeDocId = "doc:f9deafae529d036d";

TEST(IdsTest, NormalizeComponent) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii case and blanks", "  Docs/README.md \t", "docs/readme.md"},
      {"every white space kind collapses",
       "a\t\n\v\f\r b\u0085c\u00a0d\u1680e\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
       "\u2009\u200af\u2028g\u2029h\u202fi\u205fj\u3000k",
       "a b c d e f g h i j k"},
      {"only white space", " \u00a0\u3000\t\n", ""},
      {"zero-width space and BOM stay", "a\u200bb \ufeffc", "a\u200bb \ufeffc"},
      {"accented capitals", "ÉCOLE Ñandú ÀÖÜ", "école ñandú àöü"},
      {"final sigma", "ΟΔΟΣ ΟΔΟΣ.", "οδος οδος."},
      {"dotted capital I", "\u0130stanbul", "i\u0307stanbul"},
      {"invalid bytes become U+FFFD",
       "A\xff"
       "B",
       "a\ufffdb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_component(c.input), c.expected) << c.name;
}

TEST(IdsTest, DocIds) {
  struct Case {
    const char* name;
    std::string source;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", kEmptyDocId},
      {"blanks", "   ", kEmptyDocId},
      {"no-break and ideographic spaces", "\u00a0\u3000\u00a0", kEmptyDocId},
      {"worked value", "docs/README.md", kReadmeDocId},
      {"case and surrounding blanks", " Docs/README.md ", kReadmeDocId},
      {"other white space around", "\u3000docs/readme.md\n", kReadmeDocId},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stable_doc_id_from_source(c.source), c.expected) << c.name;
}

TEST(IdsTest, DocIdsThatMatchOrDiffer) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"white space amount and kind", "one two\tthree", " one\u00a0 two\r\nthree", true},
      {"zero-width space is not a blank", "one\u200btwo", "one two", false},
      {"accented capitals fold", "CAFÉ ÉTÉ", "café été", true},
      {"greek capitals take the final sigma", "ΟΔΟΣ", "οδος", true},
      {"greek final sigma is not the medial one", "ΟΔΟΣ", "οδοσ", false},
      {"dotted capital I folds to i and combining dot", "\u0130zmir", "i\u0307zmir", true},
      {"dotted capital I is not plain i", "\u0130zmir", "izmir", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stable_doc_id_from_source(c.a) == stable_doc_id_from_source(c.b), c.same) << c.name;
  }
}

TEST(IdsTest, ChunkIds) {
  const std::string expected = "chunk:9c7eeb94f2faee34";
  EXPECT_EQ(stable_chunk_id(kReadmeDocId, "Intro", "Hello   World", 1, 3), expected);
  EXPECT_EQ(stable_chunk_id(kReadmeDocId, "intro", "hello world", 1, 3), expected);

  const std::string base = stable_chunk_id(kReadmeDocId, "H", "body", 1, 12);
  struct Case {
    const char* name;
    std::string id;
    bool same_as_base;
  };
  const Case cases[] = {
      {"doc id is case-sensitive", stable_chunk_id("DOC:f9deafae529d036d", "H", "body", 1, 12),
       false},
      {"doc id is white-space-sensitive",
       stable_chunk_id(" doc:f9deafae529d036d", "H", "body", 1, 12), false},
      {"line digits do not run together", stable_chunk_id(kReadmeDocId, "H", "body", 11, 2), false},
      {"heading and content do not run together", stable_chunk_id(kReadmeDocId, "Hb", "ody", 1, 12),
       false},
      {"heading is normalised", stable_chunk_id(kReadmeDocId, " h ", "BODY", 1, 12), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.id == base, c.same_as_base) << c.name;

  // Empty components still contribute their separators; white-space content is empty content.
  EXPECT_EQ(stable_chunk_id(kReadmeDocId, "", " \u3000\n", 0, 0),
            stable_chunk_id(kReadmeDocId, "", "", 0, 0));
  // The stream layout, spelled out: every component followed by 0xFF, line 0 as the digit "0".
  common::hash::Fnv1a64 h;
  for (std::string_view part :
       {std::string_view(kReadmeDocId), std::string_view(""), std::string_view(""),
        std::string_view("0"), std::string_view("18446744073709551615")}) {
    h.update(part);
    h.update_byte(0xFF);
  }
  EXPECT_EQ(stable_chunk_id(kReadmeDocId, "", "", 0, UINT64_MAX),
            "chunk:" + common::hash::hex_u64(h.digest()));
}

TEST(IdsTest, IdShape) {
  // Whatever the input, ids have a fixed length and lower-case hexadecimal digits (leading zeros
  // kept); a few hundred sources make a hash below 2^60 near certain.
  bool saw_leading_zero = false;
  for (int i = 0; i < 300; ++i) {
    const std::string doc = stable_doc_id_from_source("source " + std::to_string(i));
    const std::string chunk = stable_chunk_id(doc, "h", "c", static_cast<uint64_t>(i), 0);
    ASSERT_EQ(doc.size(), 20u) << doc;
    ASSERT_EQ(chunk.size(), 22u) << chunk;
    ASSERT_EQ(doc.substr(0, 4), "doc:");
    ASSERT_EQ(chunk.substr(0, 6), "chunk:");
    for (char c : doc.substr(4) + chunk.substr(6)) {
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << doc << " " << chunk;
    }
    saw_leading_zero = saw_leading_zero || doc[4] == '0' || chunk[6] == '0';
  }
  EXPECT_TRUE(saw_leading_zero);
}

}  // namespace
}  // namespace kelvarin::records::ids
