/*
 * Checks how SourceDocument and KeyPhrase turn into JSON and back, as compact text, indented text
 * and a parsed tree. Table-driven cases hand a text to a reader and compare either the whole
 * resulting value or the exact error message, column included. Round-trip cases write a value,
 * read it back and compare with the records' equality operator. The expected strings fix the field
 * order, and the array form takes its positions from that same order, so moving a field breaks
 * several tests at once. Two more cases cover the constructor that derives the id and the length
 * from the other fields.
 */
#include "records/source.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelvarin::records::source {
namespace {

// Gives each of the thirteen fields a value other than its default, so that a field lost by a
// writer or a reader makes the comparison fail. A field added to the record needs a value here
// too, or the round trips can't notice its loss.
SourceDocument full_document() {
  SourceDocument d;
  d.doc_id = "doc:0123456789abcdef";
  d.source = "claude://agent/project/session/3";
  // The quotes, the newline and the tab need escaping in JSON, and the last two characters take
  // two and four bytes in UTF-8.
  d.content = "Deploy \"blue\"\n\tthen caf\xc3\xa9 \xf0\x9f\x9a\x80";
  d.concept_ = "deploy";
  d.group_id = "session-1";
  // The empty second heading checks that an empty string stays in the list as an element instead
  // of being dropped.
  d.headings = {"Deploy", ""};
  d.links = {"docs/runbook.md"};
  d.timestamp = "2024-05-01T12:00:00Z";
  // This is 2^64 - 1, the largest u64. A reader or writer that went through a double would round
  // it to 2^64 and fail the round trip.
  d.doc_length = 18446744073709551615u;
  d.author_agent = "claude-code";
  // The keys are given out of order and in mixed case; WrittenForms pins the order in which they
  // are written.
  d.filters = {{"b", "2"}, {"a", "1"}, {"B", "3"}};
  d.key_phrases = {{"blue deploy", "NOUN_CHUNK"}, {"deploy", "semantic_tag"}};
  d.key_phrase_extraction_hash = "abc123";
  return d;
}

// ReadErrors takes concept and doc_length out of an object like this one and expects a refusal, so
// neither can be left out here.
constexpr const char* kMinimal =
    R"({"doc_id":"d","source":"s","content":"c","concept":"k","doc_length":1})";

TEST(SourceDocumentTest, MinimalObjectReadsAndWritesAllKeys) {
  auto d = SourceDocument::from_json(kMinimal);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->doc_id, "d");
  EXPECT_EQ(d->concept_, "k");
  EXPECT_EQ(d->doc_length, 1u);
  // These are optional fields, so the test is for presence: an empty string would count as a value
  // and fail here.
  EXPECT_FALSE(d->group_id || d->timestamp || d->author_agent);
  EXPECT_TRUE(d->headings.empty() && d->links.empty() && d->filters.empty() &&
              d->key_phrases.empty() && d->key_phrase_extraction_hash.empty());
  // Absent optional fields are written as null and empty collections as [] or {}, so a written
  // object holds all thirteen keys whatever was read. Compared as one string, this also pins the
  // key order.
  EXPECT_EQ(d->to_json(),
            R"({"doc_id":"d","source":"s","content":"c","concept":"k","group_id":null,)"
            R"("headings":[],"links":[],"timestamp":null,"doc_length":1,"author_agent":null,)"
            R"("filters":{},"key_phrases":[],"key_phrase_extraction_hash":""})");
}

