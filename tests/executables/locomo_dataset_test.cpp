// The LoCoMo conversation file as each LoCoMo program reads it: the typed readers of the benchmark
// and the search server with their tolerances, the session rules of each profile, the validator's
// walk of the untyped value, evidence to sessions and the category labels.
#include "evaluation/locomo_dataset.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kelvarin::evaluation::locomo_dataset {
namespace {

namespace json = common::json;

// Joins the messages of an error chain, outermost first, with " / ". A bad session gives "failed
// to parse turns for session_2 / invalid type: null, expected a sequence", so one string
// comparison checks both the context and the cause.
std::string chain_of(const Error& error) {
  std::string out;
  // The separator goes in once something has been written, so a chain of one message comes out as
  // that bare message.
  for (const std::string& message : error.chain())
    out += (out.empty() ? "" : " / ") + message;
  return out;
}

// A conversation whose "conversation" object is `sessions` (the inside of the object).
std::string file_with_sessions(const std::string& sessions) {
  // The two braces at the end close the conversation object and then the record. The argument goes
  // in unescaped, so it must be a valid list of JSON members with no comma at its end. A repeated
  // key or a value of the wrong type is allowed here, and several tests rely on that.
  return R"([{"sample_id": "s1", "qa": [], "conversation": {)" + sessions + "}}]";
}

// The copied map still refers to text held by the dataset, so the dataset must outlive the result.
// at(0) throws on a file without conversations, which gtest reports as a failure of the test.
ConversationMap map_of(const Dataset<LocomoConversation>& dataset) {
  return dataset.conversations.at(0).conversation;
}

// A record may be an object or an array of its fields in order: sample_id, qa, conversation for a
// conversation, and question, category, evidence for a question. The keys "extra" and "answer" are
// unknown to the records and are skipped without an error. Evidence may be left out in both forms.
TEST(LocomoDatasetTest, ReadsTheBenchRecords) {
  Result<Dataset<LocomoConversation>> dataset = read_conversations(R"([
    {"sample_id": "c1", "extra": 1,
     "qa": [{"question": "Where?", "answer": "Paris", "category": 4, "evidence": ["D1:1"]},
            {"question": "When?", "category": 2},
            ["Who?", 7, ["D2:1"]],
            ["Why?", 0]],
     "conversation": {"session_1": [], "speaker_a": "Ava", "speaker_a": "Ann"}},
    ["c2", [], {}]
  ] )");
  ASSERT_TRUE(dataset.ok()) << chain_of(dataset.error());
  // The sizes are asserted because the lines below index into the vectors; a short result must end
  // the test here.
  ASSERT_EQ(dataset->conversations.size(), 2u);
  const LocomoConversation& c1 = dataset->conversations[0];
  EXPECT_EQ(c1.sample_id, "c1");
  ASSERT_EQ(c1.qa.size(), 4u);
  EXPECT_EQ(c1.qa[0].question, "Where?");
  EXPECT_EQ(c1.qa[0].category, 4);
  EXPECT_EQ(c1.qa[0].evidence, std::vector<std::string>{"D1:1"});
  EXPECT_TRUE(c1.qa[1].evidence.empty());
  EXPECT_EQ(c1.qa[2].question, "Who?");
  EXPECT_EQ(c1.qa[2].category, 7);
  EXPECT_EQ(c1.qa[2].evidence, std::vector<std::string>{"D2:1"});
  // ["Why?", 0] stops before the third element and still reads, with empty evidence. One element
  // fewer is refused, as the case "question item of one value" in the next test shows.
  EXPECT_TRUE(c1.qa[3].evidence.empty());
  // A generic map: any value, the last of a repeated key.
  EXPECT_EQ(speaker_name(c1.conversation, "speaker_a"), "Ann");
  // An absent speaker key gives an empty string and no error.
  EXPECT_EQ(speaker_name(c1.conversation, "speaker_b"), "");
  EXPECT_EQ(dataset->conversations[1].sample_id, "c2");
  EXPECT_TRUE(dataset->conversations[1].conversation.empty());
}

