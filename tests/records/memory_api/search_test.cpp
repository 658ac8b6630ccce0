/*
 * Checks how search requests and responses are read from JSON and written back, comparing whole
 * strings. Requests are read from an already parsed nlohmann value, so their errors carry no
 * position; responses are read straight from text, so theirs end in a line and column. An accepted
 * record is written out with append_json and a rejected one becomes its error message, so a single
 * comparison covers both outcomes and fixes field order, null handling and wording.
 */
#include "records/memory_api/search.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace kelvarin::records::memory_api {
namespace {

// nlohmann::json::parse throws on malformed text, so an input here has to be well-formed JSON.
// Failures of the record reader itself come back as a result and are turned into text.
std::string read_request(const std::string& text) {
  auto r = search_request_from_value(nlohmann::json::parse(text));
  if (!r.ok()) return "error: " + r.error().message();
  std::string out;
  append_json(out, *r);
  return out;
}

TEST(SearchRecordsTest, RequestReader) {
  struct Case {
    std::string text;
    std::string expected;  // the request written back, or "error: " and the message
  };
  // Shared tail for requests that give none of the last four fields. It includes the closing
  // brace, so it can only end an expected string.
  const std::string none =
      R"("session_id":null,"scope":null,"filters":null,"reference_date":null})";
  // An array may stop after top_k: four elements are accepted, three give invalid length 3, and
  // nine exceed the eight fields. The top_k 18446744073709551615 is 2^64 - 1 and must come back
  // digit for digit. Filters given as b, a are written as a, b, so their input order is not kept.
  // An object with only top_k lacks both query and user_id but reports query.
  const std::vector<Case> cases = {
      {R"({"query":"where","user_id":"u","top_k":3})",
       R"({"query":"where","options":null,"user_id":"u","top_k":3,)" + none},
      {R"({"query":"","user_id":"u","top_k":0,"options":["x"],"filters":{},"Query":"q"})",
       R"({"query":"","options":["x"],"user_id":"u","top_k":0,"session_id":null,"scope":null,)"
       R"("filters":{},"reference_date":null})"},
      {R"({"query":"q","user_id":"u","top_k":18446744073709551615,"filters":{"b":"2","a":"1"},)"
       R"("session_id":"s","scope":"team","reference_date":"2024-05-01","options":null})",
       R"({"query":"q","options":null,"user_id":"u","top_k":18446744073709551615,)"
       R"("session_id":"s","scope":"team","filters":{"a":"1","b":"2"},)"
       R"("reference_date":"2024-05-01"})"},
      {R"(["q",null,"u",5])", R"({"query":"q","options":null,"user_id":"u","top_k":5,)" + none},
      {R"(["q",["o"],"u",5,"s","team",{"k":"v"},"d"])",
       R"({"query":"q","options":["o"],"user_id":"u","top_k":5,"session_id":"s","scope":"team",)"
       R"("filters":{"k":"v"},"reference_date":"d"})"},
      // Missing keys in declared order; a key in another case is skipped.
      {R"({"query":"where","user_id":"u"})", "error: missing field `top_k`"},
      {R"({"user_id":"u"})", "error: missing field `query`"},
      {R"({"top_k":1})", "error: missing field `query`"},
      {R"({"Query":"x","user_id":"u","top_k":1})", "error: missing field `query`"},
      {R"({"query":"q","top_k":1})", "error: missing field `user_id`"},
      // top_k is a usize.
      {R"({"query":"q","user_id":"u","top_k":-1})",
       "error: invalid value: integer `-1`, expected usize"},
      {R"({"query":"q","user_id":"u","top_k":2.5})",
       "error: invalid type: floating point `2.5`, expected usize"},
      {R"({"query":"q","user_id":"u","top_k":"5"})",
       "error: invalid type: string \"5\", expected usize"},
      {R"({"query":"q","user_id":"u","top_k":null})", "error: invalid type: null, expected usize"},
      // Strings, options and filters.
      {R"({"query":1,"user_id":"u","top_k":1})",
       "error: invalid type: integer `1`, expected a string"},
      {R"({"query":"q","user_id":"u","top_k":1,"options":["x",null]})",
       "error: invalid type: null, expected a string"},
      {R"({"query":"q","user_id":"u","top_k":1,"options":"x"})",
       "error: invalid type: string \"x\", expected a sequence"},
      {R"({"query":"q","user_id":"u","top_k":1,"filters":{"a":"b","c":1}})",
       "error: invalid type: integer `1`, expected a string"},
      {R"({"query":"q","user_id":"u","top_k":1,"filters":["a"]})",
       "error: invalid type: sequence, expected a map"},
      {R"({"query":"q","user_id":"u","top_k":1,"scope":false})",
       "error: invalid type: boolean `false`, expected a string"},
      // Other types and array lengths.
      {R"("q")", "error: invalid type: string \"q\", expected struct SearchRequest"},
      {R"(null)", "error: invalid type: null, expected struct SearchRequest"},
      {R"(["q",null,"u"])",
       "error: invalid length 3, expected struct SearchRequest with 8 elements"},
      {R"(["q",null,"u",1,null,null,null,null,9])",
       "error: invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_request(c.text), c.expected) << c.text;
}

// append_json keeps the declared field order, while to_value builds an nlohmann object, whose
// default map sorts its keys. An absent created_at and an empty relation_evidence are left out of
// both forms, but an absent role, user_id or session_id is written as null.
TEST(SearchRecordsTest, HitWritersInBothForms) {
  // JSON has no NaN, so both forms must write this score as null.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    SearchMemory hit;
    const char* direct;
    const char* value;
  };
  // The score 0.1f shows where the forms differ: the direct writer prints the shortest text for a
  // float, 0.1, while the generic value holds a double, so the widened float prints as
  // 0.10000000149011612. A whole score keeps its fraction and is written as 1.0.
  const std::vector<Case> cases = {
      {{"doc:x", "text", 0.5f, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
       R"({"id":"doc:x","content":"text","score":0.5,"role":null,"user_id":null,)"
       R"("session_id":null})",
       R"({"content":"text","id":"doc:x","role":null,"score":0.5,"session_id":null,)"
       R"("user_id":null})"},
      {{"doc:x", "text", 0.1f, "2024-05-01T00:00:00+00:00", "user", "u", "s", {"e1"}},
       R"({"id":"doc:x","content":"text","score":0.1,"created_at":"2024-05-01T00:00:00+00:00",)"
       R"("role":"user","user_id":"u","session_id":"s","relation_evidence":["e1"]})",
       R"({"content":"text","created_at":"2024-05-01T00:00:00+00:00","id":"doc:x",)"
       R"("relation_evidence":["e1"],"role":"user","score":0.10000000149011612,"session_id":"s",)"
       R"("user_id":"u"})"},
      {{"d", "", nan, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
       R"({"id":"d","content":"","score":null,"role":null,"user_id":null,"session_id":null})",
       R"({"content":"","id":"d","role":null,"score":null,"session_id":null,"user_id":null})"},
      {{"d", "", 1.0f, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
       R"({"id":"d","content":"","score":1.0,"role":null,"user_id":null,"session_id":null})",
       R"({"content":"","id":"d","role":null,"score":1.0,"session_id":null,"user_id":null})"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json(out, SearchResponse{{c.hit}});
    EXPECT_EQ(out, std::string(R"({"data":[)") + c.direct + "]}");
    EXPECT_EQ(to_value(c.hit).dump(), c.value);
    EXPECT_EQ(to_value(SearchResponse{{c.hit}}).dump(),
              std::string(R"({"data":[)") + c.value + "]}");
  }
  // With no hits the data key stays and holds an empty array, not null.
  std::string out;
  append_json(out, SearchResponse{});
  EXPECT_EQ(out, R"({"data":[]})");
  EXPECT_EQ(to_value(SearchResponse{}).dump(), R"({"data":[]})");

  // A copy is equal and independent.
  SearchMemory copy = cases[1].hit;
  EXPECT_EQ(copy, cases[1].hit);
  // If the two records shared their list, this entry would also appear in the original, which must
  // still hold only e1.
  copy.relation_evidence.push_back("e2");
  EXPECT_EQ(cases[1].hit.relation_evidence.size(), 1u);
}

TEST(SearchRecordsTest, RequestWriter) {
  // The values are positional, so a field added or moved within SearchRequest shifts them. The
  // absent optionals must be written as null, not left out.
  SearchRequest request{"q",          std::nullopt, "u",          5,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  std::string out;
  append_json(out, request);
  EXPECT_EQ(out, R"({"query":"q","options":null,"user_id":"u","top_k":5,"session_id":null,)"
                 R"("scope":null,"filters":null,"reference_date":null})");
}

TEST(SearchRecordsTest, ResponseTextReader) {
  struct Case {
    std::string text;
    std::string expected;  // written back, or "error: " and the message
  };
  // A missing field is reported at the closing brace of its object, and a repeated key at the end
  // of its second occurrence, as with id at column 23. A hit in array form needs seven positions,
  // with null for absent optionals; only relation_evidence may be cut off, so six elements fail.
  // The score 1e39 is beyond the float range of about 3.4e38, yet it is accepted and written as
  // null.
  const std::vector<Case> cases = {
      {R"({"data":[{"id":"d","content":"c","score":1}]})",
       R"({"data":[{"id":"d","content":"c","score":1.0,"role":null,"user_id":null,)"
       R"("session_id":null}]})"},
      {R"([[["d","c",0.25,"t","user","u","s"],["d2","c",1e39,null,null,null,null,["e"]]]])",
       R"({"data":[{"id":"d","content":"c","score":0.25,"created_at":"t","role":"user",)"
       R"("user_id":"u","session_id":"s"},{"id":"d2","content":"c","score":null,"role":null,)"
       R"("user_id":null,"session_id":null,"relation_evidence":["e"]}]})"},
      {R"({})", "error: missing field `data` at line 1 column 2"},
      {R"([])",
       "error: invalid length 0, expected struct SearchResponse with 1 element at line 1 column 2"},
      {R"({"data":[{"content":"c","score":1}]})", "error: missing field `id` at line 1 column 34"},
      {R"({"data":[{"id":"d","score":1}]})", "error: missing field `content` at line 1 column 29"},
      {R"({"data":[{"id":"d","content":"c"}]})",
       "error: missing field `score` at line 1 column 33"},
      {R"({"data":[{"id":"d","content":"c","score":"1"}]})",
       "error: invalid type: string \"1\", expected f32 at line 1 column 44"},
      {R"({"data":[["d","c",1,null,null,null]]})",
       "error: invalid length 6, expected struct SearchMemory with 8 elements at line 1 column 35"},
      {R"({"data":[{"id":"d","id":"e","content":"c","score":1}]})",
       "error: duplicate field `id` at line 1 column 23"},
      {R"({"data":[]} [])", "error: trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = search_response_from_json(c.text);
    std::string got;
    if (r.ok()) {
      append_json(got, *r);
    } else {
      got = "error: " + r.error().message();
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace kelvarin::records::memory_api
