/*
 * Checks the JSON readers and writers of messages, add requests, update requests and add
 * responses. Tables pair an input with one of five readers, and read_and_write turns the outcome
 * into compact text or an error message, so rows of different record types share one string
 * comparison. The text readers report line and column, the batch and update ones also a path,
 * while the value and buffered readers give the bare message. The later tests build records in
 * code and compare append_json output, in declared order, or to_value output, in sorted key order,
 * with fixed text.
 */
#include "records/memory_api/write.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace kelvarin::records::memory_api {
namespace {

namespace json = common::json;

// KELVARIN_FIXTURES_DIR has to be defined by the build. Binary mode leaves line endings unchanged,
// which matters because the expected error counts lines and columns. A file that cannot be opened
// gives an empty string, not an exception, so the row using it then fails on its expected message.
std::string read_write_fixture(const std::string& name) {
  std::ifstream in(std::string(KELVARIN_FIXTURES_DIR) + "/memory_api/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The readers of write records, each with the inputs it serves.
enum class Reader {
  kBatch,     // a batch body: path-tracking text reader of a list of add requests
  kUpdate,    // an update body: path-tracking text reader
  kValue,     // a single write body: generic-value reader of one add request
  kBuffered,  // a journal line's buffered content: a list of add requests
  kMessages,  // an older stored fingerprint: plain text reader of a list of messages
};

// The record read, written back compactly, or the error's message.
std::string read_and_write(Reader reader, const std::string& text) {
  // A generic lambda, because the readers return results of different record types; the declared
  // return type brings them all to one string.
  auto written = [](auto result) -> std::string {
    if (!result.ok()) return "error: " + result.error().message();
    return json::to_text(*result);
  };
  switch (reader) {
    case Reader::kBatch:
      return written(add_requests_from_json(text));
    case Reader::kUpdate:
      return written(update_request_from_json(text));
    case Reader::kValue:
      // nlohmann::json::parse throws on malformed text, so rows for this reader need valid JSON.
      // The parsed value also holds a repeated key only once, so a duplicate cannot be detected on
      // this path.
      return written(add_request_from_value(nlohmann::json::parse(text)));
    case Reader::kBuffered: {
      auto doc = json::Document::parse(text);
      // The different prefix keeps malformed text apart from a rejected record, so a row expecting
      // a reader error cannot pass on a syntax error.
      if (!doc.ok()) return "parse error: " + doc.error().message();
      // doc stays in scope until the reader has returned, so the root it is given still belongs to
      // a live document.
      return written(add_requests_from_buffered(doc->root()));
    }
    case Reader::kMessages:
      return written(messages_from_json(text));
  }
  // Reached only if reader holds a value that matches no enumerator; it gives that path a return
  // value too.
  return "";
}

// What a message with role user and content x becomes when its three optional fields are absent:
// each is written as null in its declared place.
constexpr const char* kNullMessage =
    R"({"role":"user","timestamp":null,"content":"x","expires_at_ms":null,"supersedes_id":null})";

TEST(WriteRecordsTest, ReadersAcceptTheObjectAndArrayForms) {
  struct Case {
    Reader reader;
    std::string text;
    std::string written;
  };
  const std::string m = kNullMessage;
  // Array positions follow the declared order, and a message array may stop after content, its
  // last required field. So ["user",null,"x"] is complete, but the timestamp slot before content
  // has to be filled, here with null. An update object without memory_id is accepted and yields an
  // empty string, not null. The timestamp -9223372036854775808 is the lowest signed 64-bit value,
  // so it checks the edge of the range.
  const std::vector<Case> cases = {
      {Reader::kMessages, R"([{"role":"user","content":"x"}])", "[" + m + "]"},
      {Reader::kMessages, R"([{"content":"x","role":"user","timestamp":null}])", "[" + m + "]"},
      {Reader::kMessages, R"([["user",null,"x"]])", "[" + m + "]"},
      {Reader::kMessages, R"([["user",-5,"x",5]])",
       R"([{"role":"user","timestamp":-5,"content":"x","expires_at_ms":5,"supersedes_id":null}])"},
      {Reader::kMessages, R"([["user",null,"x",null,"d"]])",
       R"([{"role":"user","timestamp":null,"content":"x","expires_at_ms":null,)"
       R"("supersedes_id":"d"}])"},
      // Unknown keys are skipped with their values; the reader judges no values.
      {Reader::kMessages, R"([{"role":"user","content":"x","extra":{"a":[1,2]}}])", "[" + m + "]"},
      {Reader::kMessages, R"([{"role":"system","content":"","timestamp":-9223372036854775808}])",
       R"([{"role":"system","timestamp":-9223372036854775808,"content":"","expires_at_ms":null,)"
       R"("supersedes_id":null}])"},
      {Reader::kMessages, "[]", "[]"},
      {Reader::kBatch,
       R"([{"request_id":"r","messages":[{"role":"user","content":"x"}],"user_id":"u",)"
       R"("session_id":"s"},["r2",[],"u","s"]])",
       R"([{"request_id":"r","messages":[)" + m + R"(],"user_id":"u","session_id":"s"},)" +
           R"({"request_id":"r2","messages":[],"user_id":"u","session_id":"s"}])"},
      {Reader::kValue,
       R"({"session_id":"s","user_id":"u","messages":[["user",null,"x"]],"request_id":"r","k":1})",
       R"({"request_id":"r","messages":[)" + m + R"(],"user_id":"u","session_id":"s"})"},
      {Reader::kBuffered, R"([["r",[["user",null,"x"]],"u","s"]])",
       R"([{"request_id":"r","messages":[)" + m + R"(],"user_id":"u","session_id":"s"}])"},
      {Reader::kUpdate, R"(["u","m","c"])",
       R"({"user_id":"u","memory_id":"m","content":"c","role":null,"timestamp":null,)"
       R"("expires_at_ms":null})"},
      {Reader::kUpdate, R"({"content":"c","user_id":"u","timestamp":7,"role":"assistant"})",
       R"({"user_id":"u","memory_id":"","content":"c","role":"assistant","timestamp":7,)"
       R"("expires_at_ms":null})"},
      {Reader::kUpdate, R"(["u","m","c",null,null,9])",
       R"({"user_id":"u","memory_id":"m","content":"c","role":null,"timestamp":null,)"
       R"("expires_at_ms":9})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_and_write(c.reader, c.text), c.written) << c.text;
}

// An array that is too long is reported in two ways. The text readers stop at the first extra
// element and give its position as trailing characters, whereas the value and buffered readers
// report the array's whole length, such as 5 for an add request of four fields. The last buffered
// row lacks session_id as well, yet the repeated request_id is the error reported.
TEST(WriteRecordsTest, ReaderErrors) {
  struct Case {
    Reader reader;
    std::string text;
    std::string error;
  };
  // Wrongly typed scalars are reported at their last character, maps and sequences one column
  // before their opening bracket. After [{"role": a 5 is at column 10, a null ends at 13 and a {}
  // is reported at 9; a map at the very start therefore gives column 0. A float literal in an
  // integer field is an invalid type, even 1e3, but an integer out of range is an invalid value:
  // 9223372036854775808 is one above the i64 maximum. Paths follow the input's form, .messages for
  // an object and [1] for an array.
  const std::vector<Case> cases = {
      // Missing and repeated keys.
      {Reader::kMessages, R"([{"content":"x"}])", "missing field `role` at line 1 column 16"},
      {Reader::kMessages, R"([{"Role":"user","content":"x"}])",
       "missing field `role` at line 1 column 30"},
      {Reader::kMessages, R"([{"role":"user"}])", "missing field `content` at line 1 column 16"},
      {Reader::kMessages, R"([{"role":"user","role":"assistant","content":"x"}])",
       "duplicate field `role` at line 1 column 22"},
      // Each wording of what was found.
      {Reader::kMessages, R"([{"role":null,"content":"x"}])",
       "invalid type: null, expected a string at line 1 column 13"},
      {Reader::kMessages, R"([{"role":true,"content":"x"}])",
       "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {Reader::kMessages, R"([{"role":5,"content":"x"}])",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {Reader::kMessages, R"([{"role":1.5,"content":"x"}])",
       "invalid type: floating point `1.5`, expected a string at line 1 column 12"},
      {Reader::kMessages, R"([{"role":"user","content":"x","timestamp":"5"}])",
       "invalid type: string \"5\", expected i64 at line 1 column 45"},
      {Reader::kMessages, R"([{"role":{},"content":"x"}])",
       "invalid type: map, expected a string at line 1 column 9"},
      {Reader::kMessages, R"([{"role":[],"content":"x"}])",
       "invalid type: sequence, expected a string at line 1 column 9"},
      {Reader::kMessages, R"([5])",
       "invalid type: integer `5`, expected struct Message at line 1 column 2"},
      {Reader::kMessages, R"({"role":"user","content":"x"})",
       "invalid type: map, expected a sequence at line 1 column 0"},
      // Integer fields take integer literals within their range.
      {Reader::kMessages, R"([{"role":"user","content":"x","timestamp":1.5}])",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 45"},
      {Reader::kMessages, R"([{"role":"user","content":"x","timestamp":9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 61"},
      {Reader::kMessages, R"([{"role":"user","content":"x","expires_at_ms":-1}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {Reader::kMessages, R"([{"role":"user","content":"x","expires_at_ms":1e3}])",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 49"},
      // The array form: too short at the first missing required position, too long.
      {Reader::kMessages, R"([["user"]])",
       "invalid length 1, expected struct Message with 5 elements at line 1 column 9"},
      {Reader::kMessages, R"([["user","x"]])",
       "invalid type: string \"x\", expected i64 at line 1 column 12"},
      {Reader::kMessages, R"([["user",null,"x",null,null,6]])",
       "trailing characters at line 1 column 29"},
      // Batch bodies name the failing value's path.
      {Reader::kBatch, read_write_fixture("batch_bad_role.json"),
       "[1].messages[0].role: invalid type: integer `1`, expected a string at line 6 column 16"},
      {Reader::kBatch, R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {Reader::kBatch, R"([{}])", "[0]: missing field `request_id` at line 1 column 3"},
      {Reader::kBatch, R"([{"request_id":"r","messages":null,"user_id":"u","session_id":"s"}])",
       "[0].messages: invalid type: null, expected a sequence at line 1 column 34"},
      {Reader::kBatch, R"([["r",[["user",null,"x",null,null,6]],"u","s"]])",
       "[0][1][0]: trailing characters at line 1 column 35"},
      {Reader::kBatch, R"([["r",[],"u"]])",
       "[0]: invalid length 3, expected struct AddRequest with 4 elements at line 1 column 13"},
      {Reader::kBatch, R"([["r",[],"u","s","x"]])", "[0]: trailing characters at line 1 column 18"},
      {Reader::kBatch, R"([["r",[{"role":"user","content":tru}],"u","s"]])",
       "[0][1][0].content: expected ident at line 1 column 36"},
      // An update body; `memory_id` counts as given when the array ends before it.
      {Reader::kUpdate, R"(["u"])",
       "invalid length 2, expected struct UpdateRequest with 6 elements at line 1 column 5"},
      {Reader::kUpdate, R"({"content":"c"})", "missing field `user_id` at line 1 column 15"},
      {Reader::kUpdate, R"({"user_id":"u","memory_id":null,"content":"c"})",
       "memory_id: invalid type: null, expected a string at line 1 column 31"},
      {Reader::kUpdate, R"({"user_id":"u","content":"c","expires_at_ms":-1})",
       "expires_at_ms: invalid value: integer `-1`, expected u64 at line 1 column 47"},
      {Reader::kUpdate, R"(["u","m","c",null,null,null,7])",
       "trailing characters at line 1 column 29"},
      // Generic values: bare messages; too long arrays by their length.
      {Reader::kValue, R"("x")", "invalid type: string \"x\", expected struct AddRequest"},
      {Reader::kValue, R"({})", "missing field `request_id`"},
      {Reader::kValue, R"({"request_id":"r","messages":null,"user_id":"u","session_id":"s"})",
       "invalid type: null, expected a sequence"},
      {Reader::kValue, R"(["r",[]])",
       "invalid length 2, expected struct AddRequest with 4 elements"},
      {Reader::kValue, R"(["r",[],"u","s","x"])",
       "invalid length 5, expected fewer elements in array"},
      {Reader::kValue, R"(["r",[["user",null,"x",null,null,6]],"u","s"])",
       "invalid length 6, expected fewer elements in array"},
      {Reader::kValue, R"(["r",[{"role":"user","content":"x","timestamp":1.5}],"u","s"])",
       "invalid type: floating point `1.5`, expected i64"},
      // Buffered content keeps a repeated key, and reports without positions.
      {Reader::kBuffered, R"([["r",[],"u","s",1]])",
       "invalid length 5, expected fewer elements in array"},
      {Reader::kBuffered, R"([{"request_id":"r","request_id":"r","messages":[],"user_id":"u"}])",
       "duplicate field `request_id`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_and_write(c.reader, c.text), "error: " + c.error) << c.text;
}

TEST(WriteRecordsTest, DirectWritersKeepFieldOrderAndTheEscapeSet) {
  Message message{"user", std::nullopt, "hi", std::nullopt, std::nullopt};
  std::string out;
  append_json(out, std::span<const Message>(&message, 1));
  EXPECT_EQ(out, R"([{"role":"user","timestamp":null,"content":"hi","expires_at_ms":null,)"
                 R"("supersedes_id":null}])");

  // Quote, backslash and control characters are escaped; "/", U+007F and non-ASCII are not.
  Message full{"assistant", -1700000000000, "a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9",
               18446744073709551615u, "doc:memory:v2:x"};
  AddRequest request{"req-1", {message, full}, "user-1", "session-1"};
  // append_json adds to the end of the string, so the first array has to be removed before the
  // next is written.
  out.clear();
  append_json(out, std::span<const AddRequest>(&request, 1));
  // Control characters with a short escape use it, and others become a four-digit one, as 0x01
  // does. The bytes 7f, c3 and a9 sit in an ordinary literal between the raw ones, because a raw
  // literal would not interpret their hex escapes. The expiry is 2^64 - 1, which would not fit a
  // signed 64-bit integer.
  EXPECT_EQ(out,
            R"([{"request_id":"req-1","messages":[{"role":"user","timestamp":null,"content":"hi",)"
            R"("expires_at_ms":null,"supersedes_id":null},{"role":"assistant",)"
            R"("timestamp":-1700000000000,"content":"a\"b\\c/\b\f\n\r\t\u0001\u001f)"
            "\x7f\xc3\xa9"
            R"(","expires_at_ms":18446744073709551615,"supersedes_id":"doc:memory:v2:x"}],)"
            R"("user_id":"user-1","session_id":"session-1"}])");
  // The journal line reads back as the same requests.
  EXPECT_EQ(add_requests_from_json(out).value(), std::vector<AddRequest>{request});
}

TEST(WriteRecordsTest, AddResponsesInBothKeyOrders) {
  // Only doc_ids has an entry, so the output must show the other lists as [] and not drop them.
  WriteAdjudicationReceipt receipt{"r1", {"d1"}, {}, {}, {}};
  struct Case {
    AddResponse response;
    const char* direct;
    const char* value;
  };
  // Without a receipt the adjudication key is left out entirely, unlike the absent optionals of a
  // message, which become null. With a receipt, the generic form sorts keys at both levels, so
  // doc_ids comes after claims and decisions inside adjudication.
  const std::vector<Case> cases = {
      {{true, "r1", "u1", "s1", std::nullopt},
       R"({"success":true,"request_id":"r1","user_id":"u1","session_id":"s1"})",
       R"({"request_id":"r1","session_id":"s1","success":true,"user_id":"u1"})"},
      {{true, "r1", "u1", "s1", receipt},
       R"({"success":true,"request_id":"r1","user_id":"u1","session_id":"s1","adjudication":)"
       R"({"request_id":"r1","doc_ids":["d1"],"claims":[],"decisions":[],"retired_doc_ids":[]}})",
       R"({"adjudication":{"claims":[],"decisions":[],"doc_ids":["d1"],"request_id":"r1",)"
       R"("retired_doc_ids":[]},"request_id":"r1","session_id":"s1","success":true,)"
       R"("user_id":"u1"})"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json(out, c.response);
    EXPECT_EQ(out, c.direct);
    EXPECT_EQ(to_value(c.response).dump(), c.value);
  }
  std::vector<AddResponse> batch = {cases[0].response, cases[0].response};
  EXPECT_EQ(to_value(batch).dump(), "[" + std::string(cases[0].value) + "," + cases[0].value + "]");
  // An empty batch must still give an array. A default-constructed nlohmann value dumps as null,
  // so a writer that only appended elements to one would fail here.
  EXPECT_EQ(to_value(std::span<const AddResponse>()).dump(), "[]");
}

TEST(WriteRecordsTest, GenericValuesOfRequests) {
  Message message{"user", std::nullopt, "hi", std::nullopt, std::nullopt};
  EXPECT_EQ(to_value(message).dump(),
            R"({"content":"hi","expires_at_ms":null,"role":"user","supersedes_id":null,)"
            R"("timestamp":null})");
  AddRequest request{"r", {message}, "u", "s"};
  // Keys are sorted inside the nested message as well. Readers accept object keys in any order, so
  // this does not disturb the round trip checked below.
  EXPECT_EQ(to_value(request).dump(),
            R"({"messages":[{"content":"hi","expires_at_ms":null,"role":"user",)"
            R"("supersedes_id":null,"timestamp":null}],"request_id":"r","session_id":"s",)"
            R"("user_id":"u"})");
  // The last two values are positional: -5 goes to timestamp and 10 to expires_at_ms, and since
  // they differ, a swap of the two fields would show in the dump.
  UpdateRequest update{"u", "m", "c", "user", -5, 10};
  EXPECT_EQ(to_value(update).dump(),
            R"({"content":"c","expires_at_ms":10,"memory_id":"m","role":"user","timestamp":-5,)"
            R"("user_id":"u"})");
  // A generic value reads back as the record it came from.
  EXPECT_EQ(add_request_from_value(to_value(request)).value(), request);
}

}  // namespace
}  // namespace kelvarin::records::memory_api