TEST(SourceDocumentTest, ReadsOptionalAndUnknownKeys) {
  struct Case {
    const char* name;
    std::string text;
    SourceDocument expected;
  };
  // Holds the five values that the texts below share. Each expected document is a copy with just
  // the differing fields set, so a field filled by mistake shows up as a mismatch.
  SourceDocument base;
  base.doc_id = "d";
  base.source = "s";
  base.content = "c";
  base.concept_ = "k";
  base.doc_length = 1;
  SourceDocument with_group = base;
  with_group.group_id = "g";
  // Matches the twelve-element array below, which stops after key_phrases and leaves the hash at
  // its empty default.
  SourceDocument twelve = base;
  twelve.timestamp = "t";
  twelve.filters = {{"x", "y"}};
  twelve.key_phrases = {{"p", "q"}};
  SourceDocument max_length = base;
  max_length.doc_length = 18446744073709551615u;
  // The array form may leave out fields at its end but not in the middle: ten elements, up to
  // author_agent, are enough, and nulls hold the places of absent optional fields. In the
  // unknown-key case, "Doc_id" differs from doc_id only in case and holds a number, so a reader
  // that ignored case would report an error instead of skipping it.
  const std::vector<Case> cases = {
      {"nulls read as absent",
       R"({"doc_id":"d","source":"s","content":"c","concept":"k","doc_length":1,)"
       R"("group_id":null,"timestamp":null,"author_agent":null})",
       base},
      {"keys in any order",
       R"({"doc_length":1,"concept":"k","group_id":"g","content":"c",)"
       R"("source":"s","doc_id":"d"})",
       with_group},
      {"unknown keys skipped",
       R"({"doc_id":"d","source":"s","content":"c","concept":"k",)"
       R"("doc_length":1,"extra":{"deep":[1,2,{"x":null}]},"Doc_id":5})",
       base},
      {"largest length",
       R"({"doc_id":"d","source":"s","content":"c","concept":"k",)"
       R"("doc_length":18446744073709551615})",
       max_length},
      {"array form without the hash",
       R"(["d","s","c","k",null,[],[],"t",1,null,{"x":"y"},[{"text":"p","kind":"q"}]])", twelve},
      {"array form up to author_agent", R"(["d","s","c","k",null,[],[],null,1,null])", base},
  };
  for (const auto& c : cases) {
    auto d = SourceDocument::from_json(c.text);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().message();
    // The whole value is compared, so a case also fails when a key lands in the wrong field.
    EXPECT_EQ(*d, c.expected) << c.name;
  }
}

TEST(SourceDocumentTest, ReadErrors) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Ends in a comma, so a case adds one more key and closes the object. It is 70 characters long,
  // so the added text starts at column 71: in "headings":null the key and colon reach column 81
  // and null ends at 85, the column expected below.
  const std::string head =
      R"({"doc_id":"d","source":"s","content":"c","concept":"k","doc_length":1,)";
  // Columns count from 1 and point at the last character read. A wrong scalar is reported at its
  // last character, an absent key at the closing brace, a repeated key at the end of its second
  // name, before its value is looked at. Arrays of 7, 8 and 9 elements are too short, while a
  // fourteenth element counts as trailing characters. The length one above the u64 range is read
  // as a floating point number, which is why the message shows it rounded.
  const std::vector<Case> cases = {
      {R"({"doc_id":"d","source":"s","content":"c","concept":"k"})",
       "missing field `doc_length` at line 1 column 55"},
      {R"({"doc_id":"d","source":"s","content":"c","doc_length":1})",
       "missing field `concept` at line 1 column 56"},
      {head + R"("headings":null})", "invalid type: null, expected a sequence at line 1 column 85"},
      {head + R"("filters":null})", "invalid type: null, expected a map at line 1 column 84"},
      {head + R"("key_phrase_extraction_hash":null})",
       "invalid type: null, expected a string at line 1 column 103"},
      {head + R"("headings":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 84"},
      {head + R"("timestamp":7})",
       "invalid type: integer `7`, expected a string at line 1 column 83"},
      {head + R"("filters":{"a":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 86"},
      {head + R"("key_phrases":[{"text":"t"}]})", "missing field `kind` at line 1 column 97"},
      {head + R"("group_id":null,"group_id":null})",
       "duplicate field `group_id` at line 1 column 96"},
      {R"({"doc_id":"d","source":"s","content":"c","concept":"k","doc_length":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 70"},
      {R"({"doc_id":"d","source":"s","content":"c","concept":"k","doc_length":1.5})",
       "invalid value: floating point `1.5`, expected u64 at line 1 column 71"},
      {R"({"doc_id":"d","source":"s","content":"c","concept":"k","doc_length":18446744073709551616})",
       "invalid value: floating point `18446744073709552000.0`, expected u64 at line 1 column 88"},
      {R"({"doc_id":"d","source":"s","content":5,"concept":"k","doc_length":1})",
       "invalid type: integer `5`, expected a string at line 1 column 38"},
      {R"({"doc_id":"d","doc_id":"e","source":"s","content":"c","concept":"k","doc_length":1})",
       "duplicate field `doc_id` at line 1 column 22"},
      {R"("x")", "invalid type: string \"x\", expected struct SourceDocument at line 1 column 3"},
      {"null", "invalid type: null, expected struct SourceDocument at line 1 column 4"},
      {R"(["d","s","c"])",
       "invalid length 3, expected struct SourceDocument with 13 elements at line 1 column 13"},
      {R"(["d","s","c","k",null,[],[]])",
       "invalid length 7, expected struct SourceDocument with 13 elements at line 1 column 28"},
      {R"(["d","s","c","k",null,[],[],null])",
       "invalid length 8, expected struct SourceDocument with 13 elements at line 1 column 33"},
      {R"(["d","s","c","k",null,[],[],null,1])",
       "invalid length 9, expected struct SourceDocument with 13 elements at line 1 column 35"},
      {R"(["d","s","c","k",null,[],[],null,1,null,{},[],"h",5])",
       "trailing characters at line 1 column 51"},
      {head + R"("links":[]} x)", "trailing characters at line 1 column 83"},
  };
  for (const auto& c : cases) {
    auto d = SourceDocument::from_json(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    // The message is compared in full, so a change of wording or of column counting in the reader
    // has to be carried over to the table above.
    EXPECT_EQ(d.error().message(), c.error) << c.text;
  }
}

