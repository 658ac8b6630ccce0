// The LongMemEval question file as each of its five readers takes it: which faults each one
// tolerates, the messages of the others, the loading messages, and the session date rewrite.
#include "evaluation/longmemeval_dataset.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::evaluation::longmemeval_dataset {
namespace {

using kelvarin::testing::ProgramRun;
using kelvarin::testing::read_whole_file;
using kelvarin::testing::run_program;
using kelvarin::testing::TempDir;

// The values double as indices: they pick a name in kProfileNames and a column in
// ToleranceCase::expected, so a new profile needs the same place in all three, and a case in
// load().
enum Profile : std::size_t { kScoped, kIndexstore, kCorpusScale, kRefreshScaling, kQueryRepl };
// The size also bounds the loops that go through the profiles, so a profile left out here would be
// left out of those tests too.
constexpr std::array<std::string_view, 5> kProfileNames = {"scoped", "indexstore", "corpus_scale",
                                                           "refresh_scaling", "query_repl"};

// KELVARIN_FIXTURES_DIR has to come from the build as a string.
std::string fixture_path() {
  return std::string(KELVARIN_FIXTURES_DIR) + "/datasets/lme_mini.json";
}

// Replaces whatever the path held, since an output stream opened this way truncates. The stream
// closes on return, which flushes the text, so a loader called right afterwards sees the whole
// file.
void write_file(const std::string& path, std::string_view text) {
  // Binary mode writes the bytes as given; the cases depend on exact content such as "\r\n" after
  // the array or a lone \xe9.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// What a profile's loader made of a file.
struct Loaded {
  // Stays 0 when the load fails, so 0 alone does not tell an empty dataset from a fault: look at
  // error first.
  std::size_t entries = 0;
  std::optional<Error> error;
  std::string printed;  // on standard error
};

// The loaders return lists of different entry types, such as query_repl::Entry and
// refresh_scaling::LmEntry. The template reduces each of them to the two things the tests compare,
// a count or an error.
template <typename Entries>
void take(Result<Entries> result, Loaded& loaded) {
  // The size is read only on success. On failure the error is moved out, which is fine because the
  // result was taken by value and ends here.
  if (result.ok()) {
    loaded.entries = result->size();
  } else {
    loaded.error = std::move(result).error();
  }
}

// Runs one profile's loader with standard error captured. GoogleTest allows one such capture at a
// time, so a way out of this function that skipped GetCapturedStderr() would break the next call.
Loaded load(Profile profile, const std::string& path) {
  Loaded loaded;
  ::testing::internal::CaptureStderr();
  // There is no default label, so a compiler that checks switches over enums can point out a
  // profile without a case. At run time such a value would give zero entries and no error, which
  // looks like an empty dataset.
  switch (profile) {
    case kScoped:
      take(scoped::load(path), loaded);
      break;
    case kIndexstore:
      take(indexstore::load(path), loaded);
      break;
    case kCorpusScale:
      take(corpus_scale::load(path), loaded);
      break;
    case kRefreshScaling:
      take(refresh_scaling::load(path), loaded);
      break;
    case kQueryRepl:
      take(query_repl::load(path), loaded);
      break;
  }
  // Fetched after success and failure alike, so the tests can also check what a failing loader
  // printed.
  loaded.printed = ::testing::internal::GetCapturedStderr();
  return loaded;
}

// "N entries", or the reader's own message: the last of the chain, under the program's context.
std::string outcome(Profile profile, const std::string& path) {
  const Loaded loaded = load(profile, path);
  // For "{}" under kScoped the chain is "failed to parse raw LongMemEval JSON", then "invalid
  // type: map, ..."; this returns the second. The contexts differ between profiles and are
  // compared in a test of their own.
  if (loaded.error) return loaded.error->chain().back();
  // The plural is fixed, so a single entry reads "1 entries" and the expected texts must be
  // spelled that way.
  return std::to_string(loaded.entries) + " entries";
}

// One entry every profile takes, on one line, so that columns in messages are easy to follow.
constexpr std::string_view kFull =
    R"({"question_id":"q1","question_type":"multi-session","question":"Where do I live?",)"
    R"("question_date":"2023/05/30","answer_session_ids":["s1"],"haystack_session_ids":["s1"],)"
    R"("haystack_dates":["2023/05/20"],)"
    R"("haystack_sessions":[[{"role":"user","content":"Seattle"}]]})";

// Valid JSON with an empty innermost array: depth 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) {
  // The levels add to those around the value. In `[{"answer":` the array and the object already
  // make two, so 127 more reach 129. That prefix is 11 bytes long, so the reported column 137 is
  // the 126th bracket, which opens level 128. With 125 brackets the total is 127 and the file
  // loads.
  return std::string(depth, '[') + std::string(depth, ']');
}

struct ToleranceCase {
  std::string name;
  // The whole file, so a case brings its own outer brackets or leaves them out on purpose. Cases
  // that add keys to kFull cut its last byte, the closing brace, append the keys and close the
  // object again.
  std::string text;
  // Per profile, in the order of Profile: "N entries" or the reader's message.
  std::array<std::string, 5> expected;
};

// Many differences between the columns come from which keys a profile reads. corpus_scale and
// refresh_scaling take a numeric question_id because they do not read it, and refresh_scaling also
// passes over a null evidence list and a repeated question. Syntax, nesting depth and trailing
// text are judged for the whole file, so there all five agree.
TEST(LongMemEvalDatasetTest, EachProfileTakesWhatItsProgramTolerates) {
  // Also the outcome for records in the array form under refresh_scaling. Such records are read by
  // position, and its first two fields are the haystack lists, so `["s1"]` and the nested turns
  // fit. The other four want a string first and stop at column 2.
  const std::string one = "1 entries";
  // kFull is 261 bytes long, so this text has 263. The case that appends " x" has its space at
  // column 264 and the x at 265, the column in its message.
  const std::string entries = std::string("[") + std::string(kFull) + "]";
  // Columns count from 1 and name the last byte taken. A missing field is reported at the closing
  // brace of its object (129 in the second case), a wrong value at its end (a null evidence list
  // at 101) and a repeated key at its closing quote (27). Column 0 means that the top-level object
  // was refused before a byte was taken. Editing a case's text ahead of its fault shifts the
  // number.
  const std::vector<ToleranceCase> cases = {
      {"a full entry", entries, {one, one, one, one, one}},
      {"missing question_type",
       R"([{"question_id":"q1","question":"Where do I live?","question_date":"2023/05/30",)"
       R"("haystack_session_ids":[],"haystack_sessions":[]}])",
       {"missing field `question_type` at line 1 column 129",
        "missing field `question_type` at line 1 column 129", one, one, one}},
      {"an empty turn object",
       R"([{"question_id":"q1","question_type":"t","question":"Q","question_date":"d",)"
       R"("haystack_session_ids":["s1"],"haystack_sessions":[[{}]]}])",
       {"missing field `role` at line 1 column 130", "missing field `role` at line 1 column 130",
        "missing field `role` at line 1 column 130", "missing field `role` at line 1 column 130",
        one}},
      {"a null session list",
       R"([{"question_id":"q1","question_type":"t","question":"Q","question_date":"d",)"
       R"("haystack_session_ids":["s1"],"haystack_sessions":null}])",
       {"invalid type: null, expected a sequence at line 1 column 130",
        "invalid type: null, expected a sequence at line 1 column 130",
        "invalid type: null, expected a sequence at line 1 column 130",
        "invalid type: null, expected a sequence at line 1 column 130",
        "invalid type: null, expected a sequence at line 1 column 130"}},
      {"a null evidence list, read by all but refresh_scaling",
       R"([{"question_id":"q1","question_type":"t","question":"Q","question_date":"d",)"
       R"("answer_session_ids":null,"haystack_session_ids":[],"haystack_sessions":[]}])",
       {"invalid type: null, expected a sequence at line 1 column 101",
        "invalid type: null, expected a sequence at line 1 column 101",
        "invalid type: null, expected a sequence at line 1 column 101", one,
        "invalid type: null, expected a sequence at line 1 column 101"}},
      {"a numeric question_id",
       R"([{"question_id":7,"question_type":"t","question":"Q","question_date":"d",)"
       R"("haystack_session_ids":[],"haystack_sessions":[]}])",
       {"invalid type: integer `7`, expected a string at line 1 column 17",
        "invalid type: integer `7`, expected a string at line 1 column 17", one, one,
        "invalid type: integer `7`, expected a string at line 1 column 17"}},
      {"a list element that is no string",
       R"([{"question_id":"q1","question_type":"t","question":"Q","question_date":"d",)"
       R"("haystack_session_ids":["s1",5],"haystack_sessions":[]}])",
       {"invalid type: integer `5`, expected a string at line 1 column 106",
        "invalid type: integer `5`, expected a string at line 1 column 106",
        "invalid type: integer `5`, expected a string at line 1 column 106",
        "invalid type: integer `5`, expected a string at line 1 column 106",
        "invalid type: integer `5`, expected a string at line 1 column 106"}},
      {"text after the array",
       entries + " x",
       {"trailing characters at line 1 column 265", "trailing characters at line 1 column 265",
        "trailing characters at line 1 column 265", "trailing characters at line 1 column 265",
        "trailing characters at line 1 column 265"}},
      {"white space after the array", entries + " \n\t\r\n", {one, one, one, one, one}},
      {"nesting 129 levels deep in a key nobody reads",
       R"([{"answer":)" + nested_arrays(127) + R"(,"question_id":"q1"}])",
       {"recursion limit exceeded at line 1 column 137",
        "recursion limit exceeded at line 1 column 137",
        "recursion limit exceeded at line 1 column 137",
        "recursion limit exceeded at line 1 column 137",
        "recursion limit exceeded at line 1 column 137"}},
      {"nesting 127 levels deep in a key nobody reads",
       std::string("[") + std::string(kFull.substr(0, kFull.size() - 1)) + R"(,"answer":)" +
           nested_arrays(125) + "}]",
       {one, one, one, one, one}},
      {"a repeated key that is read",
       R"([{"question":"Q","question":"Q again","question_id":"q1","question_type":"t",)"
       R"("question_date":"d"}])",
       {"duplicate field `question` at line 1 column 27",
        "duplicate field `question` at line 1 column 27",
        "duplicate field `question` at line 1 column 27", one,
        "duplicate field `question` at line 1 column 27"}},
      {"a repeated key that is not read",
       R"([{"answer":"a","answer":2,"question_id":"q1","question_type":"t","question":"Q",)"
       R"("question_date":"d","haystack_session_ids":[],"haystack_sessions":[]}])",
       {one, one, one, one, one}},
      {"answers and has_answer of every JSON type",
       "[" + std::string(kFull.substr(0, kFull.size() - 1)) + R"(,"answer":"Seattle"},)" +
           std::string(kFull.substr(0, kFull.size() - 1)) + R"(,"answer":3},)" +
           std::string(kFull.substr(0, kFull.size() - 1)) + R"(,"answer":null},)" +
           std::string(kFull.substr(0, kFull.size() - 1)) + R"(,"answer":{"x":[1.5,true]}},)" +
           R"({"question_id":"q1","question_type":"t","question":"Q","question_date":"d",)"
           R"("haystack_session_ids":["s"],"haystack_sessions":[[{"role":"user","content":"c",)"
           R"("has_answer":true},{"role":"user","content":"c","has_answer":"no"}]]}])",
       {"5 entries", "5 entries", "5 entries", "5 entries", "5 entries"}},
      {"an empty array", "[]", {"0 entries", "0 entries", "0 entries", "0 entries", "0 entries"}},
      {"an entry with only the two haystack keys",
       R"([{"haystack_session_ids":["s1"],"haystack_sessions":[[{"role":"user","content":"c"}]]}])",
       {"missing field `question_id` at line 1 column 86",
        "missing field `question_id` at line 1 column 86",
        "missing field `question` at line 1 column 86", one,
        "missing field `question_id` at line 1 column 86"}},
      {"an entry without evidence",
       R"([{"question_id":"q1","question_type":"t","question":"Q","question_date":"d",)"
       R"("haystack_session_ids":["s1"],"haystack_sessions":[]}])",
       {one, one, one, one, one}},
      {"a top level that is no array",
       std::string(kFull),
       {"invalid type: map, expected a sequence at line 1 column 0",
        "invalid type: map, expected a sequence at line 1 column 0",
        "invalid type: map, expected a sequence at line 1 column 0",
        "invalid type: map, expected a sequence at line 1 column 0",
        "invalid type: map, expected a sequence at line 1 column 0"}},
      {"an entry that is no object",
       R"(["q1"])",
       {"invalid type: string \"q1\", expected struct LongMemEvalEntry at line 1 column 5",
        "invalid type: string \"q1\", expected struct LongMemEvalEntry at line 1 column 5",
        "invalid type: string \"q1\", expected struct Entry at line 1 column 5",
        "invalid type: string \"q1\", expected struct LmEntry at line 1 column 5",
        "invalid type: string \"q1\", expected struct Entry at line 1 column 5"}},
      {"a turn that is no object",
       R"([{"question_id":"q1","question_type":"t","question":"Q","question_date":"d",)"
       R"("haystack_session_ids":["s1"],"haystack_sessions":[["hello"]]}])",
       {"invalid type: string \"hello\", expected struct LongMemEvalTurn at line 1 column 135",
        "invalid type: string \"hello\", expected struct LongMemEvalTurn at line 1 column 135",
        "invalid type: string \"hello\", expected struct Turn at line 1 column 135",
        "invalid type: string \"hello\", expected struct LmTurn at line 1 column 135",
        "invalid type: string \"hello\", expected struct Turn at line 1 column 135"}},
      {"records in the array form",
       R"([[["s1"],[[["user","hello"]]]]])",
       {"invalid type: sequence, expected a string at line 1 column 2",
        "invalid type: sequence, expected a string at line 1 column 2",
        "invalid type: sequence, expected a string at line 1 column 2", one,
        "invalid type: sequence, expected a string at line 1 column 2"}},
  };

  // One path serves every case, because each write replaces the text before it.
  TempDir dir("lme");
  const std::string path = dir / "dataset.json";
  for (const ToleranceCase& c : cases) {
    write_file(path, c.text);
    for (std::size_t p = 0; p < kProfileNames.size(); ++p) {
      // An expectation that does not stop the test, so one wrong profile does not hide the results
      // of the others.
      EXPECT_EQ(outcome(static_cast<Profile>(p), path), c.expected[p])
          << c.name << ", profile " << kProfileNames[p];
    }
  }
}

// The table above compares only counts and messages. This test looks at the values that query_repl
// and corpus_scale put in place of absent keys.
TEST(LongMemEvalDatasetTest, MissingListsAreEmptyAndMissingTurnKeysTakeTheConsoleDefaults) {
  TempDir dir("lme");
  const std::string path = dir / "dataset.json";
  // One session with three turns: no keys, content only, role only. Each default is thus seen
  // alone and both together.
  write_file(path, R"([{"question_id":"q1","question_type":"t","question":"Q","question_date":"d",)"
                   R"("haystack_session_ids":["s1"],"haystack_sessions":[[{},{"content":"c"},)"
                   R"({"role":"assistant"}]]}])");

  auto repl = query_repl::load(path);
  ASSERT_TRUE(repl.ok()) << repl.error().to_string();
  ASSERT_EQ(repl->size(), 1u);
  const query_repl::Entry& entry = repl->front();
  // An absent list becomes an empty one, while the same key with a null value is refused, as the
  // table above shows.
  EXPECT_TRUE(entry.answer_session_ids.empty());
  EXPECT_TRUE(entry.haystack_dates.empty());
  ASSERT_EQ(entry.haystack_sessions.size(), 1u);
  const std::vector<query_repl::Turn>& turns = entry.haystack_sessions[0];
  // The sizes are asserted before the elements are used, because indexing past the end would be
  // undefined.
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].role, "user");
  EXPECT_EQ(turns[0].content, "");
  EXPECT_EQ(turns[1].role, "user");
  EXPECT_EQ(turns[1].content, "c");
  EXPECT_EQ(turns[2].role, "assistant");
  EXPECT_EQ(turns[2].content, "");

  // corpus_scale asks for the question but not for question_id, question_type or question_date.
  // The second entry names a session without holding one, so the loader does not compare the
  // lengths of the two lists.
  write_file(path, R"([{"question":"Q"},{"question":"R","haystack_session_ids":["s1"]}])");
  auto corpus = corpus_scale::load(path);
  ASSERT_TRUE(corpus.ok()) << corpus.error().to_string();
  ASSERT_EQ(corpus->size(), 2u);
  EXPECT_TRUE((*corpus)[0].answer_session_ids.empty());
  EXPECT_TRUE((*corpus)[0].haystack_session_ids.empty());
  EXPECT_TRUE((*corpus)[0].haystack_sessions.empty());
  EXPECT_EQ((*corpus)[1].haystack_session_ids, std::vector<std::string>{"s1"});
}

