/*
 * Drives the pull reader over small JSON texts and checks the values it yields, the numbers it
 * converts and the exact wording and position of its errors. Valid and malformed documents go
 * through walk(), which reads a whole value recursively and then insists that nothing follows it.
 * Other tests call the reader directly, where the caller must ask for values in the order of the
 * text and skip the ones it does not want.
 */
#include "common/json_pull.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>

namespace kelvarin::common::json_pull {
namespace {

// Walks any JSON value with the reader and writes it back compactly (strings with their escapes
// resolved, numbers as 32-bit floats), so a table can check what the reader saw.
Status echo(Reader& r, std::string& out) {
  switch (r.peek()) {
    case common::json::Kind::kArray: {
      KELVARIN_TRY_STATUS(r.begin_array());
      out += '[';
      bool first = true;
      while (true) {
        // A false result means the closing bracket has been passed, so no separate call ends the
        // array.
        KELVARIN_ASSIGN_OR_RETURN(const bool more, r.next_element());
        if (!more) break;
        if (!first) out += ',';
        first = false;
        KELVARIN_TRY_STATUS(echo(r, out));
      }
      out += ']';
      return {};
    }
    case common::json::Kind::kObject: {
      KELVARIN_TRY_STATUS(r.begin_object());
      out += '{';
      bool first = true;
      while (true) {
        // An empty optional marks the end of the object. After a key the reader stands at its
        // value, which must be read or skipped before the next key is asked for.
        KELVARIN_ASSIGN_OR_RETURN(const auto key, r.next_key());
        if (!key) break;
        if (!first) out += ',';
        first = false;
        out += *key;
        out += ':';
        KELVARIN_TRY_STATUS(echo(r, out));
      }
      out += '}';
      return {};
    }
    case common::json::Kind::kString: {
      KELVARIN_ASSIGN_OR_RETURN(const std::string_view s, r.string());
      out += '<';
      out += s;
      out += '>';
      return {};
    }
    case common::json::Kind::kNumber: {
      KELVARIN_ASSIGN_OR_RETURN(const float f, r.f32());
      // to_string prints six decimals, so -2.5e1 appears as -25.000000 in the tables.
      out += std::to_string(f);
      return {};
    }
    // Booleans and null end up here. They are skipped and shown as "_", so the tables tell where
    // they stood but not which they were.
    default:
      out += '_';
      return r.skip_value();
  }
}

Result<std::string> walk(std::string_view text) {
  Reader r(text);
  std::string out;
  KELVARIN_TRY_STATUS(echo(r, out));
  // Without this check, text after the first value would go unnoticed, as in "[] []".
  KELVARIN_TRY_STATUS(r.finish());
  return out;
}

TEST(JsonPullTest, ReadsValues) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Escapes inside the raw literals reach the reader unresolved. Numbers beyond the float range
  // are not errors: 1e40 becomes infinity, and -1e-50 becomes zero with its sign kept.
  const Case cases[] = {
      {"[]", "[]"},
      {" { } ", "{}"},
      {R"([1, -2.5e1, 0.866, true, false, null, "x"])", "[1.000000,-25.000000,0.866000,_,_,_,<x>]"},
      {R"({"a": {"b": [[], {}]}, "c": "d"})", "{a:{b:[[],{}]},c:<d>}"},
      {R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d", "\ud83d\ude00", "é"])",
       "[<\"\\/\b\f\n\r\t>,<é中>,<😀>,<é>]"},
      {R"({"k\u0041": 1e40, "n": -1e-50})", "{kA:inf,n:-0.000000}"},
  };
  for (const auto& c : cases) {
    const auto out = walk(c.text);
    ASSERT_TRUE(out.ok()) << c.text << ": " << out.error().to_string();
    EXPECT_EQ(*out, c.expected) << c.text;
  }
}

// Short decimals take a shortcut; it must give the float a full conversion gives.
TEST(JsonPullTest, ShortDecimalsReadAsTheNearestFloat) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int i = 0; i < 200000; ++i) {
    std::string text = (rng() % 4 == 0) ? "-" : "";
    const int digits = 1 + static_cast<int>(rng() % 9);
    // Ranges from 0 to digits. Both ends give a number without a point, as the loop below adds
    // none before the first digit or after the last. Three digits with point 1 give a text like
    // "4.27".
    const int point = static_cast<int>(rng() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) text += '.';
      text += static_cast<char>('0' + rng() % 10);
    }
    // Finds the first digit after an optional minus and drops the text if that is a zero not
    // followed by a point. So "05" and "-05" go, as does a bare "-0", while "0", "0.5" and "-0.5"
    // stay.
    if (text.size() > 1 && text[text[0] == '-' ? 1 : 0] == '0' &&
        text.find('.') != (text[0] == '-' ? 2u : 1u)) {
      continue;  // a leading zero is no JSON number
    }
    float expected = 0;
    // from_chars rounds the decimal to the nearest float in one step, which makes it the
    // reference.
    std::from_chars(text.data(), text.data() + text.size(), expected);
    Reader r(text);
    const auto value = r.f32();
    ASSERT_TRUE(value.ok()) << text;
    ASSERT_EQ(*value, expected) << text;
    // Negative zero compares equal to zero, so a lost sign in "-0.0" would pass the check above.
    ASSERT_EQ(std::signbit(*value), std::signbit(expected)) << text;
  }
}