TEST(SourceDocumentTest, RoundTripsThroughEveryForm) {
  const SourceDocument d = full_document();
  // Compact and indented text go through the same reader, so white space between tokens must not
  // change the result.
  for (const std::string& text : {d.to_json(), d.to_json_pretty()}) {
    auto back = SourceDocument::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, d);
  }
  // The tree path has its own writer and reader and involves no text, so the loop above doesn't
  // cover it.
  auto from_tree = SourceDocument::from_json_tree(d.to_json_tree());
  ASSERT_TRUE(from_tree.ok()) << from_tree.error().message();
  EXPECT_EQ(*from_tree, d);

  // The default document adds empty strings, absent optional fields and a zero length to the list,
  // so the list forms are checked with both a full and an empty element.
  const std::vector<SourceDocument> list = {d, SourceDocument{}};
  EXPECT_EQ(documents_from_json(to_json(list)).value(), list);
  EXPECT_EQ(documents_from_json(to_json_pretty(list)).value(), list);
  EXPECT_EQ(documents_from_json_tree(to_json_tree(list)).value(), list);
  EXPECT_EQ(to_json(std::vector<SourceDocument>{}), "[]");
  EXPECT_TRUE(documents_from_json("[]").value().empty());
}

TEST(SourceDocumentTest, IllFormedTextReadsBackRepaired) {
  // JSON text has to be valid UTF-8, so the writers replace bad bytes with U+FFFD. Reading back
  // therefore gives the repaired document and not the original, which makes this the one case
  // where a round trip changes the value.
  SourceDocument d;
  d.doc_id = "d";
  d.content = "bad\xff";
  // These two bytes are an overlong form of NUL. Neither byte can stand in valid UTF-8 here, so
  // each one gets its own replacement character.
  d.headings = {"\xc0\x80", "ok"};
  // The key ends in a lead byte without its continuation bytes and becomes one U+FFFD. The value
  // encodes a surrogate in three bytes, which UTF-8 forbids, and becomes three. Keys are repaired
  // just like values.
  d.filters = {{"k\xe4", "v\xed\xa0\x80"}};
  // A two-byte character cut after its first byte gives a single U+FFFD.
  d.key_phrases = {{"caf\xc3", "kind"}};
  SourceDocument repaired = d;
  repaired.content = "bad\uFFFD";
  repaired.headings = {"\uFFFD\uFFFD", "ok"};
  repaired.filters = {{"k\uFFFD", "v\uFFFD\uFFFD\uFFFD"}};
  repaired.key_phrases = {{"caf\uFFFD", "kind"}};
  for (const std::string& text : {d.to_json(), d.to_json_pretty()}) {
    auto back = SourceDocument::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, repaired);
  }
  // The repair has to happen while the tree is built: nlohmann's dump throws on invalid UTF-8 by
  // default, so a bad string left in the tree would only fail later.
  const nlohmann::json tree = d.to_json_tree();
  ASSERT_TRUE(tree.is_object()) << tree.dump();
  EXPECT_EQ(tree["content"], "bad\uFFFD");
  auto from_tree = SourceDocument::from_json_tree(tree);
  ASSERT_TRUE(from_tree.ok()) << from_tree.error().message();
  EXPECT_EQ(*from_tree, repaired);
}

