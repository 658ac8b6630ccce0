// The query console: its command line, which haystack sessions it stores and how, the evidence
// and presence diagnostics of an index run, and whole sessions of the built program on the mini
// LongMemEval file.
#include "evaluation/query_console.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "e2e/program.hpp"
#include "index/model/search_results.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::evaluation::query_console {
namespace {

namespace fs = std::filesystem;
using index::model::EvidenceGroupDiagnostics;
using index::model::QueryDiagnostics;
using index::model::QueryTimings;
using index::model::SearchResult;
using kelvarin::testing::ProgramRun;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;
using Strings = std::vector<std::string>;

// The fixtures macro must expand to a string literal, because the path is joined to it at compile
// time by literal concatenation.
const std::string kMini = KELVARIN_FIXTURES_DIR "/datasets/lme_mini.json";

// ---- command line ---------------------------------------------------------------------------

TEST(QueryReplTest, ParsesTheCommandLine) {
  // The program name comes first, as in a real argv. The result is a variant, either Args to run
  // with or a ParseExit holding a status and text, so the alternative is asserted before std::get,
  // which would throw on the wrong one.
  auto parsed = parse_args({"query_repl", "--longmemeval", "a.json", "--question-id", "q1"});
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  Args args = std::get<Args>(parsed);
  EXPECT_EQ(args.longmemeval, "a.json");
  EXPECT_EQ(args.question_id, "q1");
  // Ten is the default when --top-k is not given, and both switches are off by default.
  EXPECT_EQ(args.top_k, 10u);
  EXPECT_FALSE(args.tovrin);
  EXPECT_FALSE(args.show_native_claims);

  // Options are accepted in any order, with the two switches mixed in among options that take a
  // value.
  parsed = parse_args({"query_repl", "--question-id", "q2", "--tovrin", "--longmemeval", "b",
                       "--show-native-claims", "--top-k", "3"});
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  args = std::get<Args>(parsed);
  EXPECT_TRUE(args.tovrin);
  EXPECT_TRUE(args.show_native_claims);
  EXPECT_EQ(args.top_k, 3u);

  // Usage errors end with status 2: a missing --question-id, a --top-k that is not a number, and
  // -k, which is not a short form of --top-k. Asking for help is no error and ends with 0.
  const struct {
    Strings argv;
    int status;
  } exits[] = {
      {{"query_repl", "--longmemeval", "a.json"}, 2},
      {{"query_repl", "--longmemeval", "a", "--question-id", "q", "--top-k", "x"}, 2},
      {{"query_repl", "--longmemeval", "a", "--question-id", "q", "-k", "3"}, 2},
      {{"query_repl", "--help"}, 0},
  };
  for (const auto& c : exits) {
    const auto result = parse_args(c.argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << c.argv.back();
    EXPECT_EQ(std::get<ParseExit>(result).status, c.status) << c.argv.back();
  }
  // The short form -h must give the help text too. It is copied into a string here because the
  // parse result is a temporary that dies at the end of the statement.
  const std::string help = std::get<ParseExit>(parse_args({"query_repl", "-h"})).out;
  EXPECT_TRUE(
      help.starts_with("Index a haystack once, then interactively query it\n\n"
                       "Usage: query-repl [OPTIONS]"))
      << help;
  EXPECT_NE(help.find("Print native event and temporal claims stored for the answer sessions"),
            std::string::npos);
}

// ---- add requests ---------------------------------------------------------------------------

Turn turn(std::string content, std::string role = "user") {
  // Turn takes the role first and the content second, the reverse of this helper's parameters,
  // which lets the role default to user.
  return Turn{std::move(role), std::move(content)};
}

// Sessions, ids and dates are matched by position, and the three lists differ in length on
// purpose: eight ids, six dates, seven sessions. Of the seven sessions, four become requests: s0,
// the second s1, s3 and s4.
TEST(QueryReplTest, StoresEachUsableSessionOnce) {
  Entry e;
  e.question_id = "q";
  e.question_date = "2023/05/30 (Tue) 23:40";
  // s0 dated; s1 empty (no claim on its id); s1 again stored; s2 all blank (claims its id);
  // s2 again skipped; s3 with an unreadable date; s4 past the dates list; "s5" has no session.
  e.haystack_session_ids = {"s0", "s1", "s1", "s2", "s2", "s3", "s4", "s5"};
  e.haystack_dates = {"2023/05/20 (Sat) 02:21", "x", "2023-05-21", "x", "x", "not a date"};
  // The blank assistant turn in the middle of s0 is dropped, so its third turn becomes messages[1]
  // below.
  e.haystack_sessions = {{turn("hello"), turn("  ", "assistant"), turn("hi there", "assistant")},
                         {},
                         {turn("second")},
                         {turn(" \n"), turn("")},
                         {turn("late")},
                         {turn("undated")},
                         {turn(" padded ")}};

  const std::vector<records::memory_api::AddRequest> requests = add_requests(e);
  ASSERT_EQ(requests.size(), 4u);
  // Only the day of a session date counts: 02:21 on 20 May is stored as midnight UTC of that day,
  // in milliseconds.
  const std::int64_t may20 = 1684540800000;  // 2023-05-20T00:00:00Z
  const std::int64_t day = 86400000;

  // The request id joins the question id and the session id with a dash.
  EXPECT_EQ(requests[0].request_id, "q-s0");
  EXPECT_EQ(requests[0].user_id, "benchmark-user");
  EXPECT_EQ(requests[0].session_id, "s0");
  ASSERT_EQ(requests[0].messages.size(), 2u);
  EXPECT_EQ(requests[0].messages[0].content, "hello");
  EXPECT_EQ(requests[0].messages[1].role, "assistant");
  EXPECT_EQ(requests[0].messages[1].timestamp, may20);
  EXPECT_FALSE(requests[0].messages[1].expires_at_ms);
  EXPECT_FALSE(requests[0].messages[1].supersedes_id);

  EXPECT_EQ(requests[1].session_id, "s1");
  // This date comes from index 2, the position of the second s1, not from the "x" beside the empty
  // first one. It also shows that dates written with dashes are read.
  EXPECT_EQ(requests[1].messages[0].timestamp, may20 + day);

  EXPECT_EQ(requests[2].session_id, "s3");
  // A date that is present but unreadable leaves the timestamp unset. The question's date steps in
  // only when the dates list has no entry at that position, as for s4 below.
  EXPECT_EQ(requests[2].messages[0].timestamp, std::nullopt);

  EXPECT_EQ(requests[3].session_id, "s4");
  EXPECT_EQ(requests[3].messages[0].content, " padded ");          // stored untrimmed
  EXPECT_EQ(requests[3].messages[0].timestamp, may20 + 10 * day);  // the question's date
}

// ---- evidence diagnostics -------------------------------------------------------------------

EvidenceGroupDiagnostics group(std::string key, float final_score) {
  // The fields not set here keep their defaults, which the expected lines print as zeros.
  EvidenceGroupDiagnostics g;
  g.group_key = std::move(key);
  g.final_score = final_score;
  return g;
}

// Prints the diagnostics with a fixed raw result count of 77 and an evidence time of 1.234, which
// appears as 1.23 in the expected texts.
std::string evidence(const QueryDiagnostics& d, const Strings& answers,
                     std::uint64_t service_results = 0) {
  std::string out;
  QueryTimings timings;
  timings.evidence_ms = 1.234;
  print_evidence_diagnostics(out, 77, service_results, timings, d, answers);
  return out;
}

TEST(QueryReplTest, EvidenceGroupsByFinalScoreWithAnswersPastTheCut) {
  QueryDiagnostics d;
  d.lexical_hits = 12;
  d.candidates = 34;
  // Given in reverse score order: g001 ranks first, g040 fortieth.
  for (int i = 40; i >= 1; --i)
    d.evidence_groups.push_back(group(fmt::format("g{:03}", i), 100.0f - static_cast<float>(i)));
  // Group i was pushed at index 40 - i, so g007 sits at 33. The reference is taken after the last
  // push_back, since growing the vector could leave it dangling.
  EvidenceGroupDiagnostics& seventh = d.evidence_groups[40 - 7];
  seventh.base_score = 0.5f;
  seventh.evidence_score = 0.25f;
  seventh.boost = 1.0f;
  // The counts from here on are all different, so two swapped columns would show in the expected
  // line. The final score stays at 93, which is not the sum of the parts: the printer shows it as
  // given.
  seventh.pre_rank = 9;
  seventh.support = 2;
  seventh.term_matches = 3;
  seventh.number_matches = 4;
  seventh.unit_matches = 5;
  seventh.date_matches = 6;
  seventh.predicate_matches = 7;
  seventh.required_relation_docs = 8;
  seventh.penalty = 0.1f;

  // g040 ranks far below the top 15 but is an answer, so it must still be printed, with its true
  // rank. "missing" has no group at all and gets an absence line instead.
  const std::string out = evidence(d, {"g040", "missing"}, 5);
  EXPECT_TRUE(out.starts_with(
      "Retrieval stages: MemoryService results=5 raw index results=77 lexical_hits=12 "
      "candidates=34 evidence_groups=40 evidence_ms=1.23\n"
      "  post-evidence group ranking (top 15 plus answer sessions):\n"
      "    1. g001 base=0.000 evidence=0.000 boost=0.000 final=99.000 pre=0 support=0 terms=0 "
      "num=0 unit=0 date=0 pred=0 required_relation_docs=0 penalty=0.000\n"))
      << out;
  EXPECT_NE(out.find("    7. g007 base=0.500 evidence=0.250 boost=1.000 final=93.000 pre=9 "
                     "support=2 terms=3 num=4 unit=5 date=6 pred=7 required_relation_docs=8 "
                     "penalty=0.100\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("   15. g015 "), std::string::npos);
  EXPECT_EQ(out.find("g016"), std::string::npos);  // rank 16, not an answer
  EXPECT_TRUE(out.ends_with(
      "   40. g040 base=0.000 evidence=0.000 boost=0.000 final=60.000 pre=0 support=0 terms=0 "
      "num=0 unit=0 date=0 pred=0 required_relation_docs=0 penalty=0.000 ANSWER\n"
      "  ANSWER missing: absent from index evidence groups; the evidence stage had no "
      "candidates\n\n"))
      << out;
}

// All scores but one are equal, so ids decide the order: a, b, then z0000 to z0999 at ranks 3 to
// 1002. The group named nan would fall between b and z0000 by id, so its last place, 1003, comes
// from its score alone.
TEST(QueryReplTest, EvidenceRanksWidenAndTiesSortByGroupId) {
  QueryDiagnostics d;
  for (int i = 0; i < 1000; ++i)
    d.evidence_groups.push_back(group(fmt::format("z{:04}", i), 1.0f));
  // NaN compares false with every number, so a plain score comparison would not give the sort a
  // consistent order; the ranking has to place it explicitly.
  d.evidence_groups.push_back(group("nan", std::numeric_limits<float>::quiet_NaN()));
  d.evidence_groups.push_back(group("b", 1.0f));
  d.evidence_groups.push_back(group("a", 1.0f));
  // Both ids are passed as answers because groups past rank 15 are printed only then.
  const std::string out = evidence(d, {"z0999", "nan"});
  EXPECT_NE(out.find("\n    1. a "), std::string::npos) << out;
  EXPECT_NE(out.find("\n    2. b "), std::string::npos);
  EXPECT_NE(out.find("\n    3. z0000 "), std::string::npos);
  // Ranks are right-aligned in three columns after the indent. A four-digit rank widens the line
  // rather than being cut.
  EXPECT_NE(out.find("\n  1002. z0999 "), std::string::npos);
  EXPECT_NE(out.find("\n  1003. nan base=0.000 evidence=0.000 boost=0.000 final=nan "),
            std::string::npos);
}

TEST(QueryReplTest, EvidenceOfAnEmptyRun) {
  EXPECT_EQ(evidence(QueryDiagnostics{}, {"s1", "s2"}),
            "Retrieval stages: MemoryService results=0 raw index results=77 lexical_hits=0 "
            "candidates=0 evidence_groups=0 evidence_ms=1.23\n"
            "  post-evidence group ranking (top 15 plus answer sessions):\n"
            "  ANSWER s1: absent from index evidence groups; the evidence stage had no "
            "candidates\n"
            "  ANSWER s2: absent from index evidence groups; the evidence stage had no "
            "candidates\n\n");
  // With no groups and no answers, the heading is followed directly by the closing blank line.
  std::string out;
  print_evidence_diagnostics(out, 0, 0, QueryTimings{}, QueryDiagnostics{}, {});
  EXPECT_EQ(out,
            "Retrieval stages: MemoryService results=0 raw index results=0 lexical_hits=0 "
            "candidates=0 evidence_groups=0 evidence_ms=0.00\n"
            "  post-evidence group ranking (top 15 plus answer sessions):\n\n");
}

SearchResult result(std::string doc_id, std::optional<std::string> group_id, float score) {
  SearchResult r;
  r.doc_id = std::move(doc_id);
  r.group_id = std::move(group_id);
  r.score = score;
  return r;
}

// Sessions are looked up by group id, not by document id. The first result has doc_id s1 but no
// group, so s1 is reported at rank 3, its first result by group, and the later one at rank 4 is
// ignored.
TEST(QueryReplTest, AnswerPresence) {
  const std::vector<SearchResult> results = {
      result("s1", std::nullopt, 9.0f), result("doc-a", "s2", 2.5f), result("doc-b", "s1", 1.25f),
      result("doc-c", "s1", 1.0f)};
  std::string out;
  print_answer_index_presence(out, results, Strings{"s1", "s2", "s3"}, "deep index");
  EXPECT_EQ(out,
            "  deep index gold-session presence:\n"
            "    s1: candidate rank=3 score=1.250 doc_id=doc-b\n"
            "    s2: candidate rank=2 score=2.500 doc_id=doc-a\n"
            "    s3: absent from deep index results\n\n");
  out.clear();
  print_answer_index_presence(out, {}, Strings{"s1"}, "service-depth index");
  EXPECT_EQ(out,
            "  service-depth index gold-session presence:\n"
            "    s1: absent from service-depth index results\n\n");
  out.clear();
  print_answer_index_presence(out, results, {}, "deep index");
  EXPECT_EQ(out, "  deep index gold-session presence:\n\n");
}

// ---- the built program ----------------------------------------------------------------------

// A run of the program with `input` on standard input, HOME and the configuration folder in a
// temporary folder.
ProgramRun run_console(const Strings& args, const std::string& input) {
  // The temporary folder lives until this function returns, so it outlasts the run that reads its
  // input from there.
  TempDir home("repl-home");
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv config_env("XDG_CONFIG_HOME", (home.path() / "config").string());
  const fs::path input_path = home.path() / "input";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program opens it.
  std::ofstream(input_path, std::ios::binary) << input;
  return kelvarin::testing::run_program(KELVARIN_PROGRAMS_DIR "/query_repl", args, nullptr, {},
                                        std::nullopt, input_path.c_str());
}

// The transcript with its timings masked, which differ from run to run.
std::string mask_timings(const std::string& text) {
  // Turns evidence_ms=1.23 into evidence_ms=<ms>, and (4.5ms) top sessions into (<ms>) top
  // sessions. The patterns are static so that they are compiled once.
  static const std::regex evidence_ms("evidence_ms=[0-9.]+");
  static const std::regex search_ms(R"(\([0-9.]+ms\) top sessions)");
  return std::regex_replace(std::regex_replace(text, evidence_ms, "evidence_ms=<ms>"), search_ms,
                            "(<ms>) top sessions");
}

TEST(QueryReplTest, GoldenTranscript) {
  // The input covers a query, a date change, a !ref without a date, which is taken as an ordinary
  // query, an empty line, and !quit with spaces around it. The line after !quit must not be
  // consumed.
  const ProgramRun run = run_console(
      {"--longmemeval", kMini, "--question-id", "q1", "--show-native-claims"},
      "where did I go?\n!ref 2023/05/30\n!ref\n\nhow long is my daily commute to work?\n"
      "  !quit  \nnever read\n");
  // Asserted before the golden file is touched, so a failed run cannot overwrite it.
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string golden_path = KELVARIN_FIXTURES_DIR "/datasets/query_repl_q1.golden";
  const std::string masked = mask_timings(run.out);
  // Setting the variable to anything, even an empty value, rewrites the golden file. The
  // comparison below then reads back what was just written and passes, which leaves the fixed
  // parts further down as the real check of that run.
  if (std::getenv("KELVARIN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden_path, std::ios::binary) << masked;
  }
  EXPECT_EQ(masked, kelvarin::testing::read_whole_file(golden_path));
  // The parts the golden file must hold whatever the ranking.
  for (const char* part :
       {"Indexing 3 haystack sessions for 'q1'...\n",
        "Indexed. Answer sessions: [\"answer_8a1f2c01_1\"]\n",
        "Tovrin diagnostics: disabled (pass --tovrin to inspect query tags)\n",
        "Native structured claims stored on answer sessions:\n  answer_8a1f2c01_1 timestamp=",
        "Commands: !ref <date>  !quit\n\nquery> Query processing:\n  input: where did I go?\n",
        "  reference date: Some(\"2023/05/30 (Tue) 23:40\")\n", "  MemoryService hit ranking:\n",
        " ANSWER\n", "  <-- ANSWER\n", "Index stage at MemoryService top_k=10\n",
        "query> reference_date = Some(\"2023/05/30\")\nquery> Query processing:\n  input: "
        "!ref\n"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(run.out.ends_with("query> ")) << run.out;
  // Queries are echoed after "input:", so this text would show up if reading went on past !quit.
  EXPECT_EQ(run.out.find("never read"), std::string::npos);
}

TEST(QueryReplTest, EndsAtTheEndOfInputAndFailsOnAReadError) {
  // Empty input is a normal end: the prompt is printed once and the status is 0.
  ProgramRun run = run_console({"--longmemeval", kMini, "--question-id", "q1"}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("Commands: !ref <date>  !quit\n\nquery> ")) << run.out;

  TempDir dir("repl-stdin");
  // A directory serves as standard input: on POSIX systems it can be opened for reading, but
  // reading from it fails. That must be told apart from the end of input and give status 1.
  run = kelvarin::testing::run_program(KELVARIN_PROGRAMS_DIR "/query_repl",
                                       {"--longmemeval", kMini, "--question-id", "q1"}, nullptr, {},
                                       std::nullopt, dir.path().c_str());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("failed to read standard input"), std::string::npos) << run.err;

  run = run_console({"--longmemeval", kMini, "--question-id", "nope"}, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("question_id nope not found"), std::string::npos) << run.err;
  // The question is looked up before anything is printed, so standard output stays empty.
  EXPECT_EQ(run.out, "");

  run = run_console({"--longmemeval", "/nonexistent/lme.json", "--question-id", "q1"}, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("failed to read /nonexistent/lme.json"), std::string::npos) << run.err;

  run = run_console({"--question-id", "q1"}, "");
  // Command line errors reach the shell as status 2, while failures during the run give 1.
  EXPECT_EQ(run.status, 2);

  // Nothing to store: the service refuses the empty batch.
  TempDir data("repl-data");
  const fs::path blank = data.path() / "blank.json";
  // One session has only a blank turn and the other has none, so no request is made. The entry
  // also has no dates list and its turn no role, yet it loads.
  std::ofstream(blank, std::ios::binary)
      << R"([{"question_id":"b","question":"q?","question_date":"2023/05/30",)"
         R"("haystack_session_ids":["s1","s2"],"haystack_sessions":[[{"content":"  "}],[]]}])";
  run = run_console({"--longmemeval", blank.string(), "--question-id", "b"}, "");
  EXPECT_EQ(run.status, 1);
  // The count is that of the sessions in the file, not of those worth storing, and it is printed
  // before the batch is refused.
  EXPECT_EQ(run.out, "Indexing 2 haystack sessions for 'b'...\n");
  EXPECT_NE(run.err.find("requests must not be empty"), std::string::npos) << run.err;
}

TEST(QueryReplTest, JudgeDiagnosticsWithTheFakeJudge) {
  TempDir dir("repl-judge");
  // Both variables must stay set until run_console has returned, since the program starts the
  // judge during that run. run_console itself replaces only HOME and the configuration folder.
  ScopedEnv bin("QUISET_BIN", KELVARIN_FAKE_JUDGE);
  const fs::path replies_path = dir.path() / "replies";
  ScopedEnv replies("FAKE_JUDGE_REPLIES", replies_path.string());
  // One evidence signal for the first answer-session text, one location tag for the query.
  std::ofstream(replies_path, std::ios::binary)
      << "evidence:0\treply {\"text_results\":[{\"id\":\"evidence:0\",\"evidence_signals\":[{"
         "\"schema_version\":1,\"kind\":\"relation\",\"predicate\":\"participated_in\","
         "\"subject\":\"user\",\"object\":\"commute\",\"evidence_text\":\"daily\\ncommute\","
         "\"start_byte\":0,\"end_byte\":13,\"polarity\":\"positive\",\"confidence\":0.5}]}]}\n"
         "q:0\treply {\"text_results\":[{\"id\":\"q:0\",\"location\":[\"train\"]}]}\n";
  const ProgramRun run =
      run_console({"--longmemeval", kMini, "--question-id", "q1", "--tovrin"}, "commute\n");
  ASSERT_EQ(run.status, 0) << run.err;
  // The signal is printed with its newline escaped again, and the two fields the reply leaves out,
  // status and event_time, appear as None.
  for (const char* part : {"Tovrin diagnostics: enabled\n"
                           "Tovrin semantic tags stored on answer sessions:\n"
                           "  answer_8a1f2c01_1: [",
                           "Structured evidence stored in existing top_claims:\n"
                           "  answer_8a1f2c01_1: [",
                           "Tovrin evidence extractor output on indexed answer records:\n"
                           "  answer_8a1f2c01_1: [GroundedEvidenceSignal { schema_version: 1, "
                           "kind: \"relation\", predicate: \"participated_in\", subject: "
                           "\"user\", object: \"commute\", status: None, event_time: None, "
                           "evidence_text: \"daily\\ncommute\", start_byte: 0, end_byte: 13, "
                           "polarity: \"positive\", confidence: 0.5 }]\nCommands:",
                           "Tovrin query tags:\n  original text: commute\n"
                           "    location tags: [\"train\"]\n    activity sibling tags: []\n"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n---\n" << run.out;
  }
  EXPECT_EQ(run.out.find("Tovrin diagnostics: disabled"), std::string::npos);
}

}  // namespace
}  // namespace kelvarin::evaluation::query_console