// Compares the whole chain of messages, where outcome() keeps only the last, and also what was
// printed.
TEST(LongMemEvalDatasetTest, EachProgramWordsItsLoadingFaults) {
  TempDir dir("lme");
  const std::string missing = dir / "none.json";
  const std::string folder = dir.path().string();
  const std::string bad_utf8 = dir / "latin1.json";
  const std::string not_array = dir / "object.json";
  // The name holds a real line break and the file is not created. The expected message shows a
  // backslash and an n in its place.
  const std::string odd_name = dir / "two\nlines.json";
  // In UTF-8 the byte \xe9 must be followed by two continuation bytes, but a quote follows here.
  // The fault is worded as a reading error, not as a JSON error with a line and column.
  write_file(bad_utf8, "[{\"question\":\"caf\xe9\"}]");
  write_file(not_array, "{}");
  const std::string no_file = "No such file or directory";
  const std::string a_folder = "Is a directory";
  const std::string not_utf8 = "stream did not contain valid UTF-8";
  const std::string map = "invalid type: map, expected a sequence at line 1 column 0";

  // The chain runs from the outermost context to the reader's own message.
  struct Row {
    std::string name;
    Profile profile;
    std::string path;
    std::vector<std::string> chain;
  };
  // The profiles add context at different points. corpus_scale and refresh_scaling give a reading
  // fault bare but put a context before a JSON fault; query_repl does the reverse. scoped and
  // indexstore do both, with different words for the JSON fault.
  const std::vector<Row> rows = {
      {"missing file", kScoped, missing, {"failed to read " + missing, no_file}},
      {"missing file", kIndexstore, missing, {"failed to read " + missing, no_file}},
      {"missing file", kCorpusScale, missing, {no_file}},
      {"missing file", kRefreshScaling, missing, {no_file}},
      {"missing file", kQueryRepl, missing, {"failed to read " + missing, no_file}},
      // A name is shown with its control characters escaped, so it cannot forge a line.
      {"missing file with a line break in its name",
       kQueryRepl,
       odd_name,
       {"failed to read " + (dir / "two\\nlines.json"), no_file}},
      {"a folder", kIndexstore, folder, {"failed to read " + folder, a_folder}},
      {"a folder", kRefreshScaling, folder, {a_folder}},
      {"not UTF-8", kScoped, bad_utf8, {"failed to read " + bad_utf8, not_utf8}},
      {"not UTF-8", kIndexstore, bad_utf8, {"failed to read " + bad_utf8, not_utf8}},
      {"not UTF-8", kCorpusScale, bad_utf8, {not_utf8}},
      {"not UTF-8", kRefreshScaling, bad_utf8, {not_utf8}},
      {"not UTF-8", kQueryRepl, bad_utf8, {"failed to read " + bad_utf8, not_utf8}},
      {"no array", kScoped, not_array, {"failed to parse raw LongMemEval JSON", map}},
      {"no array", kIndexstore, not_array, {"failed to parse LongMemEval JSON", map}},
      {"no array", kCorpusScale, not_array, {"failed to parse LongMemEval JSON", map}},
      {"no array", kRefreshScaling, not_array, {"failed to parse LongMemEval JSON", map}},
      {"no array", kQueryRepl, not_array, {map}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + ", profile " + std::string(kProfileNames[row.profile]));
    const Loaded loaded = load(row.profile, row.path);
    // Must hold before the error is dereferenced below. A failure here ends the test, so the rows
    // after it are not run.
    ASSERT_TRUE(loaded.error.has_value());
    EXPECT_EQ(loaded.error->chain(), row.chain);
    // Only the scoped benchmark says that it is loading, before it reads.
    EXPECT_EQ(loaded.printed, row.profile == kScoped ? "loading raw LongMemEval data...\n" : "");
  }
}