// The writer and the array-form reader follow one field order.
TEST(SourceDocumentTest, ArrayFormFollowsTheWrittenOrder) {
  const SourceDocument d = full_document();
  const std::string object = d.to_json();
  // Parsed only to find where each value begins and ends; the values themselves are cut out of the
  // original text.
  auto doc = common::json::Document::parse(object);
  ASSERT_TRUE(doc.ok());
  std::string array = "[";
  // Walks the members in the order they were written and drops their names, so the array holds the
  // same values by position. If the writer and the array reader disagreed on the order, a value
  // would reach the wrong field or fail with a type error.
  for (const common::json::Member& m : doc->root().members()) {
    // The array starts as "[", so a size above 1 means that an element is already there and a
    // comma is due.
    if (array.size() > 1) array += ',';
    // The offsets index into the text that was parsed, so the slice must come from that same
    // string. It copies the value as written, with its quotes, brackets and escapes.
    array += object.substr(m.value.start().offset, m.value.end().offset - m.value.start().offset);
  }
  array += "]";
  auto back = SourceDocument::from_json(array);
  ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << array;
  EXPECT_EQ(*back, d);
}

TEST(SourceDocumentTest, WrittenForms) {
  SourceDocument d;
  d.doc_id = "d";
  // Filters are written in byte order of their keys, not in the order given: "B" is 0x42, "a" is
  // 0x61 and "b" is 0x62, so B comes first.
  d.filters = {{"b", "1"}, {"a", "2"}, {"B", "3"}};
  d.key_phrases = {{"t", "k"}};
  std::string compact = d.to_json();
  EXPECT_NE(compact.find(R"("filters":{"B":"3","a":"2","b":"1"})"), std::string::npos) << compact;
  // The tree's object type sorts its keys by name, so its dump starts with author_agent, while the
  // text writers keep the field order. Only the order differs; the keys and values are the same.
  EXPECT_EQ(d.to_json_tree().dump(),
            R"({"author_agent":null,"concept":"","content":"","doc_id":"d","doc_length":0,)"
            R"("filters":{"B":"3","a":"2","b":"1"},"group_id":null,"headings":[],)"
            R"("key_phrase_extraction_hash":"","key_phrases":[{"kind":"k","text":"t"}],)"
            R"("links":[],"source":"","timestamp":null})");
  // Empty lists stay on one line as [], and non-empty objects and lists indent by two spaces per
  // level.
  EXPECT_EQ(d.to_json_pretty(),
            "{\n"
            "  \"doc_id\": \"d\",\n"
            "  \"source\": \"\",\n"
            "  \"content\": \"\",\n"
            "  \"concept\": \"\",\n"
            "  \"group_id\": null,\n"
            "  \"headings\": [],\n"
            "  \"links\": [],\n"
            "  \"timestamp\": null,\n"
            "  \"doc_length\": 0,\n"
            "  \"author_agent\": null,\n"
            "  \"filters\": {\n"
            "    \"B\": \"3\",\n"
            "    \"a\": \"2\",\n"
            "    \"b\": \"1\"\n"
            "  },\n"
            "  \"key_phrases\": [\n"
            "    {\n"
            "      \"text\": \"t\",\n"
            "      \"kind\": \"k\"\n"
            "    }\n"
            "  ],\n"
            "  \"key_phrase_extraction_hash\": \"\"\n"
            "}");
  // An unknown key read is not written back.
  auto read = SourceDocument::from_json(
      R"({"doc_id":"d","source":"s","content":"c","concept":"k","doc_length":1,"extra":1})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->to_json().find("\"extra\""), std::string::npos);
}