// One bad record fails the whole read; no partial dataset comes back. The columns are part of the
// expected text, so changing a space in an input moves them.
TEST(LocomoDatasetTest, RefusesTheWholeFile) {
  // This head is 47 characters long, so a question item starts at column 48. In the first case the
  // value "3" fills columns 78 to 80, and the error names 80, the last character read.
  const std::string qa_head = R"([{"sample_id": "s", "conversation": {}, "qa": [)";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // A scalar is reported at its last character, but a container of the wrong type at the column
  // before its bracket: in "conversation not an object" the bracket is character 47 and the error
  // says 46. A top level object therefore gives column 0. In "too deep" the third bracket already
  // stands where sample_id belongs, yet the depth is what gets reported, at bracket 128.
  const std::vector<Case> cases = {
      {"category as a string", qa_head + R"({"question": "q", "category": "3"}]}])",
       "invalid type: string \"3\", expected u8 at line 1 column 80"},
      {"category 256", qa_head + R"({"question": "q", "category": 256}]}])",
       "invalid value: integer `256`, expected u8 at line 1 column 80"},
      {"negative category", qa_head + R"({"question": "q", "category": -1}]}])",
       "invalid value: integer `-1`, expected u8 at line 1 column 79"},
      {"no category", qa_head + R"({"question": "q"}]}])",
       "missing field `category` at line 1 column 64"},
      {"question twice", qa_head + R"({"question": "q", "question": "r", "category": 1}]}])",
       "duplicate field `question` at line 1 column 75"},
      {"evidence not strings", qa_head + R"({"question": "q", "category": 1, "evidence": [1]}]}])",
       "invalid type: integer `1`, expected a string at line 1 column 94"},
      {"question item of one value", qa_head + R"(["q"]]}])",
       "invalid length 1, expected struct LocomoQa with 3 elements at line 1 column 52"},
      {"question item of four values", qa_head + R"(["q", 1, [], 2]]}])",
       "trailing characters at line 1 column 61"},
      {"no qa", R"([{"sample_id": "s", "conversation": {}}])",
       "missing field `qa` at line 1 column 39"},
      {"conversation not an object", R"([{"sample_id": "s", "qa": [], "conversation": []}])",
       "invalid type: sequence, expected a map at line 1 column 46"},
      {"conversation of two values", R"([["s", []]])",
       "invalid length 2, expected struct LocomoConversation with 3 elements at line 1 column 10"},
      {"top level an object", R"({"sample_id": "s"})",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {"trailing characters", R"([] x)", "trailing characters at line 1 column 4"},
      {"not JSON", R"([{)", "EOF while parsing an object at line 1 column 2"},
      {"too deep", std::string(129, '[') + std::string(129, ']'),
       "recursion limit exceeded at line 1 column 128"},
  };
  // The trace adds the case name to a failure, since the assertions below are the same lines for
  // each case. A failed ASSERT ends the whole test, so later cases do not run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Dataset<LocomoConversation>> dataset = read_conversations(c.text);
    ASSERT_FALSE(dataset.ok());
    EXPECT_EQ(chain_of(dataset.error()), c.error);
  }
}