// The hand-written sample in the public format loads under every profile, its quirks kept as
// they are: lists of unequal lengths, a repeated session id, dates in any form, blank turns, an
// evidence id outside the haystack and the abstention entries.
TEST(LongMemEvalDatasetTest, TheSampleFileLoadsUnderEveryProfile) {
  // The profiles require different keys, so each sample entry has to satisfy the strictest of
  // them; one entry short of a key would fail the whole file.
  for (std::size_t p = 0; p < kProfileNames.size(); ++p) {
    const Loaded loaded = load(static_cast<Profile>(p), fixture_path());
    EXPECT_FALSE(loaded.error.has_value())
        << kProfileNames[p] << ": " << (loaded.error ? loaded.error->to_string() : "");
    EXPECT_EQ(loaded.entries, 8u) << kProfileNames[p];
  }

  // The detailed checks go through indexstore, whose entries carry the id, type and dates together
  // with the sessions.
  auto indexstore_entries = indexstore::load(fixture_path());
  ASSERT_TRUE(indexstore_entries.ok());
  const std::vector<LongMemEvalEntry>& entries = *indexstore_entries;
  ASSERT_EQ(entries.size(), 8u);
  std::vector<std::string> ids;
  std::vector<std::string> types;
  for (const LongMemEvalEntry& entry : entries) {
    ids.push_back(entry.question_id);
    types.push_back(entry.question_type);
  }
  // The order of the file is kept. The "_abs" mark is in the id of the seventh entry but in the
  // type of the eighth, and both come through unaltered.
  EXPECT_EQ(ids, (std::vector<std::string>{"q1", "q2", "q3", "q4", "q5", "q6", "q7_abs", "q8"}));
  EXPECT_EQ(types, (std::vector<std::string>{"single-session-user", "single-session-assistant",
                                             "single-session-preference", "multi-session",
                                             "knowledge-update", "temporal-reasoning",
                                             "single-session-user", "multi-session_abs"}));

  const LongMemEvalEntry& q1 = entries[0];
  EXPECT_EQ(q1.question, "How long is my daily commute to work?");
  // Loading leaves dates as written, with weekday and time; normalize_slash_date() is a separate
  // step.
  EXPECT_EQ(q1.question_date, "2023/05/30 (Tue) 23:40");
  EXPECT_EQ(q1.haystack_dates[0], "2023/05/20 (Sat) 02:21");
  EXPECT_EQ(q1.answer_session_ids, std::vector<std::string>{"answer_8a1f2c01_1"});
  ASSERT_EQ(q1.haystack_sessions.size(), 3u);
  ASSERT_EQ(q1.haystack_sessions[1].size(), 4u);
  EXPECT_EQ(q1.haystack_sessions[1][1].role, "assistant");

  const LongMemEvalEntry& q2 = entries[1];
  EXPECT_EQ(q2.haystack_session_ids.size(), 3u);
  // Three ids but two dates: nothing is padded or dropped, so a reader of these lists cannot
  // assume that an index valid in one is valid in another.
  EXPECT_EQ(q2.haystack_dates.size(), 2u);
  EXPECT_EQ(q2.haystack_sessions[1][2].content, "");

  const LongMemEvalEntry& q3 = entries[2];
  // The repeated id stays in both places, so ids do not identify a position in the haystack.
  EXPECT_EQ(q3.haystack_session_ids[0], q3.haystack_session_ids[2]);

  const LongMemEvalEntry& q4 = entries[3];
  // The fourth id has no session to go with it, and the entry still loads.
  EXPECT_EQ(q4.haystack_session_ids.size(), 4u);
  EXPECT_EQ(q4.haystack_sessions.size(), 3u);

  EXPECT_EQ(entries[4].haystack_dates[1], "sometime last spring");
  EXPECT_EQ(entries[5].answer_session_ids.back(), "answer_0f6d2b88_3");

  auto refresh_entries = refresh_scaling::load(fixture_path());
  ASSERT_TRUE(refresh_entries.ok());
  std::vector<std::string> sessions;
  for (const refresh_scaling::LmEntry& entry : *refresh_entries) {
    sessions.insert(sessions.end(), entry.haystack_session_ids.begin(),
                    entry.haystack_session_ids.end());
  }
  // std::unique removes only neighbouring duplicates, so the ids are sorted first.
  std::sort(sessions.begin(), sessions.end());
  sessions.erase(std::unique(sessions.begin(), sessions.end()), sessions.end());
  EXPECT_EQ(sessions.size(), 13u);  // the haystacks share their sessions

  auto repl_entries = query_repl::load(fixture_path());
  ASSERT_TRUE(repl_entries.ok());
  // Index 6 is the seventh entry, the one with the mark in its id.
  EXPECT_EQ((*repl_entries)[6].question_id, "q7_abs");
  EXPECT_EQ((*repl_entries)[6].haystack_sessions[0][0].role, "user");

  auto corpus_entries = corpus_scale::load(fixture_path());
  ASSERT_TRUE(corpus_entries.ok());
  EXPECT_EQ((*corpus_entries)[3].question, "How many musical instruments do I currently own?");
  EXPECT_EQ((*corpus_entries)[3].answer_session_ids.size(), 2u);
}

