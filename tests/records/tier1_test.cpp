/*
 * Checks the JSON forms of Tier1Entity and RankedTerm, singly and in lists. The round trips come
 * first, then what the readers accept and refuse, then the exact text the writers give. The two
 * records differ in their score: an entity may lack one, a term may not, and this decides how
 * null, infinity and NaN are treated on both sides. Error texts are compared in full, columns
 * included, so a change in the reader's messages or position counting shows up here.
 */
#include "records/tier1.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/record_round_trip.hpp"

namespace kelvarin::records {
namespace {

using testing::expect_round_trip;
using testing::kU64Max;
using testing::read_error;

// The default records check that empty strings and zeros survive, and the others place offsets and
// scores at the edges of their ranges. An entity without a score must come back without one and
// not with 0.
TEST(Tier1RoundTripTest, EveryRecordReadsBackEqual) {
  expect_round_trip(Tier1Entity{}, "empty entity");
  expect_round_trip(Tier1Entity{"Deploy \"blue\"", "CONCEPT", 0, kU64Max, 0.1f, "heuristic-scored"},
                    "full entity");
  expect_round_trip(Tier1Entity{"caf\xc3\xa9", "PROPN", 3, 7, std::nullopt, "spacy"},
                    "entity without score");
  // This is the lowest finite float. Infinite scores are left to NonFiniteScores, because they
  // don't read back as they were.
  expect_round_trip(Tier1Entity{"x", "DOC", 0, 0, -3.4028235e38f, "quiset-np"}, "lowest score");
  expect_round_trip(RankedTerm{}, "empty term");
  expect_round_trip(RankedTerm{"run deploy", 0.1f, "rake-style"}, "term");
  expect_round_trip(RankedTerm{"x", 1e-7f, "yake-style"}, "tiny score");
  expect_round_trip(RankedTerm{"x", 3.4028235e38f, "cvalue-style"}, "largest score");

  const std::vector<Tier1Entity> entities = {{"a", "PROPN", 1, 2, 2.5f, "spacy"},
                                             {"b", "DOC", 0, 0, std::nullopt, "heuristic-scored"}};
  // The dumped tree lists its keys sorted by name and the other two texts list them in field
  // order, so this loop also shows that the list reader doesn't depend on key order.
  for (const std::string& text :
       {to_json(entities), to_json_pretty(entities), to_json_tree(entities).dump()}) {
    auto back = entities_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, entities);
  }
  const std::vector<RankedTerm> terms = {{"a", 1.0f, "yake-style"}, {"b", 0.25f, "rake-style"}};
  for (const std::string& text :
       {to_json(terms), to_json_pretty(terms), to_json_tree(terms).dump()}) {
    auto back = terms_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, terms);
  }
  // An empty list is "[]" in the indented form too, with no line break between the brackets.
  EXPECT_EQ(to_json(std::vector<RankedTerm>{}), "[]");
  EXPECT_EQ(to_json_pretty(std::vector<Tier1Entity>{}), "[]");
}