// A key counts when what follows "session_" reads completely as an unsigned 64-bit number. The
// result is in numeric order, so 10 comes after 2, and keys of equal value are kept apart:
// "session_01" and "session_1" give 1 twice.
TEST(LocomoDatasetTest, BenchSessionNumbers) {
  struct Case {
    std::string sessions;
    std::vector<std::uint64_t> numbers;
  };
  // A leading plus is accepted and a minus is not. 18446744073709551615 is the largest 64-bit
  // value; one more does not fit, and that key is dropped without failing the read. A date key
  // alone makes no session here, unlike in the server's rule.
  const std::vector<Case> cases = {
      {R"("session_10": [], "session_2": [], "session_1": [])", {1, 2, 10}},
      {R"("session_1_date_time": "1 May")", {}},
      {R"("session_01": [])", {1}},
      {R"("session_01": [], "session_1": [])", {1, 1}},
      {R"("session_+3": [], "session_+": [], "session_-1": [], "session_": [])", {3}},
      {R"("session_x": [], "session_2a": [], "Session_4": [], "speaker_a": "Ava")", {}},
      {R"("session_18446744073709551615": [], "session_18446744073709551616": [])",
       {18446744073709551615u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessions);
    Result<Dataset<LocomoConversation>> dataset =
        read_conversations(file_with_sessions(c.sessions));
    ASSERT_TRUE(dataset.ok()) << chain_of(dataset.error());
    EXPECT_EQ(session_numbers(map_of(*dataset)), c.numbers);
  }
}

// The server's rule differs from the bench rule in two ways: a date key is enough to make a
// session, and equal numbers are merged.
TEST(LocomoDatasetTest, ServerSessionNumbers) {
  struct Case {
    std::string sessions;
    std::vector<std::uint64_t> numbers;
  };
  // In the third case three keys, "session_3_date_time", "session_3" and "session_03", give a
  // single 3. In the last one the number is what stands between "session_" and "_date_time", so
  // "+4" reads as 4, while "_1" and "x_1" are not numbers.
  const std::vector<Case> cases = {
      {R"("session_10": [], "session_2": [])", {2, 10}},
      {R"("session_1_date_time": "1 May")", {1}},
      {R"("session_3_date_time": "x", "session_3": [], "session_03": [])", {3}},
      {R"("session_+4_date_time": "x", "session_": [], "session__1": [], "session_x_1": [])", {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessions);
    Result<Dataset<server::LocomoConversation>> dataset =
        server::read_conversations(file_with_sessions(c.sessions));
    ASSERT_TRUE(dataset.ok()) << chain_of(dataset.error());
    EXPECT_EQ(server::session_numbers(dataset->conversations.at(0).conversation), c.numbers);
  }
}

// Reading the file accepts any value under a session key, because the conversation is a generic
// map. The shape of the turns is checked when session_turns is called, so sessions 2 to 5 spoil
// neither the read nor session 1. The unknown key "query" with a number is skipped.
TEST(LocomoDatasetTest, BenchSessionTurnsAndDates) {
  Result<Dataset<LocomoConversation>> dataset = read_conversations(file_with_sessions(R"(
      "session_1": [{"speaker": "Ava", "dia_id": "D1:1", "text": "héllo", "query": 5},
                    ["Ben", "D1:2", "hi"]],
      "session_1_date_time": "1:56 pm on 8 May, 2023",
      "session_2_date_time": 7,
      "session_2": null,
      "session_3": [{"speaker": "Ava", "text": "no id"}],
      "session_4": [["Ava", "D4:1"]],
      "session_5": {"speaker": "Ava"})"));
  ASSERT_TRUE(dataset.ok()) << chain_of(dataset.error());
  const ConversationMap map = map_of(*dataset);

  Result<std::vector<LocomoTurn>> turns = session_turns(map, 1);
  ASSERT_TRUE(turns.ok()) << chain_of(turns.error());
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[0].speaker, "Ava");
  EXPECT_EQ((*turns)[0].dia_id, "D1:1");
  EXPECT_EQ((*turns)[0].text, "héllo");
  EXPECT_EQ((*turns)[1].text, "hi");
  EXPECT_EQ(session_date(map, 1), "1:56 pm on 8 May, 2023");
  EXPECT_EQ(session_date(map, 2), std::nullopt);  // not a string
  EXPECT_EQ(session_date(map, 9), std::nullopt);

  // An absent session key has no turns.
  Result<std::vector<LocomoTurn>> absent = session_turns(map, 9);
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->empty());

  // The values are read after the file, so their errors carry no position.
  struct Case {
    std::uint64_t n;
    std::string error;
  };
  // Each failure carries the session in the outer message and the cause in the inner one. A null
  // session is an error, while an absent one is empty. Bench turns need a dia_id, and the array
  // form needs all three values: speaker, dia_id, text.
  const std::vector<Case> failures = {
      {2, "failed to parse turns for session_2 / invalid type: null, expected a sequence"},
      {3, "failed to parse turns for session_3 / missing field `dia_id`"},
      {4,
       "failed to parse turns for session_4 / invalid length 2, expected struct LocomoTurn with 3 "
       "elements"},
      {5, "failed to parse turns for session_5 / invalid type: map, expected a sequence"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.n);
    Result<std::vector<LocomoTurn>> bad = session_turns(map, c.n);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(chain_of(bad.error()), c.error);
  }
}

// The server's turns have no dia_id; caption and query are optional, and null counts as absent. In
// array form the order is speaker, text, blip_caption, query. The items of qa are not looked at,
// so [1, "x", null] passes.
TEST(LocomoDatasetTest, ServerRecords) {
  Result<Dataset<server::LocomoConversation>> dataset = server::read_conversations(R"([
    {"sample_id": "c1", "qa": [1, "x", null],
     "conversation": {
       "session_1": [{"speaker": "Ava", "text": "look", "blip_caption": "a dog", "query": "dog"},
                     {"speaker": "Ben", "text": "nice"},
                     ["Ava", "array", null, "q"]],
       "session_2": null}}])");
  ASSERT_TRUE(dataset.ok()) << chain_of(dataset.error());
  const ConversationMap& map = dataset->conversations.at(0).conversation;
  Result<std::vector<server::LocomoTurn>> turns = server::session_turns(map, 1);
  ASSERT_TRUE(turns.ok()) << chain_of(turns.error());
  ASSERT_EQ(turns->size(), 3u);
  EXPECT_EQ((*turns)[0].blip_caption, "a dog");
  EXPECT_EQ((*turns)[0].query, "dog");
  EXPECT_EQ((*turns)[1].blip_caption, std::nullopt);
  EXPECT_EQ((*turns)[1].query, std::nullopt);
  EXPECT_EQ((*turns)[2].text, "array");
  EXPECT_EQ((*turns)[2].query, "q");
  Result<std::vector<server::LocomoTurn>> bad = server::session_turns(map, 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(chain_of(bad.error()),
            "failed to parse turns for session_2 / invalid type: null, expected a sequence");

  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Though its items are ignored, qa must be present and must be a list. The column is again the
  // one before the wrong bracket: 26 for a brace at 27.
  const std::vector<Case> refused = {
      {"qa missing", R"([{"sample_id": "s", "conversation": {}}])",
       "missing field `qa` at line 1 column 39"},
      {"qa an object", R"([{"sample_id": "s", "qa": {}, "conversation": {}}])",
       "invalid type: map, expected a sequence at line 1 column 26"},
      {"sample_id twice", R"([{"sample_id": "s", "sample_id": "t", "qa": [], "conversation": {}}])",
       "duplicate field `sample_id` at line 1 column 31"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Result<Dataset<server::LocomoConversation>> read = server::read_conversations(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(chain_of(read.error()), c.error);
  }
}

// The walk replaces bad parts with defaults where the typed readers would fail: "?" for a speaker
// or sample_id that is missing or not a string, and empty text. Nothing below the root makes it
// fail in this input.
TEST(LocomoDatasetTest, ValidateWalk) {
  Result<json::Document> doc = json::Document::parse(R"([
    {"sample_id": "c1",
     "conversation": {
       "session_2": [{"speaker": "Ava", "text": "two"}],
       "session_10": [{"speaker": 5}, "not an object", {"text": "ten"}],
       "session_10_date_time": "10 May",
       "session_2_date_time": 2,
       "session_3": [],
       "session_4": {"speaker": "Ava"},
       "session_": [{"speaker": "Bo", "text": "bare"}],
       "sessions": [{"speaker": "Bo", "text": "too short a prefix"}],
       "session_5_date_time_x": [{"speaker": "Bo", "text": "a date key"}],
       "session_2": [{"speaker": "Ben", "text": "the last of a repeated key"}]}},
    {"sample_id": 7, "conversation": []},
    {"conversation": {"session_1": [{}]}},
    "not an object"
  ])");
  ASSERT_TRUE(doc.ok());
  Result<std::vector<validate::Conversation>> walked = validate::walk(doc->root());
  ASSERT_TRUE(walked.ok());
  ASSERT_EQ(walked->size(), 4u);

  const validate::Conversation& c1 = (*walked)[0];
  EXPECT_EQ(c1.sample_id, "c1");
  std::vector<std::string> keys;
  for (const validate::Session& s : c1.sessions)
    keys.push_back(s.key);
  // Keys come in byte order, so "session_10" stands before "session_2", unlike the numeric order
  // of the other two profiles. Left out are the empty list, the value that is no list, "sessions"
  // for lack of the underscore, and keys with "_date_time" anywhere in them. The extra parentheses
  // keep the macro from splitting its argument at the commas.
  EXPECT_EQ(keys, (std::vector<std::string>{"session_", "session_10", "session_2"}));
  const validate::Session& ten = c1.sessions[1];
  EXPECT_EQ(ten.date, "10 May");
  // The string among the turns still takes a place, so the turn after it keeps index 2.
  ASSERT_EQ(ten.turns.size(), 3u);
  EXPECT_EQ(ten.turns[0].speaker, "?");
  EXPECT_EQ(ten.turns[0].text, "");
  EXPECT_EQ(ten.turns[1].speaker, "?");
  EXPECT_EQ(ten.turns[2].text, "ten");
  const validate::Session& two = c1.sessions[2];
  // The date of session_2 is the number 2, and a date that is not a string is dropped.
  EXPECT_EQ(two.date, std::nullopt);
  ASSERT_EQ(two.turns.size(), 1u);
  EXPECT_EQ(two.turns[0].speaker, "Ben");

  EXPECT_EQ((*walked)[1].sample_id, "?");
  EXPECT_TRUE((*walked)[1].sessions.empty());
  EXPECT_EQ((*walked)[2].sample_id, "?");
  ASSERT_EQ((*walked)[2].sessions.size(), 1u);
  EXPECT_EQ((*walked)[2].sessions[0].turns.at(0).speaker, "?");
  EXPECT_TRUE((*walked)[3].sessions.empty());

  // The root is the one place where a wrong type is an error: it must be a list.
  Result<json::Document> object = json::Document::parse(R"({"sample_id": "c1"})");
  ASSERT_TRUE(object.ok());
  Result<std::vector<validate::Conversation>> refused = validate::walk(object->root());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(chain_of(refused.error()), "expected array");
}

// Evidence strings are split at semicolons, and the number between "D" and the next colon names
// the session. "D8:6; D9:17" gives 8 and 9; the turn numbers are not used. The result is a set, so
// "D3:1" and "D3:2" give one 3.
TEST(LocomoDatasetTest, EvidenceToSessions) {
  struct Case {
    std::vector<std::string> evidence;
    std::set<std::uint64_t> sessions;
  };
  // Spaces around the parts, a stray colon after "D" and a plus sign are tolerated. A lower case
  // "d", a minus sign or a part that is no number adds nothing and raises no error, and empty
  // pieces between semicolons are passed over.
  const std::vector<Case> cases = {
      {{"D1:3"}, {1}},
      {{"D8:6; D9:17"}, {8, 9}},
      {{"D:1:3"}, {1}},
      {{"D 2 : 4"}, {2}},
      {{" D3:1 ", "D3:2", "D12:1"}, {3, 12}},
      {{"D+4:1"}, {4}},
      {{"d1:3"}, {}},
      {{"D:"}, {}},
      {{"D"}, {}},
      {{"D-1:2"}, {}},
      {{"Dx:2", "D 1x : 3"}, {}},
      {{";;D5:1;"}, {5}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.evidence));
    EXPECT_EQ(evidence_sessions(c.evidence), c.sessions);
  }
}

TEST(LocomoDatasetTest, CategoryLabels) {
  // The table covers 1 to 5, their neighbours 0 and 6, and 255, the largest category the reader
  // accepts.
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {0, "unknown"},     {1, "multi-hop"}, {2, "temporal"}, {3, "open-domain"}, {4, "single-hop"},
      {5, "adversarial"}, {6, "unknown"},   {7, "unknown"},  {255, "unknown"},
  };
  for (const auto& [category, label] : cases) {
    // Without the cast the 8-bit value would be printed as a character, and 0 or 7 would be
    // unreadable in the trace.
    SCOPED_TRACE(static_cast<int>(category));
    EXPECT_EQ(category_label(category), label);
  }
}

}  // namespace
}  // namespace kelvarin::evaluation::locomo_dataset
