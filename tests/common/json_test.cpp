/*
 * Exercises the JSON reader, writer and tree bridge through exact expected texts, so a changed
 * message, column or digit shows up as a failure. A few small records define how their fields are
 * read and written; the cases then pass text through Document::parse or from_text into those
 * records, and pass records back out through Writer or to_text. Tables of input and expected
 * result drive most checks, and a loop compares them row by row. The json_tree cases run the same
 * record functions over nlohmann::json trees, where errors carry no position.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_tree.hpp"
#include "common/unicode.hpp"

namespace kelvarin::common::json {
namespace {

// A small record exercising every kind of field presence.
struct Sample {
  std::string name;
  // Declaration order matters here: the table rows initialise Sample by position, as in {"a", 1,
  // std::nullopt, {}}. Reordering members would shift those rows without touching the JSON array
  // order, which comes from the field list in read_json.
  std::uint64_t count = 0;
  std::optional<std::string> note;  // may be left out of an object, not of an array
  std::vector<std::string> tags;    // may be left out of both
  bool operator==(const Sample&) const = default;
};

// The order of the field calls is also the element order of the array form, so ["a",1,"n",["t"]]
// fills name, count, note and tags in turn. The presence argument decides what may be missing:
// ["a",1,null] reads because tags is kDefault, while ["a",1] fails because note is kOptional and
// an array must still hold its place.
Status read_json(const Value& v, Sample& out) {
  return read_struct(v, "Sample", field("name", out.name), field("count", out.count),
                     field("note", out.note, Presence::kOptional),
                     field("tags", out.tags, Presence::kDefault));
}

// Keys come out in call order, and no field is left out: an absent note becomes null and empty
// tags become []. Both forms read back to the same record, which the round trip check relies on.
void write_json(Writer& w, const Sample& s) {
  w.begin_object();
  w.field("name", s.name).field("count", s.count).field("note", s.note).field("tags", s.tags);
  w.end_object();
}

// A record with one field list and every field form.
struct Reading {
  std::string name;
  float score = 0.0f;
  std::optional<std::string> note;
  std::optional<std::vector<float>> values;
  bool operator==(const Reading&) const = default;
};

// Self is deduced as Reading or const Reading, so this one list serves write_fields, which only
// looks at the record, and read_fields, which fills it. The call order fixes the order of written
// keys as well as the positions in the array form.
template <MaybeConst<Reading> Self, typename Field>
void fields(Self& r, Field&& field) {
  field("name", r.name);
  // The argument of FiniteF32 stands in for NaN only, while infinities go to the largest finite
  // float of their sign. So a NaN score is written as 0.5 and minus infinity as -3.4028235e38.
  // Reading clamps too: -1e39 becomes -3.4028235e38.
  field("score", r.score, Presence::kRequired, FiniteF32{0.5f});
  // kOmitAbsent drops the key when there is no note, so the presence must allow a missing key, or
  // a written record could not be read back.
  field("note", r.note, Presence::kDefault, kOmitAbsent);
  // With no omit option, absent values are written as null. The float form applies to the elements
  // of the list, so {inf, nan} is written as [3.4028235e38,0.0].
  field("values", r.values, Presence::kOptional, FiniteF32{0.0f});
}

void write_json(Writer& w, const Reading& r) {
  write_fields(w, r);
}

Status read_json(const Value& v, Reading& out) {
  return read_fields(v, "Reading", out);
}

// A record with the integer, float and list forms of the memory API's records.
struct Hit {
  std::uint64_t count = 0;
  std::optional<std::int64_t> at;
  float confidence = 0.0f;
  std::vector<std::string> notes;
  bool operator==(const Hit&) const = default;
};

template <MaybeConst<Hit> Self, typename Field>
void fields(Self& h, Field&& field) {
  // kUsize changes the wording as well as the type name: 2.5 is reported as "invalid type ...
  // expected usize", whereas the plain u64 of Sample says "invalid value ... expected u64". A
  // negative integer is still an "invalid value".
  field("count", h.count, Presence::kRequired, kUsize);
  // A fraction such as 1.5 is an "invalid type" in this form. An integer outside the signed range,
  // such as 9223372036854775808, remains an "invalid value". An absent value is written as null,
  // since no omit option is given.
  field("at", h.at, Presence::kDefault, kIntegerOnly);
  // Unlike FiniteF32, this form writes the given value for infinities as well as for NaN, so minus
  // infinity comes out as 0.0. Reading an oversized number still clamps: 1e39 gives 3.4028235e38.
  field("confidence", h.confidence, Presence::kDefault, NonFiniteAs{0.0f});
  // An empty list leaves its key out on writing, and kDefault lets the key be missing on reading,
  // so the two options depend on each other. Since the three fields after count are kDefault, the
  // array [3] is a complete record.
  field("notes", h.notes, Presence::kDefault, kOmitEmpty);
}

void write_json(Writer& w, const Hit& h) {
  write_fields(w, h);
}

Status read_json(const Value& v, Hit& out) {
  return read_fields(v, "Hit", out);
}

// A record of one field.
struct Single {
  // Exists for the singular wording in length errors: with a single field the message says "1
  // element" instead of "elements".
  std::string name;
  bool operator==(const Single&) const = default;
};

Status read_json(const Value& v, Single& out) {
  return read_struct(v, "Single", field("name", out.name));
}

// Returns the message of a failed read, or the marker "<ok>" when the read succeeds. An unexpected
// success therefore shows up as a readable mismatch against the expected message, and error() is
// not called on a good result.
template <typename T>
std::string read_error(std::string_view text) {
  auto r = from_text<T>(text);
  if (r.ok()) return "<ok>";
  return r.error().message();
}

TEST(JsonReaderTest, SyntaxErrors) {
  struct Case {
    // A std::string, not a char pointer, because one row holds a NUL byte in the middle and others
    // are built by repeating brackets.
    std::string text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {",", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      // Strings that run into the end of the text at and around the eight-byte scan width.
      {"\"abcdefg", "EOF while parsing a string at line 1 column 8"},
      {"\"abcdefghijklmno", "EOF while parsing a string at line 1 column 16"},
      {"\"\xc3", "invalid unicode code point at line 1 column 2"},
      {"\"\xe2\x82", "invalid unicode code point at line 1 column 2"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uZZZZ\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"ok \xc3\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},      // a surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},          // overlong
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // > U+10FFFF
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no byte order mark
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[1,2,\n", "EOF while parsing a value at line 2 column 0"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_EQ(doc.error().message(), c.error) << c.text;
  }
}

TEST(JsonReaderTest, AcceptsValidText) {
  // The 127 nested arrays are the deepest nesting that still parses, one below the failing row of
  // the syntax errors. The number 1e400 is valid text although no double can hold it: range is
  // judged when a value is read into a type, not while parsing.
  const std::vector<std::string> cases = {
      "null",
      " true ",
      "false",
      "0",
      "-0",
      "1.5e-3",
      "1E+2",
      "\"\"",
      "[]",
      "{}",
      "\t\r\n[ ]\n",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"",
      "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      std::string(127, '[') + std::string(127, ']'),
      "1e400",
  };
  for (const auto& text : cases) {
    auto doc = Document::parse(text);
    // The conditional keeps error() from being called on a successful result, since the streamed
    // message would otherwise ask for an error that does not exist.
    EXPECT_TRUE(doc.ok()) << text << ": " << (doc.ok() ? "" : doc.error().message());
  }
  // A handed-over buffer is kept, and its values point into it.
  auto owned = Document::parse(
      std::string(R"({"key":"a value long enough to leave the small-string buffer"})"));
  ASSERT_TRUE(owned.ok());
  // The text is long so that its bytes do not live inside the string object itself; moving the
  // document then must leave the value found under "key" readable. The lookup goes through the
  // moved document, because the original result has been emptied by the move.
  Document moved = std::move(owned).value();
  EXPECT_EQ(moved.root().find("key")->as_string(),
            "a value long enough to leave the small-string buffer");
}

TEST(JsonReaderTest, StringsDecode) {
  struct Case {
    std::string text;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"\"plain text that is long enough for the wide scan\"",
       "plain text that is long enough for the wide scan"},
      {"\"a\\\"b\\\\c\\/d\"", "a\"b\\c/d"},
      {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
      {"\"\\u0000\"", std::string(1, '\0')},
      {"\"\\u00e9\\u20AC\"", "\xc3\xa9\xe2\x82\xac"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"\"caf\xc3\xa9 \\n\"", "caf\xc3\xa9 \n"},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    ASSERT_TRUE(doc->root().is_string());
    EXPECT_EQ(doc->root().as_string(), c.value) << c.text;
  }
}

TEST(JsonReaderTest, PositionsAndRepeatedKeys) {
  auto doc = Document::parse("{\n  \"a\": [1, \"x\"],\n  \"a\": null\n}");
  ASSERT_TRUE(doc.ok());
  const Value& root = doc->root();
  ASSERT_EQ(root.members().size(), 2u);  // the repeated key stays visible
  EXPECT_EQ(root.members()[0].key(), "a");
  EXPECT_TRUE(root.find("a")->is_null());  // find takes the last one
  const Value& list = root.members()[0].value;
  EXPECT_EQ(list.start(), (Position{9, 2, 8}));
  EXPECT_EQ(list.end(), (Position{17, 2, 16}));
  EXPECT_EQ(list.items()[1].start(), (Position{13, 2, 12}));
  EXPECT_EQ(root.members()[1].value.start(), (Position{26, 3, 8}));
  EXPECT_EQ(root.end(), (Position{32, 4, 2}));
}

TEST(JsonReaderTest, IntegersExactOverTheirRange) {
  struct Case {
    const char* text;
    NumberKind kind;
  };
  // Integers stay exact from the smallest int64 to the largest uint64; one step outside either
  // limit becomes kFloat. A fraction or an exponent makes a number a float even when its value is
  // whole, as in 1.0 and 1e2. The text -0 is a float as well, since an integer has no negative
  // zero to keep the sign.
  const Case cases[] = {
      {"0", NumberKind::kUnsigned},
      {"18446744073709551615", NumberKind::kUnsigned},
      {"18446744073709551616", NumberKind::kFloat},
      {"-1", NumberKind::kNegative},
      {"-9223372036854775808", NumberKind::kNegative},
      {"-9223372036854775809", NumberKind::kFloat},
      {"-0", NumberKind::kFloat},
      {"1.0", NumberKind::kFloat},
      {"1e2", NumberKind::kFloat},
      {"100000000000000000000000", NumberKind::kFloat},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    EXPECT_EQ(doc->root().number_kind(), c.kind) << c.text;
  }
  EXPECT_EQ(from_text<std::uint64_t>("18446744073709551615").value(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(from_text<std::int64_t>("-9223372036854775808").value(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(from_text<std::int64_t>("9223372036854775807").value(),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(from_text<std::uint32_t>("4294967295").value(), 4294967295u);
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so -2147483648 would be
  // the negation of a wider type.
  EXPECT_EQ(from_text<std::int32_t>("-2147483648").value(), -2147483647 - 1);
}

TEST(JsonReaderTest, TypeAndValueErrors) {
  struct Case {
    // The message is computed while the table is being filled, since each row reads into a
    // different type and a runtime loop could not pass the template argument.
    std::string error;
    std::string expected;
  };
  // Scalars are reported at their last byte, so "abc" with its quotes gives column 5. Sequences
  // and maps of the wrong type are reported just before their opening bracket, hence column 0 for
  // [1] and column 1 for a map after one space. A number that does not fit an integer target is an
  // "invalid value"; a different JSON type is an "invalid type". Floats are printed in shortest
  // form padded with zeros, so 18446744073709551616 appears as 18446744073709552000.0.
  const std::vector<Case> cases = {
      {read_error<std::string>("5"),
       "invalid type: integer `5`, expected a string at line 1 column 1"},
      {read_error<std::string>("null"), "invalid type: null, expected a string at line 1 column 4"},
      {read_error<std::string>("true"),
       "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {read_error<std::string>("[1]"),
       "invalid type: sequence, expected a string at line 1 column 0"},
      {read_error<std::string>(" {}"), "invalid type: map, expected a string at line 1 column 1"},
      {read_error<std::string>("-2.50"),
       "invalid type: floating point `-2.5`, expected a string at line 1 column 5"},
      {read_error<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {read_error<std::uint64_t>("-1"),
       "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {read_error<std::uint64_t>("1.5"),
       "invalid value: floating point `1.5`, expected u64 at line 1 column 3"},
      {read_error<std::uint64_t>("2.0"),
       "invalid value: floating point `2.0`, expected u64 at line 1 column 3"},
      {read_error<std::uint64_t>("-0"),
       "invalid value: floating point `-0.0`, expected u64 at line 1 column 2"},
      {read_error<std::uint64_t>("18446744073709551616"),
       "invalid value: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {read_error<std::uint64_t>("1e20"),
       "invalid value: floating point `100000000000000000000.0`, expected u64 at line 1 column 4"},
      {read_error<std::uint64_t>("1e-7"),
       "invalid value: floating point `0.0000001`, expected u64 at line 1 column 4"},
      {read_error<std::uint64_t>("\"abc\""),
       "invalid type: string \"abc\", expected u64 at line 1 column 5"},
      {read_error<std::uint64_t>("\"a\\\"b\\n\\u0001\""),
       "invalid type: string \"a\\\"b\\n\\u{1}\", expected u64 at line 1 column 14"},
      {read_error<std::int64_t>("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {read_error<std::int64_t>("-9223372036854775809"),
       "invalid value: floating point `-9223372036854776000.0`, expected i64 at line 1 column 20"},
      {read_error<std::uint32_t>("4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {read_error<std::uint32_t>("-3"),
       "invalid value: integer `-3`, expected u32 at line 1 column 2"},
      {read_error<std::int32_t>("-2147483649"),
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {read_error<float>("true"), "invalid type: boolean `true`, expected f32 at line 1 column 4"},
      {read_error<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 3"},
      {read_error<double>("1e400"), "number out of range at line 1 column 5"},
      {read_error<std::vector<std::string>>("\"x\""),
       "invalid type: string \"x\", expected a sequence at line 1 column 3"},
      {read_error<std::vector<std::string>>("[\"a\",[\"b\"]]"),
       "invalid type: sequence, expected a string at line 1 column 5"},
      {read_error<std::map<std::string, std::string>>("[]"),
       "invalid type: sequence, expected a map at line 1 column 0"},
      {read_error<std::map<std::string, std::string>>("{\"a\":1}"),
       "invalid type: integer `1`, expected a string at line 1 column 6"},
      {read_error<std::optional<std::string>>("1"),
       "invalid type: integer `1`, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error, c.expected);
}

// Strings in messages: control characters, DEL among them, are escaped so that a message never
// carries an invisible or terminal-controlling byte; everything else, UTF-8 and stray high bytes
// included, stays as it is.
TEST(JsonReaderTest, QuotesStringsForMessages) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"a\0b"s, "\"a\\0b\""},
      {"\x01", "\"\\u{1}\""},
      {"\x08\x0b\x0c", "\"\\u{8}\\u{b}\\u{c}\""},
      {"\x1b[31m", "\"\\u{1b}[31m\""},
      {"\x1f", "\"\\u{1f}\""},
      {" ~", "\" ~\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xc3\xa9 \x80\xff", "\"caf\xc3\xa9 \x80\xff\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_for_message(c.text), c.quoted) << c.quoted;
}

// Names in human-readable lines: no byte of the result moves the cursor, colours the terminal or
// ends the line; printable text, the backslash and quotes among it, is kept as it is.
TEST(JsonReaderTest, EscapesNamesForDisplay) {
  struct Case {
    std::string name;
    std::string shown;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"", ""},
      {"notes/a b.md", "notes/a b.md"},
      {"\x1b[31mred\x1b[0m.md", "\\e[31mred\\e[0m.md"},
      {"a\nb.md", "a\\nb.md"},
      {"a\r\tb", "a\\r\\tb"},
      {"a\0b"s, "a\\x00b"},
      {"\x01\x07\x08\x1f", "\\x01\\x07\\x08\\x1f"},
      {"del\x7f", "del\\x7f"},
      // OSC 8 hyperlink and title sequences end with BEL or ST.
      {"\x1b]0;title\x07", "\\e]0;title\\x07"},
      {"a\\nb \"q\" ~", "a\\nb \"q\" ~"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x9d",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x9d"},
      // U+009B is a one-character CSI, U+00A0 a printable no-break space.
      {"a\xc2\x9b"
       "31mb\xc2\xa0",
       "a\\u{9b}31mb\xc2\xa0"},
      {"x\x9b"
       "31m\xff\xc3",
       "x\\x9b31m\\xff\\xc3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escape_for_display(c.name), c.shown) << c.shown;
}

TEST(JsonReaderTest, Floats) {
  struct Case {
    const char* text;
    float value;
    // The result of read_f32_clamped, which differs from the plain read just where that one
    // overflows to infinity: 1e39 reads as infinity and clamps to the largest float, keeping the
    // sign for negative numbers.
    float clamped;
  };
  const float max = std::numeric_limits<float>::max();
  const float inf = std::numeric_limits<float>::infinity();
  // The long decimal lies just above 1 + 2^-24, the midpoint between 1 and the next float, so it
  // must round up to 1.00000012. A double would first drop the tiny excess and land on the
  // midpoint, and the tie would then go down to 1.0. A float read turns overflow into infinity,
  // even for -1e400.
  const Case cases[] = {
      {"0.1", 0.1f, 0.1f},
      {"1", 1.0f, 1.0f},
      {"-7", -7.0f, -7.0f},
      {"3.4028235e38", max, max},
      {"3.4028236e38", inf, max},  // rounds beyond the largest float
      {"1e39", inf, max},
      {"-1e400", -inf, -max},
      {"1e-50", 0.0f, 0.0f},
      // Parsed straight from the text: going through a double first would round twice.
      {"1.00000005960464477539062500000000001", 1.00000012f, 1.00000012f},
      {"18446744073709551615", 18446744073709551615.0f, 18446744073709551615.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_text<float>(c.text).value(), c.value) << c.text;
    auto doc = Document::parse(c.text);
    float clamped = 0;
    ASSERT_TRUE(read_f32_clamped(doc->root(), clamped).ok());
    EXPECT_EQ(clamped, c.clamped) << c.text;
  }
  EXPECT_EQ(from_text<double>("0.1").value(), 0.1);
  EXPECT_EQ(from_text<double>("-9223372036854775808").value(), -9223372036854775808.0);
  // Underflow to zero is accepted for a double, whereas overflow is not: 1e400 fails with "number
  // out of range".
  EXPECT_EQ(from_text<double>("1e-400").value(), 0.0);
}

// Maps differ from records on this point: a repeated map key overwrites the earlier value, so b
// ends as "3", while a repeated known field of a record is an error.
TEST(JsonReaderTest, StringMapKeepsLastValueOfRepeatedKey) {
  auto map = from_text<std::map<std::string, std::string>>(R"({"b":"1","a":"2","b":"3"})");
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(*map, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
}

TEST(JsonRecordTest, ReadsObjectAndArrayForms) {
  struct Case {
    const char* text;
    Sample expected;
  };
  // In the object form the key order is free and unknown keys are skipped whatever they hold, even
  // when repeated, as "other" is here. A null note reads as no note, the same as a missing key. In
  // the array form only position counts.
  const Case cases[] = {
      {R"({"name":"a","count":1})", {"a", 1, std::nullopt, {}}},
      {R"({"count":18446744073709551615,"name":"a","note":"n","tags":["x","y"]})",
       {"a", 18446744073709551615u, "n", {"x", "y"}}},
      {R"({"name":"a","count":1,"note":null})", {"a", 1, std::nullopt, {}}},
      {R"({"name":"a","other":{"x":[1,{"y":null}]},"count":2,"other":3})",
       {"a", 2, std::nullopt, {}}},
      {R"(["a",1,null])", {"a", 1, std::nullopt, {}}},
      {R"(["a",1,"n",["t"]])", {"a", 1, "n", {"t"}}},
  };
  for (const auto& c : cases) {
    auto r = from_text<Sample>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(JsonRecordTest, RecordErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Missing fields are looked for in field list order, so {} complains about name, and the error
  // sits at the closing brace. A duplicate is reported at the end of the second key, even if the
  // first value was null. kDefault covers a missing key but not a null one, so "tags":null fails.
  // The length message speaks of 4 elements although 3 are enough when tags is left off.
  const Case cases[] = {
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","count":1,"note":null,"note":"x"})",
       "duplicate field `note` at line 1 column 40"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","count":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"name":"a","count":1,"tags":null})",
       "invalid type: null, expected a sequence at line 1 column 33"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 7"},
      {R"([])", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
      {R"(["a",1,null,[],5])", "trailing characters at line 1 column 16"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"{\n  \"name\": \"a\",\n  \"count\": 1.5\n}",
       "invalid value: floating point `1.5`, expected u64 at line 3 column 14"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_error<Sample>(c.text), c.error) << c.text;
  // A list fails as a whole at its first bad element.
  EXPECT_EQ(read_error<std::vector<Sample>>(R"([{"name":"a","count":1},{"count":2}])"),
            "missing field `name` at line 1 column 35");
}

// The wording depends on the number of options: one stands alone, two are joined by "or", and four
// become a "one of" list. unknown_variant places the error at the last byte of the value, column 6
// for the quoted word, while syntax_error_at uses its first byte, column 1.
TEST(JsonRecordTest, UnknownVariantTexts) {
  auto doc = Document::parse("\"done\"");
  ASSERT_TRUE(doc.ok());
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view four[] = {"planned", "ongoing", "completed", "negated"};
  EXPECT_EQ(unknown_variant(doc->root(), "done", one).message(),
            "unknown variant `done`, expected `a` at line 1 column 6");
  EXPECT_EQ(unknown_variant(doc->root(), "done", two).message(),
            "unknown variant `done`, expected `a` or `b` at line 1 column 6");
  EXPECT_EQ(unknown_variant(doc->root(), "done", four).message(),
            "unknown variant `done`, expected one of `planned`, `ongoing`, `completed`, `negated` "
            "at line 1 column 6");
  EXPECT_EQ(syntax_error_at(doc->root(), "expected value").message(),
            "expected value at line 1 column 1");
}

TEST(JsonTreeTest, ReadsTreesWithoutPositions) {
  // nlohmann turns a braced list into an object when each element is a pair starting with a
  // string. The inner list calls array() explicitly so that it cannot be taken for anything else.
  // The unknown key "extra" is skipped, just as when reading from text.
  nlohmann::json tree = {
      {"name", "a"}, {"count", 3}, {"tags", nlohmann::json::array({"x"})}, {"extra", 1.5}};
  auto r = json_tree::read_tree<Sample>(tree);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Sample{"a", 3, std::nullopt, {"x"}}));

  EXPECT_EQ(json_tree::read_tree<Sample>(nlohmann::json{{"count", 1}}).error().message(),
            "missing field `name`");
  EXPECT_EQ(
      json_tree::read_tree<Sample>(nlohmann::json{{"name", "a"}, {"count", -1}}).error().message(),
      "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(
      json_tree::read_tree<Sample>(nlohmann::json{{"name", "a"}, {"count", 0.5}}).error().message(),
      "invalid value: floating point `0.5`, expected u64");
  EXPECT_EQ(json_tree::read_tree<std::uint64_t>(nlohmann::json(18446744073709551615u)).value(),
            18446744073709551615u);
  // The tree stores 0.1 as a double, and reading it as float must round to the same value as the
  // literal 0.1f.
  EXPECT_EQ(json_tree::read_tree<float>(nlohmann::json(0.1)).value(), 0.1f);
}

TEST(JsonTreeTest, ParsesOutsideTextWithTheReadersDepthLimit) {
  // Repeats the opening text depth times and then the closing text depth times: nested(2, "[",
  // "]") gives [[]].
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {nested(127, "[", "]"), ""},
      {nested(128, "[", "]"), "recursion limit exceeded at line 1 column 128"},
      {nested(30000, "[", "]"), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested(127, "[", "]") + "}", "recursion limit exceeded at line 1 column 132"},
      {"\n\n" + nested(200, "{\"k\":", "}"), "recursion limit exceeded at line 3 column 636"},
      // Brackets inside strings are text, not nesting.
      {"\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"", ""},
  };
  for (const Case& c : cases) {
    Result<nlohmann::json> tree = json_tree::parse_tree(c.text);
    if (c.error.empty()) {
      // The text is cut to 40 characters for the failure message, because the deepest case is
      // 60000 bytes long.
      EXPECT_TRUE(tree.ok()) << c.text.substr(0, 40);
    } else {
      ASSERT_FALSE(tree.ok()) << c.text.substr(0, 40);
      EXPECT_EQ(tree.error().message(), c.error);
      EXPECT_EQ(tree.error().code(), ErrorCode::kInvalidArgument);
      // The same place the strict reader names.
      EXPECT_EQ(json::Document::parse(c.text).error().message(), c.error);
    }
  }
  Result<nlohmann::json> broken = json_tree::parse_tree("{\"a\":");
  ASSERT_FALSE(broken.ok());
  // Only the code is checked for text that is merely cut off; the message is pinned just for the
  // depth limit.
  EXPECT_EQ(broken.error().code(), ErrorCode::kInvalidArgument);
  // The inner {1, 2} begins with a number, so nlohmann makes it an array and not a pair of an
  // object.
  EXPECT_EQ(json_tree::parse_tree("{\"a\":[1,2]}").value(), (nlohmann::json{{"a", {1, 2}}}));
}

TEST(JsonTreeTest, WrittenRecordBecomesSortedTree) {
  Sample s{"a", 18446744073709551615u, std::nullopt, {"t"}};
  // Sample writes name before count, but nlohmann::json keeps object keys sorted, so the dump
  // starts with count. The largest uint64 must pass through unchanged, which it would not if it
  // went through a double.
  nlohmann::json tree = json_tree::write_tree(s);
  EXPECT_EQ(tree.dump(), R"({"count":18446744073709551615,"name":"a","note":null,"tags":["t"]})");
  auto doc = Document::parse(R"({"b":[0.1,-2,{"c":true}],"a":"\u00e9"})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(json_tree::to_tree(doc->root()).dump(), R"({"a":"é","b":[0.1,-2,{"c":true}]})");
}

TEST(JsonWriterTest, CompactAndPrettyLayout) {
  // The same calls feed both styles, so only the layout may differ. Inside an object each value
  // needs its key call first; commas, line breaks and indentation are the writer's work and depend
  // on the open containers.
  auto write_sample = [](Writer& w) {
    w.begin_object();
    w.key("a").u64(1);
    w.key("b").begin_array().boolean(true).null().string("x").end_array();
    w.key("c").begin_object().end_object();
    w.key("d").begin_array().end_array();
    w.key("e").begin_array().begin_object().key("f").i64(-1).end_object().end_array();
    w.end_object();
  };
  std::string compact;
  Writer c(compact);
  write_sample(c);
  EXPECT_EQ(compact, R"({"a":1,"b":[true,null,"x"],"c":{},"d":[],"e":[{"f":-1}]})");

  std::string pretty;
  Writer p(pretty, Style::kPretty);
  write_sample(p);
  // Each level adds two spaces, and empty containers stay closed on one line as {} and []. The
  // text ends without a newline.
  EXPECT_EQ(pretty,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": [\n"
            "    {\n"
            "      \"f\": -1\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_text(std::vector<std::string>{}, Style::kPretty), "[]");
  // std::map orders keys by byte value, so the capital B (0x42) comes before a (0x61).
  EXPECT_EQ(to_text(std::map<std::string, std::string>{{"b", "1"}, {"B", "2"}, {"a", "3"}}),
            R"({"B":"2","a":"3","b":"1"})");
}

TEST(JsonWriterTest, Escapes) {
  struct Case {
    std::string value;
    const char* written;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ \x7f caf\xc3\xa9 \xf0\x9f\x98\x80", "\"/ \x7f caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string written = to_text(c.value);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(from_text<std::string>(written).value(), c.value);  // and it reads back
  }
}

// Ill-formed UTF-8 is written with one U+FFFD per maximal subpart, so the text reads back.
TEST(JsonWriterTest, IllFormedUtf8IsReplaced) {
  struct Case {
    // Labels the row in failure output, since the values themselves are not printable text.
    const char* name;
    std::string value;
    std::string written;  // between the quotes
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // The number of replacements depends on how far a sequence could still have been valid. E4 B8 is
  // the start of a real character, so the cut pair gives one U+FFFD. After E0 a second byte of 80
  // is not allowed, so E0 stands alone and each 80 is a stray byte, three replacements in all. The
  // same holds for encoded surrogates. Literals are split where letters such as a to e follow a
  // hex escape, which would otherwise absorb them.
  const std::vector<Case> cases = {
      {"stray continuation byte", "a\x80z", "a" + r + "z"},
      {"two stray continuation bytes", "\x80\xBF", r + r},
      {"FE and FF", "\xFE\xFF", r + r},
      {"lead byte at the end", "bad\xFF", "bad" + r},
      {"truncated two-byte sequence", "\xC3", r},
      {"truncated three-byte sequence", "\xE4\xB8", r},
      {"truncated four-byte sequence", "\xF0\x9F\x98", r},
      {"truncated before ASCII", "\xE4\xB8z", r + "z"},
      {"truncated before an escape", "\xE4\n", r + "\\n"},
      {"truncated before a valid sequence", "\xF0\x9F\x98\xC3\xA9", r + "\xC3\xA9"},
      {"overlong C0 80", "\xC0\x80", r + r},
      {"overlong C1 BF", "\xC1\xBF", r + r},
      {"overlong E0 80 80", "\xE0\x80\x80", r + r + r},
      {"overlong F0 80 80 80", "\xF0\x80\x80\x80", r + r + r + r},
      {"surrogate ED A0 80", "\xED\xA0\x80", r + r + r},
      {"surrogate ED BF BF", "\xED\xBF\xBF", r + r + r},
      {"beyond U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", r + r + r + r},
      {"F5 lead", "\xF5\x80", r + r},
      {"valid edges", "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      // Across and at the end of the eight-byte steps of the writer.
      {"in a long ASCII text", "abcdefghij\xFFklmnopqrstuvwxyz",
       "abcdefghij" + r + "klmnopqrstuvwxyz"},
      {"sequence across eight bytes", "abcdef\xE4\xB8\xAD\xE4\xB8", "abcdef\xE4\xB8\xAD" + r},
      {"cut at the end of eight bytes", "abcdefg\xE4\xB8", "abcdefg" + r},
      {"cut after eight bytes",
       "\xE4\xB8\xAD"
       "abcde\xE4",
       "\xE4\xB8\xAD"
       "abcde" +
           r},
      {"escape beside ill-formed", "\"\x80\t\xC3\xA9\x01\xFF\\xyz",
       "\\\"" + r + "\\t\xC3\xA9\\u0001" + r + "\\\\xyz"},
  };
  for (const auto& c : cases) {
    // The style affects layout only, so a single string must come out the same in both.
    for (Style style : {Style::kCompact, Style::kPretty}) {
      std::string written;
      Writer(written, style).string(c.value);
      EXPECT_EQ(written, "\"" + c.written + "\"") << c.name;
      auto back = from_text<std::string>(written);
      ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
    }
    // Keys must go through the same repair as values; otherwise an object with an ill-formed key
    // would produce text that the reader rejects.
    std::string key;
    Writer(key).begin_object().key(c.value).null().end_object();
    EXPECT_EQ(key, "{\"" + c.written + "\":null}") << c.name;
  }
}

// Every short byte string of bytes that matter to UTF-8, at several offsets from the writer's
// eight-byte steps: written as unicode's decoder decodes it, U+FFFD for each ill-formed subpart.
TEST(JsonWriterTest, WrittenTextReadsBackAsDecoded) {
  const unsigned char bytes[] = {'a',  '"',  0x01, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5};
  const std::size_t count = std::size(bytes);
  std::size_t checked = 0;
  for (std::size_t length = 1; length <= 4; ++length) {
    std::size_t combinations = 1;
    for (std::size_t k = 0; k < length; ++k)
      combinations *= count;
    // Treats index as a number in base count and takes its digits lowest first, so that each
    // combination appears once. With 20 bytes and length 2, index 43 gives digits 3 and 2, that is
    // 0x80 followed by 0x01.
    for (std::size_t index = 0; index < combinations; ++index) {
      std::string tail;
      for (std::size_t k = 0, rest = index; k < length; ++k, rest /= count)
        tail += static_cast<char>(bytes[rest % count]);
      // Offset 0 starts a step, 5 lets longer tails cross into the next one, 7 puts the first tail
      // byte last in its step, and 9 starts within the second step. Only offset 5 adds text behind
      // the tail, so sequences cut off by more text and by the end of the string are both covered.
      for (std::size_t offset : {0, 5, 7, 9}) {
        std::string text = std::string(offset, 'x') + tail + (offset == 5 ? "yz" : "");
        std::string decoded;
        // Builds the expected result independently of the writer: valid code points are copied
        // byte for byte, and each invalid piece adds one replacement character however many bytes
        // it spans.
        for (const unicode::CodePoint& cp : unicode::code_points(text)) {
          if (cp.valid) {
            decoded.append(text, cp.offset, cp.length);
          } else {
            unicode::append_utf8(decoded, unicode::kReplacementCharacter);
          }
        }
        auto back = from_text<std::string>(to_text(text));
        // ASSERT ends the run at the first mismatch, where EXPECT could print hundreds of
        // thousands of failures. PrintToString escapes the bytes so that the failing text can be
        // read.
        ASSERT_TRUE(back.ok()) << ::testing::PrintToString(text);
        ASSERT_EQ(*back, decoded) << ::testing::PrintToString(text);
        // The same repair as the lossy conversion.
        ASSERT_EQ(unicode::from_utf8_lossy(text), decoded) << ::testing::PrintToString(text);
        ++checked;
      }
    }
  }
  // Guards against loops that quietly skip work: 20 + 400 + 8000 + 160000 = 168420 tails at 4
  // offsets make 673680 texts.
  EXPECT_EQ(checked, 4u * (20 + 20 * 20 + 20 * 20 * 20 + 20 * 20 * 20 * 20));
}

TEST(JsonWriterTest, FloatShortestForms) {
  struct Case {
    float value;
    const char* written;
  };
  const float max = std::numeric_limits<float>::max();
  // Each value is written with the fewest digits that still read back to the same float. Whole
  // numbers keep ".0". Plain notation is used for 1e12 and for 1e-6, and exponents for 1e13 and
  // 1e-7. NaN and the infinities have no JSON form and become null.
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.55f, "0.55"},
      {2.5f, "2.5"},
      {-1.5f, "-1.5"},
      {123456.7f, "123456.7"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {1e20f, "1e20"},
      {1e-6f, "0.000001"},
      {1.5e-6f, "0.0000015"},
      {1e-7f, "1e-7"},
      {1.1920929e-7f, "1.1920929e-7"},
      {max, "3.4028235e38"},
      {-max, "-3.4028235e38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer(out).f32(c.value);
    EXPECT_EQ(out, c.written) << c.value;
    // Non-finite values are skipped because null does not read back as a float.
    if (std::isfinite(c.value)) {
      float back = from_text<float>(out).value();
      // The sign is compared separately because -0.0 == 0.0 holds, so the equality check below
      // would not notice a lost minus.
      EXPECT_EQ(std::signbit(back), std::signbit(c.value));
      EXPECT_EQ(back, c.value) << out;
    }
  }
  std::string finite;
  Writer w(finite);
  w.begin_array();
  // The second argument is used for NaN only; infinities become the largest finite float with
  // their sign, and finite values pass unchanged. The result is therefore [max,-max,0.1,0.25] with
  // no null in it.
  w.f32_finite(std::numeric_limits<float>::infinity(), 0.1f);
  w.f32_finite(-std::numeric_limits<float>::infinity(), 0.1f);
  w.f32_finite(std::numeric_limits<float>::quiet_NaN(), 0.1f);
  w.f32_finite(0.25f, 0.1f);
  w.end_array();
  EXPECT_EQ(finite, "[3.4028235e38,-3.4028235e38,0.1,0.25]");
}

TEST(JsonWriterTest, DoubleShortestForms) {
  struct Case {
    double value;
    const char* written;
  };
  // The switch to exponents lies elsewhere than for floats: 1e15 is still plain and 1e16 is not,
  // and on the small side 1e-5 is plain while 1e-6 is not.
  const Case cases[] = {
      {0.1, "0.1"},       {1.0, "1.0"},
      {0.3, "0.3"},       {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1e-5, "0.00001"},
      {1e-6, "1e-6"},     {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer(out).f64(c.value);
    EXPECT_EQ(out, c.written) << c.value;
  }
}

TEST(JsonRecordTest, RoundTripsCompactAndPretty) {
  // The two records sit at the extremes: one has everything empty or absent, and the other needs
  // escapes, the largest count, an empty tag and a non-ASCII tag.
  const Sample samples[] = {
      {"", 0, std::nullopt, {}},
      {"a \"quoted\"\nline", 18446744073709551615u, "n", {"x", "", "\xc3\xa9"}},
  };
  for (const auto& s : samples) {
    for (Style style : {Style::kCompact, Style::kPretty}) {
      std::string text = to_text(s, style);
      auto back = from_text<Sample>(text);
      ASSERT_TRUE(back.ok()) << text;
      EXPECT_EQ(*back, s) << text;
    }
  }
  EXPECT_EQ(to_text(Sample{"a", 1, std::nullopt, {}}),
            R"({"name":"a","count":1,"note":null,"tags":[]})");
}

TEST(JsonRecordTest, OneFieldListWritesAndReads) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    // Kept apart from the record read back because writing loses non-finite floats. NaN also
    // compares unequal to itself, so a row could not be compared with its own input.
    Reading value;
    const char* written;
    Reading read;  // what the written text reads back as
  };
  const std::vector<Case> cases = {
      {{"a", 0.25f, "n", std::vector<float>{1.0f, 0.1f}},
       R"({"name":"a","score":0.25,"note":"n","values":[1.0,0.1]})",
       {"a", 0.25f, "n", std::vector<float>{1.0f, 0.1f}}},
      // An absent note leaves its key out, absent values are null; non-finite floats become
      // numbers.
      {{"b", nan, std::nullopt, std::nullopt},
       R"({"name":"b","score":0.5,"values":null})",
       {"b", 0.5f, std::nullopt, std::nullopt}},
      {{"c", -inf, std::nullopt, std::vector<float>{inf, nan}},
       R"({"name":"c","score":-3.4028235e38,"values":[3.4028235e38,0.0]})",
       {"c", -3.4028235e38f, std::nullopt, std::vector<float>{3.4028235e38f, 0.0f}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(c.value), c.written);
    EXPECT_EQ(from_text<Reading>(c.written).value(), c.read) << c.written;
    auto pretty = from_text<Reading>(to_text(c.value, Style::kPretty));
    ASSERT_TRUE(pretty.ok()) << pretty.error().message();
    EXPECT_EQ(*pretty, c.read);
  }

  // The reader keeps read_struct's rules: presence, the array form, clamped floats.
  struct ReadCase {
    const char* text;
    const char* error;  // nullptr: reads as `read`
    Reading read;
  };
  // An object may lack note and values, but an array must reach values because that field is
  // kOptional: ["x",1,"n"] has length 3 and fails, although the note before it is kDefault. Score
  // is required, so null is refused instead of being replaced by 0.5; that fallback applies to
  // writing only.
  const std::vector<ReadCase> reads = {
      {R"({"values":[1e39],"score":-1e39,"name":"x"})",
       nullptr,
       {"x", -3.4028235e38f, std::nullopt, std::vector<float>{3.4028235e38f}}},
      {R"(["x",1,null,null])", nullptr, {"x", 1.0f, std::nullopt, std::nullopt}},
      {R"(["x",1,"n"])",
       "invalid length 3, expected struct Reading with 4 elements at line 1 column 11",
       {}},
      {R"({"name":"x"})", "missing field `score` at line 1 column 12", {}},
      {R"({"name":"x","score":null})", "invalid type: null, expected f32 at line 1 column 24", {}},
      {R"({"name":"x","score":1,"name":"y"})", "duplicate field `name` at line 1 column 28", {}},
      {R"(["x",1,null,null,5])", "trailing characters at line 1 column 18", {}},
  };
  for (const auto& c : reads) {
    auto r = from_text<Reading>(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.read) << c.text;
    } else {
      EXPECT_EQ(read_error<Reading>(c.text), c.error);
    }
  }
}

TEST(JsonReaderKindTest, PathTrackingNamesTheFailingValue) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The path leads to the value that failed: [0][3][1] is the first record, in array form, then
  // its fourth element, tags, then the second tag. Errors about a record as a whole, such as a
  // missing or repeated field, stop at the record. An error in the outermost list has no prefix at
  // all.
  const std::vector<Case> cases = {
      // A field's value, a list element, a map value, a pair's element.
      {R"([{"name":"a","count":1},{"name":"b","count":"x"}])",
       "[1].count: invalid type: string \"x\", expected u64 at line 1 column 47"},
      {R"([{"name":"a","count":1,"tags":["t",5]}])",
       "[0].tags[1]: invalid type: integer `5`, expected a string at line 1 column 36"},
      // A record's own errors name the record, not the field.
      {R"([{"name":"a","count":1},{"count":2}])", "[1]: missing field `name` at line 1 column 35"},
      {R"([{"name":"a","name":"b","count":1}])", "[0]: duplicate field `name` at line 1 column 19"},
      {R"([["a",1,null,[],5]])", "[0]: trailing characters at line 1 column 17"},
      {R"([["a",1]])",
       "[0]: invalid length 2, expected struct Sample with 4 elements at line 1 column 8"},
      {R"([5])", "[0]: invalid type: integer `5`, expected struct Sample at line 1 column 2"},
      // The array form's positions.
      {R"([["a",true]])", "[0][1]: invalid type: boolean `true`, expected u64 at line 1 column 10"},
      // Nothing in front at the top level.
      {R"({"name":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
      // Syntax errors: inside a member's value the key is named, in the container's own syntax
      // (commas, keys, colons) the container.
      {R"([{"name":"a","count":tru}])", "[0].count: expected ident at line 1 column 25"},
      {R"([{"name":"a","count":1},{"name":"b" "count":2}])",
       "[1]: expected `,` or `}` at line 1 column 37"},
      {R"([["a",1,null,["t",tru]]])", "[0][3][1]: expected ident at line 1 column 22"},
      {R"([{"name":"a","count":1},])", "trailing comma at line 1 column 25"},
      {R"([{"name":"a","count":1}] x)", "trailing characters at line 1 column 26"},
  };
  for (const auto& c : cases) {
    auto r = from_text_with_path<std::vector<Sample>>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // The plain reader of the same text names no path, and the scope ends with the read.
  EXPECT_EQ(read_error<std::vector<Sample>>(R"([{"name":"a","count":1},{"count":2}])"),
            "missing field `name` at line 1 column 35");
  // Map values and pair elements are named too.
  auto map = from_text_with_path<std::vector<std::map<std::string, std::string>>>(R"([{"k":1}])");
  EXPECT_EQ(map.error().message(),
            "[0].k: invalid type: integer `1`, expected a string at line 1 column 7");
  // A pair is read from a two-element array, so its parts are named by index: [1] is the Sample,
  // and .name is the field inside it.
  auto pair = from_text_with_path<std::pair<std::string, Sample>>(R"(["x",{"name":1}])");
  EXPECT_EQ(pair.error().message(),
            "[1].name: invalid type: integer `1`, expected a string at line 1 column 14");
}

TEST(JsonReaderKindTest, GenericValuesReportBareMessagesAndLongArraysByLength) {
  struct Case {
    nlohmann::json tree;
    const char* error;
  };
  // Too many elements are reported by their total length here, 5 for a record of 4 fields. Too few
  // elements and missing fields keep the wording used for text, without the position.
  const std::vector<Case> cases = {
      {nlohmann::json::array({"a", 1, nullptr, nlohmann::json::array(), 5}),
       "invalid length 5, expected fewer elements in array"},
      {nlohmann::json::array({"a", 1}), "invalid length 2, expected struct Sample with 4 elements"},
      {nlohmann::json{{"name", "a"}}, "missing field `count`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_tree::read_value<Sample>(c.tree).error().message(), c.error) << c.tree.dump();
  // The text reader of the same long array keeps "trailing characters".
  EXPECT_EQ(json_tree::read_tree<Sample>(cases[0].tree).error().message(), "trailing characters");

  // A value from text read as a generic value: no position either.
  auto doc = Document::parse(R"([["a",1,null,[],5]])");
  ASSERT_TRUE(doc.ok());
  // The document knows its positions, yet this function drops them and uses the length wording.
  // from_value on the same root keeps both the position and "trailing characters", so the choice
  // of function decides the message and not the source of the value.
  EXPECT_EQ(from_generic_value<std::vector<Sample>>(doc->root()).error().message(),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(from_value<std::vector<Sample>>(doc->root()).error().message(),
            "trailing characters at line 1 column 17");
}

TEST(JsonRecordTest, IntegerLiteralsTuplesAndOneElementRecords) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads as `read`
    Hit read;
  };
  // Only count is required, so [3] fills the other fields with their defaults. The number
  // 9223372036854775808 is one more than the largest int64 and is an "invalid value", while 1.5
  // fails earlier as an "invalid type".
  const std::vector<Case> cases = {
      {R"({"count":3,"at":-5,"confidence":1e39})", nullptr, {3, -5, 3.4028235e38f, {}}},
      {R"([3])", nullptr, {3, std::nullopt, 0.0f, {}}},
      {R"({"count":2.5})",
       "invalid type: floating point `2.5`, expected usize at line 1 column 12",
       {}},
      {R"({"count":"5"})", "invalid type: string \"5\", expected usize at line 1 column 12", {}},
      {R"({"count":-1})", "invalid value: integer `-1`, expected usize at line 1 column 11", {}},
      {R"({"count":1,"at":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 19",
       {}},
      {R"({"count":1,"at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35",
       {}},
  };
  for (const auto& c : cases) {
    auto r = from_text<Hit>(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.read) << c.text;
    } else {
      EXPECT_EQ(read_error<Hit>(c.text), c.error);
    }
  }

  // Non-finite floats of the NonFiniteAs form are written as the given value, empty lists left
  // out.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The absent at stays as null while the empty notes disappear, because only notes has an omit
  // option.
  EXPECT_EQ(to_text(Hit{1, std::nullopt, nan, {}}), R"({"count":1,"at":null,"confidence":0.0})");
  EXPECT_EQ(to_text(Hit{1, 2, -inf, {"n"}}),
            R"({"count":1,"at":2,"confidence":0.0,"notes":["n"]})");

  using Pair = std::pair<std::string, std::string>;
  // A pair needs exactly two elements, and neither can be left out. Objects are refused even when
  // they hold one key and one value.
  EXPECT_EQ(from_text<Pair>(R"(["a","b"])").value(), (Pair{"a", "b"}));
  EXPECT_EQ(read_error<Pair>(R"(["a"])"),
            "invalid length 1, expected a tuple of size 2 at line 1 column 5");
  EXPECT_EQ(read_error<Pair>(R"(["a","b","c"])"), "trailing characters at line 1 column 10");
  EXPECT_EQ(read_error<Pair>(R"({"a":"b"})"),
            "invalid type: map, expected a tuple of size 2 at line 1 column 0");
  // The same excess element that is "trailing characters" in text becomes a length error when the
  // pair is read from a generic value.
  EXPECT_EQ(json_tree::read_value<Pair>(nlohmann::json::array({"a", "b", "c"})).error().message(),
            "invalid length 3, expected fewer elements in array");

  // A record of one field has "1 element".
  EXPECT_EQ(read_error<Single>("[]"),
            "invalid length 0, expected struct Single with 1 element at line 1 column 2");
}

TEST(JsonTreeTest, GenericValuesSortKeysAndWidenFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Hit hit;
    const char* dumped;
  };
  // A float is widened to double in the tree, so 0.8f dumps as 0.800000011920929, the float's
  // exact value in double digits, where the text writer would give 0.8. The field options still
  // apply: NaN confidence becomes 0.0 and empty notes are left out.
  const std::vector<Case> cases = {
      {{5, -1, 0.8f, {"n"}}, R"({"at":-1,"confidence":0.800000011920929,"count":5,"notes":["n"]})"},
      {{0, std::nullopt, 0.1f, {}}, R"({"at":null,"confidence":0.10000000149011612,"count":0})"},
      {{0, std::nullopt, nan, {}}, R"({"at":null,"confidence":0.0,"count":0})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_tree::to_value(c.hit).dump(), c.dumped);
  // A bare float has no field option to supply a replacement, so NaN becomes null, as it does with
  // Writer::f32.
  EXPECT_TRUE(json_tree::to_value(nan).is_null());
  EXPECT_EQ(json_tree::to_value(std::map<std::string, std::string>{{"b", "1"}, {"a", "2"}}).dump(),
            R"({"a":"2","b":"1"})");
}

}  // namespace
}  // namespace kelvarin::common::json