// The scaling benchmarks' synthetic files come from bench/make_lme_synthetic.py: what it writes
// must load, with the counts asked for and every answer session in its haystack.
TEST(LongMemEvalDatasetTest, TheSyntheticFileLoadsWithTheCountsAskedFor) {
  TempDir dir("lme");
  const std::string script = std::string(KELVARIN_TESTS_DIR) + "/../bench/make_lme_synthetic.py";
  // Twelve haystacks of six sessions make 72 places filled from 50 distinct sessions, so at least
  // 22 places repeat a session used elsewhere.
  const std::vector<std::string> counts = {"--questions", "12", "--sessions-per-haystack", "6",
                                           "--turns",     "4",  "--distinct-sessions",     "50"};
  // The two argument lists differ only in the output path, so the files can be compared byte for
  // byte.
  std::vector<std::string> first = {script, "5", dir / "first.json"};
  std::vector<std::string> second = {script, "5", dir / "second.json"};
  first.insert(first.end(), counts.begin(), counts.end());
  second.insert(second.end(), counts.begin(), counts.end());
  const ProgramRun run = run_program("/usr/bin/python3", first);
  // Needs a Python 3 at /usr/bin/python3. The script's standard error is shown if it fails.
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run_program("/usr/bin/python3", second).status, 0);
  // The same arguments must give the same bytes, so that a generated dataset can be made again.
  EXPECT_EQ(read_whole_file(dir / "first.json"), read_whole_file(dir / "second.json"));

  auto loaded = indexstore::load(dir / "first.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 12u);
  std::set<std::string> sessions;
  std::set<std::string> types;
  for (const LongMemEvalEntry& entry : *loaded) {
    SCOPED_TRACE(entry.question_id);
    types.insert(entry.question_type);
    ASSERT_EQ(entry.haystack_session_ids.size(), 6u);
    ASSERT_EQ(entry.haystack_dates.size(), 6u);
    ASSERT_EQ(entry.haystack_sessions.size(), 6u);
    sessions.insert(entry.haystack_session_ids.begin(), entry.haystack_session_ids.end());
    ASSERT_FALSE(entry.answer_session_ids.empty());
    for (const std::string& id : entry.answer_session_ids) {
      // An evidence id outside the haystack could not be found by any search over that haystack.
      EXPECT_NE(std::find(entry.haystack_session_ids.begin(), entry.haystack_session_ids.end(), id),
                entry.haystack_session_ids.end());
    }
    for (const std::vector<LongMemEvalTurn>& session : entry.haystack_sessions) {
      EXPECT_EQ(session.size(), 4u);
    }
    // A rewritten date is ten bytes long. One with a weekday or time that the rewrite did not
    // recognise would come back whole and longer.
    EXPECT_EQ(normalize_slash_date(entry.question_date).size(), 10u) << entry.question_date;
  }
  // All 50 sessions must turn up across the haystacks; a smaller number would mean that part of
  // the pool was left unused.
  EXPECT_EQ(sessions.size(), 50u);
  EXPECT_EQ(types, (std::set<std::string>{"knowledge-update", "multi-session",
                                          "single-session-assistant", "single-session-preference",
                                          "single-session-user", "temporal-reasoning"}));
}