TEST(SourceDocumentTest, TreeReaderTakesTheLaterOfRepeatedKeys) {
  // Parsing text into a tree keeps the later value; the tree reader then sees one key.
  auto tree = nlohmann::json::parse(
      R"({"doc_id":"a","doc_id":"b","source":"s","content":"c","concept":"k","doc_length":1})");
  // The text reader refuses such a repeated key, as ReadErrors shows. The tree can't hold it
  // twice, so here the reader has nothing to refuse.
  auto d = SourceDocument::from_json_tree(tree);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->doc_id, "b");
  // Tree errors carry no position.
  tree.erase("concept");
  EXPECT_EQ(SourceDocument::from_json_tree(tree).error().message(), "missing field `concept`");
  // A key that is present but null gives a type error, unlike the erased key just above, which is
  // reported as a missing field.
  tree["concept"] = nullptr;
  EXPECT_EQ(SourceDocument::from_json_tree(tree).error().message(),
            "invalid type: null, expected a string");
}

TEST(SourceDocumentTest, ConstructorDerivesIdAndLength) {
  // Fields left out of the braces keep their defaults, so the id and length start out empty and
  // zero and must come from the constructor.
  auto d = SourceDocument::with_stable_doc_id_from_source({.source = "docs/README.md",
                                                           .content = "caf\xc3\xa9!",
                                                           .concept_ = "readme",
                                                           .group_id = "g",
                                                           .headings = {"H"},
                                                           .links = {"L"},
                                                           .timestamp = "t",
                                                           .author_agent = "agent"});
  EXPECT_EQ(d.doc_id, "doc:f9deafae529d036d");
  EXPECT_EQ(d.doc_length, 6u);  // five characters, one of them two bytes
  EXPECT_EQ(d.source, "docs/README.md");
  EXPECT_EQ(d.concept_, "readme");
  EXPECT_EQ(d.group_id, "g");
  EXPECT_EQ(d.headings, std::vector<std::string>{"H"});
  EXPECT_EQ(d.links, std::vector<std::string>{"L"});
  EXPECT_EQ(d.timestamp, "t");
  EXPECT_EQ(d.author_agent, "agent");
  // Nothing was given for these, so the constructor must leave them empty instead of deriving them
  // from the content.
  EXPECT_TRUE(d.filters.empty() && d.key_phrases.empty() && d.key_phrase_extraction_hash.empty());

  // Lower case and trimming turn this source into the same one as above, and its content is empty,
  // so the id matches while the length is 0.
  auto other = SourceDocument::with_stable_doc_id_from_source({.source = "  Docs/README.md\t"});
  EXPECT_EQ(other.doc_id, d.doc_id);  // case and white space do not change the id
  EXPECT_EQ(other.doc_length, 0u);
}

TEST(SourceDocumentTest, ConstructorReplacesAGivenIdAndLengthAndKeepsTheRest) {
  // A stale id or length handed in never survives: both follow the source and the content.
  SourceDocument given{.doc_id = "doc:stale",
                       .source = "docs/README.md",
                       .content = "abc",
                       .doc_length = 99,
                       .filters = {{"kind", "page"}},
                       .key_phrases = {{"readme", "semantic_tag"}},
                       .key_phrase_extraction_hash = "h"};
  const SourceDocument d = SourceDocument::with_stable_doc_id_from_source(given);
  EXPECT_EQ(d.doc_id, "doc:f9deafae529d036d");
  EXPECT_EQ(d.doc_length, 3u);
  // With the two derived fields patched in, one comparison of the whole record shows that the
  // filters, the key phrases and the hash came through unchanged.
  given.doc_id = d.doc_id;
  given.doc_length = 3;
  EXPECT_EQ(d, given);
}