TEST(Tier1ReaderTest, ReadsOptionalAndUnknownKeys) {
  struct Case {
    const char* name;
    std::string text;
    Tier1Entity expected;
  };
  // The first four texts below describe this one entity in different ways, so a single expected
  // value serves them all.
  const Tier1Entity bare{"a", "L", 1, 2, std::nullopt, "s"};
  // An absent score and a null score both read as no score. "Text" differs from text only in case
  // and holds a number, so it must be skipped as unknown and not matched. An integer score of 2
  // reads as 2.0f, while an offset has to hold the full u64 range exactly.
  const std::vector<Case> cases = {
      {"no score", R"({"text":"a","label":"L","start":1,"end":2,"source":"s"})", bare},
      {"null score", R"({"text":"a","label":"L","start":1,"end":2,"score":null,"source":"s"})",
       bare},
      {"keys in any order, unknown keys skipped",
       R"({"source":"s","confidence":0.9,"end":2,"Text":7,"start":1,"label":"L","text":"a"})",
       bare},
      {"array form", R"(["a","L",1,2,null,"s"])", bare},
      {"integer score and largest offsets",
       R"({"text":"a","label":"L","start":18446744073709551615,"end":0,"score":2,"source":"s"})",
       {"a", "L", kU64Max, 0, 2.0f, "s"}},
  };
  for (const Case& c : cases) {
    auto got = Tier1Entity::from_json(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
  // A term's score may be written as an integer as well; 1 reads as 1.0f.
  auto term = RankedTerm::from_json(R"(["t",1,"yake-style"])");
  ASSERT_TRUE(term.ok()) << term.error().message();
  EXPECT_EQ(*term, (RankedTerm{"t", 1.0f, "yake-style"}));
}

TEST(Tier1ReaderTest, MalformedInputs) {
  struct Case {
    std::string text;
    const char* error;
  };
  // When several keys are absent, the first in field order is named: an object with only source
  // lacks four and reports text. A null still counts as having seen the key, so a later score is a
  // duplicate. A wrong scalar is reported at its last character, but a wrong list just before its
  // opening bracket, so [1] at column 51 gives column 50. An array is checked element by element,
  // so a string in the score's place is reported before the short length.
  const std::vector<Case> entity_cases = {
      {R"({"label":"L","start":1,"end":2,"source":"s"})",
       "missing field `text` at line 1 column 44"},
      {R"({"text":"a","label":"L","start":1,"end":2})",
       "missing field `source` at line 1 column 42"},
      {R"({"source":"s"})", "missing field `text` at line 1 column 14"},
      {R"({"text":"a","label":"L","end":2,"source":"s"})",
       "missing field `start` at line 1 column 45"},
      {R"({"text":"a","text":"b","label":"L","start":1,"end":2,"source":"s"})",
       "duplicate field `text` at line 1 column 18"},
      {R"({"text":"a","label":"L","start":1,"end":2,"score":null,"score":1,"source":"s"})",
       "duplicate field `score` at line 1 column 62"},
      {R"({"text":null,"label":"L","start":1,"end":2,"source":"s"})",
       "invalid type: null, expected a string at line 1 column 12"},
      {R"({"text":"a","label":"L","start":null,"end":2,"source":"s"})",
       "invalid type: null, expected u64 at line 1 column 36"},
      {R"({"text":"a","label":"L","start":-1,"end":2,"source":"s"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"text":"a","label":"L","start":1,"end":2.5,"source":"s"})",
       "invalid value: floating point `2.5`, expected u64 at line 1 column 43"},
      {R"({"text":"a","label":"L","start":1,"end":18446744073709551616,"source":"s"})",
       "invalid value: floating point `18446744073709552000.0`, expected u64 at line 1 "
       "column 60"},
      {R"({"text":"a","label":"L","start":1,"end":2,"score":"high","source":"s"})",
       "invalid type: string \"high\", expected f32 at line 1 column 56"},
      {R"({"text":"a","label":"L","start":1,"end":2,"score":[1],"source":"s"})",
       "invalid type: sequence, expected f32 at line 1 column 50"},
      {R"(["a","L",1,2,null])",
       "invalid length 5, expected struct Tier1Entity with 6 elements at line 1 column 18"},
      {R"(["a","L",1,2,"s"])", "invalid type: string \"s\", expected f32 at line 1 column 16"},
      {"[]", "invalid length 0, expected struct Tier1Entity with 6 elements at line 1 column 2"},
      {R"(["a","L",1,2,null,"s",0])", "trailing characters at line 1 column 23"},
      {R"("a")", "invalid type: string \"a\", expected struct Tier1Entity at line 1 column 3"},
      {"null", "invalid type: null, expected struct Tier1Entity at line 1 column 4"},
      {"{\"text\":\"a\",", "EOF while parsing a value at line 1 column 12"},
  };
  for (const Case& c : entity_cases) {
    EXPECT_EQ(read_error<Tier1Entity>(c.text), c.error) << c.text;
  }
  // Unlike an entity, a term refuses a null score. In the duplicate case the second score is null
  // as well, but the repeated key is reported first, at the end of its name in column 29, because
  // its value hasn't been read yet.
  const std::vector<Case> term_cases = {
      {R"({"term":"t","source":"s"})", "missing field `score` at line 1 column 25"},
      {R"({"score":1})", "missing field `term` at line 1 column 11"},
      {R"({"term":"t","score":1})", "missing field `source` at line 1 column 22"},
      {R"({"term":"t","score":null,"source":"s"})",
       "invalid type: null, expected f32 at line 1 column 24"},
      {R"({"term":"t","score":1,"score":null,"source":"s"})",
       "duplicate field `score` at line 1 column 29"},
      {R"({"term":"t","score":true,"source":"s"})",
       "invalid type: boolean `true`, expected f32 at line 1 column 24"},
      {R"({"term":7,"score":1,"source":"s"})",
       "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"(["t",1])",
       "invalid length 2, expected struct RankedTerm with 3 elements at line 1 column 7"},
      {R"(["t",1,"s","x"])", "trailing characters at line 1 column 12"},
      {"5", "invalid type: integer `5`, expected struct RankedTerm at line 1 column 1"},
      {"{}", "missing field `term` at line 1 column 2"},
  };
  for (const Case& c : term_cases) {
    EXPECT_EQ(read_error<RankedTerm>(c.text), c.error) << c.text;
  }
  // One bad element fails the whole list.
  auto terms = terms_from_json(R"([{"term":"t","score":1,"source":"s"},{"term":"u"}])");
  ASSERT_FALSE(terms.ok());
  EXPECT_EQ(terms.error().message(), "missing field `score` at line 1 column 49");
  // An object where a list is expected is refused before its first character is consumed, hence
  // column 0.
  auto entities = entities_from_json(R"({"text":"a"})");
  ASSERT_FALSE(entities.ok());
  EXPECT_EQ(entities.error().message(),
            "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(Tier1WriterTest, WritesKeysInFieldOrder) {
  // 2.5 has an exact binary form, so this score reads the same whether it is held as a float or as
  // a double.
  const Tier1Entity entity{"Deploy", "CONCEPT", 2, 8, 2.5f, "heuristic-scored"};
  EXPECT_EQ(entity.to_json(), R"({"text":"Deploy","label":"CONCEPT","start":2,"end":8,"score":2.5,)"
                              R"("source":"heuristic-scored"})");
  EXPECT_EQ(entity.to_json_tree().dump(),
            R"({"end":8,"label":"CONCEPT","score":2.5,"source":"heuristic-scored","start":2,)"
            R"("text":"Deploy"})");
  EXPECT_EQ(entity.to_json_pretty(),
            "{\n  \"text\": \"Deploy\",\n  \"label\": \"CONCEPT\",\n  \"start\": 2,\n"
            "  \"end\": 8,\n  \"score\": 2.5,\n  \"source\": \"heuristic-scored\"\n}");
  // The score key is written even when there is no score, so the set of keys doesn't depend on the
  // value.
  EXPECT_EQ((Tier1Entity{"a", "L", 0, 0, std::nullopt, "s"}).to_json(),
            R"({"text":"a","label":"L","start":0,"end":0,"score":null,"source":"s"})");
  // 0.1f isn't exactly 0.1: widened to a double it would print as 0.10000000149011612. Both
  // writers have to give the shortest text that reads back as the same float, and the tree has to
  // store the double nearest to that text.
  const RankedTerm term{"run deploy", 0.1f, "rake-style"};
  EXPECT_EQ(term.to_json(), R"({"term":"run deploy","score":0.1,"source":"rake-style"})");
  EXPECT_EQ(term.to_json_tree().dump(),
            R"({"score":0.1,"source":"rake-style","term":"run deploy"})");
}

// A term's score is required, so it is never written as null: every written term reads back.
// An entity's score is optional: a score that is not a number is written as null, read as absent.
TEST(Tier1WriterTest, NonFiniteScores) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  struct TermCase {
    float score;
    const char* written;
    // Kept apart from the given score because the written value differs from it; NaN also never
    // equals itself, so it couldn't serve as the expected value.
    float read_back;
  };
  // Infinities become the nearest finite float with the same sign and NaN becomes 0.0. The term
  // stays readable, but the original score is lost.
  const std::vector<TermCase> term_cases = {
      {kInf, R"({"term":"t","score":3.4028235e38,"source":"s"})", 3.4028235e38f},
      {-kInf, R"({"term":"t","score":-3.4028235e38,"source":"s"})", -3.4028235e38f},
      {kNan, R"({"term":"t","score":0.0,"source":"s"})", 0.0f},
  };
  for (const TermCase& c : term_cases) {
    const std::string text = RankedTerm{"t", c.score, "s"}.to_json();
    EXPECT_EQ(text, c.written);
    auto back = RankedTerm::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->score, c.read_back) << text;
  }
  // -1e39 fits a double but not a float. The term reader clamps it to the lowest finite float, in
  // line with what the writer does for infinity.
  auto clamped = RankedTerm::from_json(R"({"term":"t","score":-1e39,"source":"s"})");
  ASSERT_TRUE(clamped.ok()) << clamped.error().message();
  EXPECT_EQ(clamped->score, -3.4028235e38f);

  // Infinity, negative infinity and NaN give the same text for an entity, so after writing they
  // can't be told apart from a score that was never set.
  for (float score : {kInf, -kInf, kNan}) {
    const std::string text = Tier1Entity{"a", "L", 0, 0, score, "s"}.to_json();
    EXPECT_EQ(text, R"({"text":"a","label":"L","start":0,"end":0,"score":null,"source":"s"})");
  }
  // The entity reader doesn't clamp: 1e39 is beyond the float range and becomes infinity. Writing
  // that entity gives null, so the second read has no score. An infinite score thus lasts in
  // memory but not through a write.
  auto infinite = Tier1Entity::from_json(R"(["a","L",0,0,1e39,"s"])");
  ASSERT_TRUE(infinite.ok()) << infinite.error().message();
  ASSERT_TRUE(infinite->score.has_value());
  EXPECT_TRUE(std::isinf(*infinite->score));
  auto again = Tier1Entity::from_json(infinite->to_json());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(again->score.has_value());
}

}  // namespace
}  // namespace kelvarin::records
