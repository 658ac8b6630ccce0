/*
 * Compares two ways of reading typed records from JSON text: straight from the stream, and through
 * a tree of values. Both use the same field lists, so a difference comes from the readers and not
 * from the records. Each result is folded into one string holding either the error message or a
 * summary of the records, and the two strings must match. The last test also fixes the wording,
 * which depends on the reader kind set for the thread.
 */
#include "common/json_stream.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::common::json_stream {
namespace {

using json::FiniteF32;
using json::kUsize;
using json::MaybeConst;
using json::Presence;
using json::ReaderKind;
using json::ReadScope;
using json::Stream;
using json::Value;

// A small record with every kind of field the stream reads: required, optional, defaulted, the
// float and integer forms, a nested record, lists and a map.
struct Inner {
  std::string name;
  float weight = 0;
  bool operator==(const Inner&) const = default;
};

// The fields() overload below decides which of these members may be absent. A member with a
// default value keeps it when the text leaves it out.
struct Outer {
  std::string id;
  std::uint32_t version = 0;
  std::optional<std::string> note;
  std::map<std::string, std::string> tags;
  std::vector<Inner> parts;
  std::uint64_t count = 0;
  std::optional<std::vector<float>> vector;
  bool flag = false;
  bool operator==(const Outer&) const = default;
};

template <MaybeConst<Inner> Self, typename Field>
void fields(Self& r, Field&& field) {
  field("name", r.name);
  field("weight", r.weight, Presence::kRequired, FiniteF32{0.0f});
}

// The order of the calls matters as well as the names: the texts below that write a record as an
// array list their values as id, version, note, tags, parts, count, vector and flag.
template <MaybeConst<Outer> Self, typename Field>
void fields(Self& r, Field&& field) {
  field("id", r.id);
  field("version", r.version);
  field("note", r.note, Presence::kOptional);
  field("tags", r.tags, Presence::kDefault);
  field("parts", r.parts);
  field("count", r.count, Presence::kDefault, kUsize);
  field("vector", r.vector, Presence::kOptional, FiniteF32{0.0f});
  field("flag", r.flag, Presence::kDefault);
}

// Both overloads for a record hand over to the same fields() list, one from a parsed value and one
// from the stream. A new field is therefore added in one place.
Status read_json(const Value& v, Inner& out) {
  return json::read_fields(v, "Inner", out);
}
Status read_json(Stream& s, Inner& out) {
  return read_fields(s, "Inner", out);
}
Status read_json(const Value& v, Outer& out) {
  return json::read_fields(v, "Outer", out);
}
Status read_json(Stream& s, Outer& out) {
  return read_fields(s, "Outer", out);
}

// Joins the scalars and the sizes of the containers with slashes, and "-" stands for an absent
// optional. A record with id "a", version 1 and nothing else set gives "value a/1/-/0/0/0/-".
std::string answer(const Result<std::vector<Outer>>& read) {
  if (!read.ok()) return "error " + read.error().message();
  std::string out = "value";
  for (const Outer& o : read.value()) {
    out += " " + o.id + "/" + std::to_string(o.version) + "/" + o.note.value_or("-") + "/" +
           std::to_string(o.tags.size()) + "/" + std::to_string(o.parts.size()) + "/" +
           std::to_string(o.count) + "/" + (o.vector ? std::to_string(o.vector->size()) : "-");
  }
  return out;
}

TEST(JsonStreamTest, ReadsAsTheTreeReaderOnEveryText) {
  // The rows mix valid records, records as arrays, unknown, repeated and missing fields, wrong
  // types and broken syntax. Some hold two faults, such as an id of the wrong type and a trailing
  // comma after the record, so the readers must also agree on which one is reported.
  const std::vector<std::string> texts = {
      R"([{"id":"a","version":1,"parts":[]}])",
      R"([{"id":"a","version":1,"note":"n","tags":{"k":"v","k":"w"},)"
      R"("parts":[{"name":"p","weight":1e39},["q",0.5]],"count":7,"vector":[1,-1e40],"flag":true}])",
      R"([["a",1,null,{},[],3]])",
      R"([["a",1]])",
      R"([["a",1,null,{},[],3,null,false,9]])",
      R"([{"parts":[],"version":2,"id":"b","x":[{"y":[1,2,{}]}]}])",
      R"([{"id":"a","id":"b","version":1,"parts":[]}])",
      R"([{"id":"a","version":1.5,"parts":[]}])",
      R"([{"id":"a","version":1,"parts":[],"count":1.0}])",
      R"([{"id":"a","version":1,"parts":{}}])",
      R"([{"id":"a","version":1,"parts":[{"name":"p"}]}])",
      R"([{"id":"a","version":1,"parts":[],"tags":[]}])",
      R"([{"id":"a","version":1,"parts":[],"vector":[null]}])",
      R"([{"id":"a","version":1}])",
      R"([{"id":5,"version":1,"parts":[]},])",
      R"([{"id":5,"version":1,"parts":[]}] x)",
      R"([{"id":[1,2,3],"version":1,"parts":[]})",
      R"([{"id":"\ud800","version":1,"parts":[]}])",
      "[{\"id\":\"\xff\",\"version\":1,\"parts\":[]}]",
      "[{\"id\":\"a\",\"version\":1,\"parts\":[]}\n,\n{\"id\":true}]",
      R"({})",
      R"()",
      R"([)",
  };
  for (const std::string& text : texts) {
    // No expected text is written down: the tree reader's answer is the expectation, for errors as
    // well as values.
    EXPECT_EQ(answer(from_text_streamed<std::vector<Outer>>(text)),
              answer(json::from_text<std::vector<Outer>>(text)))
        << text;
  }
}

// A thread reading with paths or as a generic value's reader gets the tree reader's messages.
TEST(JsonStreamTest, OtherReaderKindsReportAsTheTreeReader) {
  // The wrong value is the string "x", whose closing quote is in column 56.
  const std::string text = R"([{"id":"a","version":1,"parts":[{"name":"p","weight":"x"}]}])";
  {
    // The scope lasts until the block ends, so the kind set here does not carry over to the next
    // check. The path leads from the outer list through parts to the field.
    ReadScope scope(ReaderKind::kPathTracking);
    EXPECT_EQ(answer(from_text_streamed<std::vector<Outer>>(text)),
              "error [0].parts[0].weight: invalid type: string \"x\", expected f32 at line 1 "
              "column 56");
  }
  {
    // This kind reports neither a path nor a position in the text.
    ReadScope scope(ReaderKind::kValue);
    EXPECT_EQ(answer(from_text_streamed<std::vector<Outer>>(text)),
              "error invalid type: string \"x\", expected f32");
  }
  // With both scopes gone the default form is back: a position but no path.
  EXPECT_EQ(answer(from_text_streamed<std::vector<Outer>>(text)),
            "error invalid type: string \"x\", expected f32 at line 1 column 56");
}

}  // namespace
}  // namespace kelvarin::common::json_stream