TEST(KeyPhraseTest, ReadsAndRefuses) {
  struct Case {
    std::string text;
    const char* error;  // null when the phrase reads as {"t", "k"}
  };
  // A key phrase has no optional part: the array form needs exactly two elements, where a
  // document's array may stop early. Unknown keys are skipped, and a repeated key is reported even
  // when both of its values would be acceptable.
  const std::vector<Case> cases = {
      {R"({"text":"t","kind":"k"})", nullptr},
      {R"({"kind":"k","x":[1],"text":"t"})", nullptr},
      {R"(["t","k"])", nullptr},
      {R"({"text":"t"})", "missing field `kind` at line 1 column 12"},
      {R"({"kind":"k"})", "missing field `text` at line 1 column 12"},
      {R"({"text":"t","text":"u","kind":"k"})", "duplicate field `text` at line 1 column 18"},
      {R"({"text":null,"kind":"k"})", "invalid type: null, expected a string at line 1 column 12"},
      {R"(["t"])",
       "invalid length 1, expected struct KeyPhrase with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct KeyPhrase with 2 elements at line 1 column 2"},
      {R"(["t","k","x"])", "trailing characters at line 1 column 10"},
      {"5", "invalid type: integer `5`, expected struct KeyPhrase at line 1 column 1"},
  };
  // One loop serves both outcomes, with a null error choosing the branch that expects a value.
  for (const auto& c : cases) {
    auto p = KeyPhrase::from_json(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().message();
      EXPECT_EQ(*p, (KeyPhrase{"t", "k"}));
    } else {
      ASSERT_FALSE(p.ok()) << c.text;
      EXPECT_EQ(p.error().message(), c.error) << c.text;
    }
  }
}

TEST(KeyPhraseTest, FormsAndLists) {
  const KeyPhrase p{"blue \"deploy\"", "semantic_tag"};
  EXPECT_EQ(p.to_json(), R"({"text":"blue \"deploy\"","kind":"semantic_tag"})");
  EXPECT_EQ(p.to_json_pretty(),
            "{\n  \"text\": \"blue \\\"deploy\\\"\",\n  \"kind\": \"semantic_tag\"\n}");
  EXPECT_EQ(p.to_json_tree().dump(), R"({"kind":"semantic_tag","text":"blue \"deploy\""})");

  const std::string text = p.to_json();
  // The bytes are copied without a terminating NUL, so the byte reader has to go by the size it is
  // given.
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(KeyPhrase::from_json_bytes(bytes).value(), p);
  EXPECT_EQ(KeyPhrase::from_json_tree(p.to_json_tree()).value(), p);

  // The second phrase has two empty strings: a key must be present, but its value may be empty.
  const std::vector<KeyPhrase> list = {p, {"", ""}};
  EXPECT_EQ(key_phrases_from_json(to_json(list)).value(), list);
  EXPECT_EQ(key_phrases_from_json(to_json_pretty(list)).value(), list);
  EXPECT_EQ(key_phrases_from_json_tree(to_json_tree(list)).value(), list);
  const std::string list_text = to_json(list);
  EXPECT_EQ(
      key_phrases_from_json_bytes(std::vector<std::uint8_t>(list_text.begin(), list_text.end()))
          .value(),
      list);
  EXPECT_EQ(to_json(std::vector<KeyPhrase>{}), "[]");
  // A list fails as a whole at its first bad element.
  EXPECT_EQ(key_phrases_from_json(R"([{"text":"a","kind":"b"},{"text":"c"}])").error().message(),
            "missing field `kind` at line 1 column 37");
}

}  // namespace
}  // namespace kelvarin::records::source