// The rewrite looks at the first ten bytes. With slashes at offsets 4 and 7 and only ASCII among
// the ten, it returns them with dashes and drops the rest; otherwise the text comes back
// unchanged.
TEST(LongMemEvalDatasetTest, SlashDatesBecomeYearMonthDay) {
  struct Case {
    std::string_view date;
    std::string_view expected;
  };
  // "2023/5/20 (Sat)" has its second slash at offset 6, so it stays. "2023/05/2" is nine bytes,
  // too few. In "2023/05/2\xc3\xa9" the tenth byte is the first half of a character, and a cut
  // there would leave broken UTF-8. Some literals are split in two because a hex escape takes
  // every hex digit after it: "\xa1b" would be read as one escape.
  const std::vector<Case> cases = {
      {"2023/05/20 (Sat) 02:21", "2023-05-20"},
      {"2023/05/20", "2023-05-20"},
      {"2023/05/20/11", "2023-05-20"},
      {"2023/05/20 (s\xc3\xa1"
       "b) 02:21",
       "2023-05-20"},                // non-ASCII after the date
      {"abcd/ef/gh", "abcd-ef-gh"},  // the two slashes decide, not digits
      {"2023-05-20", "2023-05-20"},
      {"2023-06-04 (Sun)", "2023-06-04 (Sun)"},
      {"2023/5/20 (Sat)", "2023/5/20 (Sat)"},
      {"05/20/2023", "05/20/2023"},
      {"2023/05-20 x", "2023/05-20 x"},
      {"2023-05/20 x", "2023-05/20 x"},
      {"2023/05/2", "2023/05/2"},  // too short
      {"", ""},
      {"sometime last spring", "sometime last spring"},
      {"\xc3\xa9"
       "23/05/20 (Sat)",
       "\xc3\xa9"
       "23/05/20 (Sat)"},                          // non-ASCII among ten bytes
      {"2023/05/2\xc3\xa9", "2023/05/2\xc3\xa9"},  // a cut inside a character
      {"2023/05/\xff\xfe", "2023/05/\xff\xfe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_slash_date(c.date), c.expected) << c.date;
  }
}

}  // namespace
}  // namespace kelvarin::evaluation::longmemeval_dataset