TEST(JsonPullTest, SkipsWhatItIsNotAskedFor) {
  // The skipped array contains a "]" inside a string, which must not be taken for its end.
  Reader r(R"({"skip": [1, {"x": [true, null, "]"]}], "keep": "yes"})");
  ASSERT_TRUE(r.begin_object().ok());
  auto key = r.next_key();
  // The tests run from left to right: the read succeeded, then a key is there, then its text. The
  // order keeps the dereferences valid.
  ASSERT_TRUE(key.ok() && *key && **key == "skip");
  ASSERT_TRUE(r.skip_value().ok());
  key = r.next_key();
  ASSERT_TRUE(key.ok() && *key && **key == "keep");
  auto value = r.string();
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "yes");
  key = r.next_key();
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE(*key);
  EXPECT_TRUE(r.finish().ok());
}

TEST(JsonPullTest, RefusesBadSyntax) {
  struct Case {
    std::string text;
    const char* message;
  };
  // The column counts from 1 and usually names the character that could not be accepted: in "[1
  // 2]" that is the 2 in column 4. For a trailing comma it is the closing brace after it. Nesting
  // is allowed 127 deep, and the 128th bracket is refused at its own column.
  const Case cases[] = {
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[+1]", "expected value at line 1 column 2"},
      {"[\"a\\x\"]", "invalid escape at line 1 column 5"},
      {"[\"\\ud800\"]", "lone leading surrogate in hex escape at line 1 column 9"},
      {"[\"\\udc00\"]", "invalid unicode code point at line 1 column 8"},
      {"[\"\\u12\"]", "invalid escape at line 1 column 7"},
      {"[\"a\nb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 4"},
      {"[\"\xff\"]", "invalid unicode code point at line 1 column 3"},
      {"[\"abc", "EOF while parsing a string at line 1 column 6"},
      {"[\n1,\n", "EOF while parsing a value at line 3 column 1"},
      {"[] []", "trailing characters at line 1 column 4"},
      {std::string(127, '[') + std::string(127, ']'), ""},
      {std::string(128, '[') + std::string(128, ']'),
       "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    const auto out = walk(c.text);
    // An empty message marks a text that must parse.
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(out.ok()) << c.text;
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_EQ(out.error().to_string(), c.message) << c.text;
  }
}

TEST(JsonPullTest, NamesTheValueOfTheWrongType) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The message shows a scalar's value but just the kind of an array or object. The position is
  // where the value starts, so two leading spaces put "[1]" in column 3.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"-5", "invalid type: integer `-5`, expected a string at line 1 column 1"},
      {"1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 1"},
      {"null", "invalid type: null, expected a string at line 1 column 1"},
      {"  [1]", "invalid type: sequence, expected a string at line 1 column 3"},
      {"{}", "invalid type: map, expected a string at line 1 column 1"},
      {"false", "invalid type: boolean `false`, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    const auto s = r.string();
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().to_string(), c.message) << c.text;
  }
  // The other way round, with a number asked of a string. The reader has resolved the tab, and the
  // message escapes it again.
  Reader r("\"a\\tb\"");
  const auto f = r.f32();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().to_string(),
            "invalid type: string \"a\\tb\", expected f32 at line 1 column 1");
  // Control characters and DEL are escaped as the tree reader escapes them.
  Reader del("\"a\\u0001\x7f\"");
  // The message writes control characters with their code in braces, and DEL is treated as one of
  // them.
  const auto g = del.f32();
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().to_string(),
            "invalid type: string \"a\\u{1}\\u{7f}\", expected f32 at line 1 column 1");
}

}  // namespace
}  // namespace kelvarin::common::json_pull
