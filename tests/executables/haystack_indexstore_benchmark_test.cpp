// The index-store LongMemEval benchmark: its command line, which questions it asks, the turn
// documents, the hit-to-session rule, the scores, the aggregates and the report, through the
// library and through the built program on the hand-written mini dataset.
#include "evaluation/haystack_indexstore_benchmark.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "e2e/program.hpp"
#include "executables/command_line_cases.hpp"
#include "index/model/search_results.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::evaluation::haystack_indexstore_benchmark {
namespace {

namespace fs = std::filesystem;
using index::model::SearchResult;
using kelvarin::testing::ProgramRun;
using kelvarin::testing::read_whole_file;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;
using pipeline::config::Tier1NerProvider;
using Strings = std::vector<std::string>;

// Follows the benchmark in stages: options are parsed, questions selected, sessions cut into turn
// documents, ranked hits folded back into sessions, scores averaged and the report written as
// JSON. The library tests call each stage directly with small hand-made values, while the program
// tests start the built executable and judge it by exit status, output, error text and report
// file. The program tests draw on the mini dataset at this path, and both groups share the text of
// the empty report. Query times differ between runs, so whole reports from two runs are compared
// with their timings masked.
const std::string kMini = KELVARIN_FIXTURES_DIR "/datasets/lme_mini.json";

// Starts the built executable as a process of its own, so an environment change has to be made
// before this call. A test that passes a working directory can give a relative output path and
// find the file there.
ProgramRun run_benchmark(const Strings& args, const fs::path& cwd = {}) {
  return kelvarin::testing::run_program(KELVARIN_PROGRAMS_DIR "/haystack_indexstore_benchmark",
                                        args, nullptr, cwd);
}

// The stream is a temporary, closed at the end of the statement, so the file is complete before a
// program reads or executes it. Binary mode keeps the bytes as given, which the column numbers in
// the parse errors depend on.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The report with the values of its timing keys replaced, which differ from run to run.
std::string mask_timings(const std::string& report) {
  // The first group keeps the key, colon and space; the value runs to the next comma or line end.
  // So "query_ms": 12.5, becomes "query_ms": "<ms>", with the comma left in place. This relies on
  // the report having one key per line. The opening quote in the pattern keeps the shorter key
  // from matching inside "average_query_ms".
  static const std::regex timing(R"re(("(query_ms|average_query_ms)": )[^,\n]+)re");
  return std::regex_replace(report, timing, "$1\"<ms>\"");
}

// Gives an entry with its identity and question but no sessions, dates or answers, which a test
// adds as it needs them.
LongMemEvalEntry entry(std::string id, std::string type) {
  LongMemEvalEntry e;
  e.question_id = std::move(id);
  e.question_type = std::move(type);
  // Reads the id back from the entry, because the parameter has already been moved from.
  e.question = "question of " + e.question_id;
  e.question_date = "2023/05/30 (Tue) 23:40";
  return e;
}

// Without a group id the session has to be worked out from the doc id. A hit's rank is its place
// in the vector that a test builds.
SearchResult hit(std::string doc_id, std::optional<std::string> group_id = std::nullopt) {
  SearchResult h;
  h.doc_id = std::move(doc_id);
  h.group_id = std::move(group_id);
  return h;
}

// ---- command line ---------------------------------------------------------------------------

TEST(HaystackIndexstoreBenchmarkTest, ParsesTheCommandLine) {
  // The expected values of one command line. The dataset path has no field because each row passes
  // "d.json".
  struct Case {
    Strings args;
    std::vector<std::uint64_t> ks;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> question_type;
    std::optional<std::string> out;
    Tier1NerProvider provider;
  };
  // A given "--k" replaces the default list instead of adding to it: "--k=50" yields {50}, not {1,
  // 3, 5, 10, 50}. Options are accepted in both the "--name value" and "--name=value" forms and in
  // any order, and a leading plus is allowed in numbers, so "+3" is 3.
  const std::vector<Case> cases = {
      {{"--longmemeval", "d.json"},
       {1, 3, 5, 10},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       Tier1NerProvider::Spacy},
      // Each "--k" adds one value; the run cleans the list.
      {{"--longmemeval", "d.json", "--k", "20", "--k", "5", "--k", "5", "--k", "0"},
       {20, 5, 5, 0},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       Tier1NerProvider::Spacy},
      {{"--k=50", "--longmemeval=d.json", "--ner-provider", "heuristic", "--limit", "+3",
        "--question-type", "knowledge-update", "--out", "r.json"},
       {50},
       3,
       "knowledge-update",
       "r.json",
       Tier1NerProvider::Heuristic},
      {{"--longmemeval", "d.json", "--ner-provider", "spacy", "--limit", "0", "--question-type",
        ""},
       {1, 3, 5, 10},
       0,
       "",
       std::nullopt,
       Tier1NerProvider::Spacy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Args args = testing::parsed_args(parse_args, "haystack_indexstore_benchmark", c.args);
    EXPECT_EQ(args.longmemeval, "d.json");
    EXPECT_EQ(args.ks, c.ks);
    // Compared as optionals, so a limit of 0 stays distinct from no limit at all. The selection
    // depends on this: 0 keeps no question, while an absent limit keeps them all.
    EXPECT_EQ(args.limit, c.limit);
    EXPECT_EQ(args.question_type, c.question_type);
    EXPECT_EQ(args.out, c.out);
    EXPECT_EQ(args.ner_provider, c.provider);
  }
}

TEST(HaystackIndexstoreBenchmarkTest, UsageErrorsAndHelp) {
  // Ends each usage error below. The help row does not carry it, since asking for help is no
  // error.
  const std::string hint = "\nRun with --help for more information.\n";
  // Usage errors exit with 2. The provider name is matched with its case, and the too large limit
  // is 2^64, one more than a 64-bit unsigned number can hold. In the last row help wins over the
  // unknown option before it, so the status is 0.
  const std::vector<testing::ExitCase> cases = {
      {{"--longmemeval", "d.json", "--ner-provider", "Heuristic"},
       2,
       "--ner-provider: invalid value 'Heuristic'; possible values: heuristic, spacy" + hint},
      {{"--longmemeval", "d.json", "--bogus"},
       2,
       "The following argument was not expected: --bogus" + hint},
      {{"--k", "1"}, 2, "--longmemeval is required" + hint},
      {{"--longmemeval", "d.json", "--k", "-1"},
       2,
       "--k: '-1' is not a decimal number (digits 0-9, optionally after '+')" + hint},
      {{"--longmemeval", "d.json", "--limit", "ten"},
       2,
       "--limit: 'ten' is not a decimal number (digits 0-9, optionally after '+')" + hint},
      {{"--longmemeval", "d.json", "--limit", "18446744073709551616"},
       2,
       "--limit: '18446744073709551616' is too large (the largest value is "
       "18446744073709551615)" +
           hint},
      {{"--bogus", "--help"}, 0, ""},
  };
  testing::expect_exits(parse_args, "haystack_indexstore_benchmark", cases);
}

TEST(HaystackIndexstoreBenchmarkTest, HelpText) {
  // The parser hands back a ParseExit instead of ending the process, so the help text can be
  // compared here. The assertion below guards std::get, which throws when the variant holds the
  // other type.
  std::variant<Args, ParseExit> parsed = parse_args({"haystack_indexstore_benchmark", "--help"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
  // Compared to the byte, column padding included, so a new option or a changed default has to be
  // entered here too. The usage line spells the name with hyphens although the argument above has
  // underscores, so it is not a plain echo of that argument.
  EXPECT_EQ(std::get<ParseExit>(parsed).out,
            "Run LongMemEval-S through Kelvarin's normal IndexStore query path\n"
            "\n"
            "Usage: haystack-indexstore-benchmark [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -h,--help                          Print help\n"
            "  --longmemeval LONGMEMEVAL REQUIRED Path to the cleaned LongMemEval-S dataset\n"
            "  --k KS                             Top-K values to evaluate. Repeat the flag to add "
            "multiple K values [default: 1 3 5 10]\n"
            "  --limit LIMIT                      Limit the number of queries to evaluate\n"
            "  --question-type QUESTION_TYPE      Only evaluate one question type, for example "
            "`knowledge-update`\n"
            "  --out OUT                          Optional output path for JSON results\n"
            "  --ner-provider NER_PROVIDER        Tier1 NER backend. `heuristic` reproduces the "
            "published docs/benchmark.md numbers; `spacy` is the current default [default: "
            "spacy] [possible values: heuristic, spacy]\n");
}

// ---- selection ------------------------------------------------------------------------------

TEST(HaystackIndexstoreBenchmarkTest, SelectsTheQuestions) {
  // In file order: abstention questions by id and by type among the others.
  const std::vector<LongMemEvalEntry> entries = {
      entry("q1", "knowledge-update"),
      entry("q2_abs", "knowledge-update"),  // marked by its id, as the public file does
      entry("q3", "temporal-reasoning_abs"),
      entry("q4", "multi-session"),
      entry("q5", "knowledge-update"),
      entry("q6_ABS", "knowledge-update"),  // the suffix is matched exactly
      entry("q7", "Knowledge-update"),
      entry("q8", "knowledge-update"),
      entry("abs_q9", "single-session-user_abs"),
      entry("q10", "knowledge-update_abs"),
  };
  // A limit and a type as the command line would give them, with the ids expected in file order.
  struct Case {
    std::string name;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> question_type;
    Strings ids;
  };
  // The limit is applied after the other filters. With limit 3 and no type, q2_abs and q3 are
  // passed over and q1, q4, q5 remain; cutting the file to its first three entries would leave q1
  // alone. With the type "knowledge-update" the third place goes to q6_ABS, and q8 is cut off.
  // Entry abs_q9 is dropped for the suffix of its type, not for the start of its id.
  const std::vector<Case> cases = {
      {"everything", std::nullopt, std::nullopt, {"q1", "q4", "q5", "q6_ABS", "q7", "q8"}},
      {"limit counts kept questions", 3, std::nullopt, {"q1", "q4", "q5"}},
      {"limit after the type", 3, "knowledge-update", {"q1", "q5", "q6_ABS"}},
      {"type matched exactly", std::nullopt, "Knowledge-update", {"q7"}},
      {"an abstention type is never run", std::nullopt, "temporal-reasoning_abs", {}},
      {"a type nobody has", std::nullopt, "knowledge", {}},
      {"limit zero", 0, std::nullopt, {}},
      {"limit beyond the file", 100, "multi-session", {"q4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Strings ids;
    for (const LongMemEvalEntry& e : select_entries(entries, c.limit, c.question_type))
      ids.push_back(e.question_id);
    // Compares the whole list, so a wrong order or a surplus question fails as well as a missing
    // one.
    EXPECT_EQ(ids, c.ids);
  }
}

// ---- documents ------------------------------------------------------------------------------

TEST(HaystackIndexstoreBenchmarkTest, TurnDocuments) {
  LongMemEvalEntry e = entry("q1", "multi-session");
  e.question_date = "2023/06/10 (Sat) 16:20";
  // Three ids and four sessions: the fourth session has no id and is not indexed. Two dates: the
  // third session takes the question's.
  e.haystack_session_ids = {"s1", "s2", "s1"};
  // The second date belongs to the session without turns, so it shows up in no document.
  e.haystack_dates = {"2023/05/20 (Sat) 02:21", "2023-05-22 18:05"};
  // Sessions are matched with ids and dates by position. The first gives two documents, the empty
  // second none, the third one and the fourth none for lack of an id, which makes the three
  // expected below.
  e.haystack_sessions = {
      {{"user", "héllo"}, {"assistant", ""}},
      {},
      {{"user", "again"}},
      {{"user", "unindexed"}},
  };
  const std::vector<records::source::SourceDocument> docs = question_documents(e);
  // Stops the test on a wrong count, because the lines below index into the vector.
  ASSERT_EQ(docs.size(), 3u);
  const records::source::SourceDocument& first = docs[0];
  // The doc id is the session id, "::turn" and the turn's position counted from 0 within its
  // session. The evaluation_group_id function cuts at that marker to get the session back, so the
  // two have to change together.
  EXPECT_EQ(first.doc_id, "s1::turn0");
  EXPECT_EQ(first.source, "longmemeval/session/s1/turn/0");
  // The role is part of the indexed text.
  EXPECT_EQ(first.content, "user: héllo");
  EXPECT_EQ(first.concept_, "longmemeval-turn");
  EXPECT_EQ(first.headings, Strings{"session:s1"});
  EXPECT_TRUE(first.links.empty());
  EXPECT_TRUE(first.key_phrases.empty());
  EXPECT_EQ(first.key_phrase_extraction_hash, "");
  // Carries the session along with the document, so that a hit can be credited to its session
  // without taking the doc id apart.
  EXPECT_EQ(first.group_id, "s1");
  // The slashes become hyphens, and the weekday and time are dropped.
  EXPECT_EQ(first.timestamp, "2023-05-20");
  EXPECT_EQ(first.author_agent, std::nullopt);
  // The é takes two bytes in UTF-8, so the five letters count as 6.
  EXPECT_EQ(first.doc_length, 6u);  // bytes of the turn's text, without the role
  EXPECT_TRUE(first.filters.empty());
  // A blank turn is a document too.
  EXPECT_EQ(docs[1].doc_id, "s1::turn1");
  // The role, the colon and the space after it remain when there is no text to follow.
  EXPECT_EQ(docs[1].content, "assistant: ");
  EXPECT_EQ(docs[1].doc_length, 0u);
  // The repeated id gives the same doc id again; the store keeps the later document.
  EXPECT_EQ(docs[2].doc_id, "s1::turn0");
  // The turn number starts again at 0 for each session in the list, even when its id has been seen
  // before, which is why this id equals that of the first document.
  EXPECT_EQ(docs[2].content, "user: again");
  // The fallback date passes through the same rewriting as a session's own date.
  EXPECT_EQ(docs[2].timestamp, "2023-06-10");
}

// Session dates in the year/month/day slash form become year-month-day; anything else is used as
// it stands.
TEST(HaystackIndexstoreBenchmarkTest, SessionDates) {
  // The slash form needs four, two and two digits, so "2024/1/5" stays as it is. Rewriting keeps
  // just the date, whereas a text in another form keeps its time as well. In the row with é the
  // year part is four bytes long, which puts both slashes at the expected byte positions, yet it
  // must not be taken for a date.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2023/05/20 (Sat) 02:21", "2023-05-20"},
      {"2024/01/05", "2024-01-05"},
      {"2024-01-05 10:00", "2024-01-05 10:00"},
      {"Jan 5", "Jan 5"},
      {"sometime last spring", "sometime last spring"},
      {"2024/1/5 (Fri)", "2024/1/5 (Fri)"},
      {"2é3/05/20 (Sat)", "2é3/05/20 (Sat)"},  // slashes in place, but not ASCII
      {"", ""},
  };
  for (const auto& [date, timestamp] : cases) {
    SCOPED_TRACE(date);
    LongMemEvalEntry e = entry("q1", "temporal-reasoning");
    e.haystack_session_ids = {"s1", "s2"};
    // One date for two sessions: the first session tests its own date and the second falls back to
    // the question's.
    e.haystack_dates = {date};
    e.haystack_sessions = {{{"user", "a"}}, {{"user", "b"}}};
    const std::vector<records::source::SourceDocument> docs = question_documents(e);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].timestamp, timestamp);
    // Without a date of its own a session has the question's, rewritten the same way.
    e.question_date = date;
    // The documents are built anew because the earlier ones were made with the previous question
    // date.
    EXPECT_EQ(question_documents(e)[1].timestamp, timestamp);
  }
}

// ---- scores ---------------------------------------------------------------------------------

TEST(HaystackIndexstoreBenchmarkTest, EvaluationGroupId) {
  struct Case {
    SearchResult hit;
    std::string session;
  };
  // A group id, when present, wins over the doc id. Otherwise the session is what stands before
  // the first "::turn", so "a::turn1::turn2" gives "a", and a doc id without that marker is taken
  // whole.
  const std::vector<Case> cases = {
      {hit("s1::turn3", "group"), "group"},
      {hit("s1::turn3", ""), ""},
      {hit("answer_8a1f2c01_1::turn12"), "answer_8a1f2c01_1"},
      {hit("a::turn1::turn2"), "a"},
      {hit("session-without-turn"), "session-without-turn"},
      {hit("::turn0"), ""},
      {hit(""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hit.doc_id);
    EXPECT_EQ(evaluation_group_id(c.hit), c.session);
  }
}

TEST(HaystackIndexstoreBenchmarkTest, ScoresTheRankedSessions) {
  LongMemEvalEntry e = entry("q1", "multi-session");
  // The repeated "a" is kept in the candidate list, which mirrors the haystack ids; the relevant
  // and retrieved lists drop repeats.
  e.haystack_session_ids = {"a", "b", "c", "d", "a", "e"};
  e.haystack_sessions = {{}, {}, {}, {}};  // "e" has no session: it stays a candidate and relevant
  // "x" is not in the haystack and never counts; "b" is named twice.
  e.answer_session_ids = {"b", "x", "e", "b"};
  // The order is the ranking. By session the hits read c, b, c, d, b, a, where the last one has no
  // group id and gets "a" from its doc id.
  const std::vector<SearchResult> hits = {hit("c::turn0", "c"), hit("b::turn1", "b"),
                                          hit("c::turn1", "c"), hit("d::turn0", "d"),
                                          hit("b::turn0", "b"), hit("a::turn4")};
  // The last k is larger than the number of retrieved sessions, so it takes in the whole ranking.
  const std::vector<std::uint64_t> ks = {1, 2, 20};
  // The query time is measured by the caller and passed in, which lets the test expect an exact
  // value.
  const QueryMetrics q = score_question(e, hits, ks, 12.5);
  EXPECT_EQ(q.id, "q1");
  EXPECT_EQ(q.query, "question of q1");
  EXPECT_EQ(q.question_type, "multi-session");
  EXPECT_EQ(q.question_date, "2023/05/30 (Tue) 23:40");
  EXPECT_EQ(q.candidate_session_ids, e.haystack_session_ids);
  // From b, x, e, b the unknown "x" and the second "b" fall away. Two relevant sessions are left,
  // and that is what recall divides by.
  EXPECT_EQ(q.relevant_session_ids, (Strings{"b", "e"}));
  // Two turns of one session count once, at the rank of the better.
  EXPECT_EQ(q.retrieved_session_ids, (Strings{"c", "b", "d", "a"}));
  // The first place holds c, which is not relevant. The first two hold b, one of the two relevant
  // sessions, hence 0.5. A larger k adds nothing, since "e" is not among the hits.
  EXPECT_EQ(q.recall_at_k, (std::map<std::uint64_t, double>{{1, 0.0}, {2, 0.5}, {20, 0.5}}));
  // Becomes 1 as soon as one relevant session is within the first k, however many others are
  // missing.
  EXPECT_EQ(q.recall_any_at_k, (std::map<std::uint64_t, double>{{1, 0.0}, {2, 1.0}, {20, 1.0}}));
  // The first relevant session stands at rank 2, and 1 / 2 is 0.5.
  EXPECT_DOUBLE_EQ(q.mrr, 0.5);
  // One hit at position 2 of two relevant sessions: (1 / log2 3) / (1 + 1 / log2 3).
  EXPECT_NEAR(q.ndcg_at_10, 0.386853, 1e-6);
  EXPECT_EQ(q.query_ms, 12.5);

  // No relevant session, or no hits: every score 0.
  e.answer_session_ids = {"x"};
  // With no relevant session, recall and ndcg would have a zero divisor. The result has to be 0
  // and not NaN, which would spread into the means.
  const QueryMetrics unanswerable = score_question(e, hits, ks, 1.0);
  EXPECT_TRUE(unanswerable.relevant_session_ids.empty());
  EXPECT_EQ(unanswerable.recall_at_k.at(20), 0.0);
  EXPECT_EQ(unanswerable.recall_any_at_k.at(20), 0.0);
  EXPECT_EQ(unanswerable.mrr, 0.0);
  EXPECT_EQ(unanswerable.ndcg_at_10, 0.0);
  e.answer_session_ids = {"a"};
  // Here a relevant session does exist but nothing was retrieved, so the zeros come from the other
  // side of the division.
  const QueryMetrics nothing_found = score_question(e, {}, ks, 2.0);
  EXPECT_TRUE(nothing_found.retrieved_session_ids.empty());
  EXPECT_EQ(nothing_found.recall_at_k.at(1), 0.0);
  EXPECT_EQ(nothing_found.mrr, 0.0);
  EXPECT_EQ(nothing_found.query_ms, 2.0);
}

// ---- aggregates and report ------------------------------------------------------------------

QueryMetrics record(std::string id, std::string type, double score, double query_ms) {
  // Fills in a finished record without score_question, so the averaging is tested on chosen
  // numbers. The question text and the session lists stay empty, as the aggregates under test do
  // not need them.
  QueryMetrics q;
  q.id = std::move(id);
  q.question_type = std::move(type);
  q.recall_at_k = {{1, score}, {5, score}};
  // The value at 5 is fixed at 1.0 whatever the score, so its mean cannot be mistaken for that of
  // plain recall.
  q.recall_any_at_k = {{1, score}, {5, 1.0}};
  q.mrr = score;
  q.ndcg_at_10 = score / 2;
  q.query_ms = query_ms;
  return q;
}

TEST(HaystackIndexstoreBenchmarkTest, Aggregates) {
  const std::vector<std::uint64_t> ks = {1, 5};
  // The scores 1, 0.5, 0 and 0.25 add up to 1.75 and the times to 10, the sums behind the means
  // below.
  std::vector<QueryMetrics> records = {
      record("q1", "multi-session", 1.0, 3.0), record("q2", "knowledge-update", 0.5, 1.0),
      record("q3", "multi-session", 0.0, 2.0), record("q4", "Upper", 0.25, 4.0)};
  // A record without a k is left out of that k's means only.
  records[3].recall_at_k.erase(5);

  const AggregateMetrics all = aggregate_metrics(records, ks);
  EXPECT_EQ(all.query_count, 4u);
  EXPECT_DOUBLE_EQ(all.recall_at_k.at(1), 1.75 / 4);
  // The fourth record has no value at 5, so 1 + 0.5 + 0 is divided by 3 and not by the query count
  // of 4.
  EXPECT_DOUBLE_EQ(all.recall_at_k.at(5), 1.5 / 3);
  // The erased value belonged to recall_at_k alone; here all four records still count.
  EXPECT_DOUBLE_EQ(all.recall_any_at_k.at(5), 1.0);
  EXPECT_DOUBLE_EQ(all.mrr, 1.75 / 4);
  // The records hold half of each score, so the sum is 0.875, and 0.875 / 4 equals 1.75 / 8.
  EXPECT_DOUBLE_EQ(all.ndcg_at_10, 1.75 / 8);
  EXPECT_DOUBLE_EQ(all.average_query_ms, 2.5);

  // Works on the same records as the overall means, split by their type label.
  const std::map<std::string, TypeMetrics> by_type = aggregate_by_question_type(records, ks);
  Strings types;
  for (const auto& [type, metrics] : by_type)
    types.push_back(type);
  // Byte order: an upper-case label first.
  EXPECT_EQ(types, (Strings{"Upper", "knowledge-update", "multi-session"}));
  // Made of q1 and q3: recall is (1 + 0) / 2 and time is (3 + 2) / 2. That time equals the overall
  // mean by coincidence of the chosen numbers.
  const TypeMetrics& multi = by_type.at("multi-session");
  EXPECT_EQ(multi.query_count, 2u);
  EXPECT_DOUBLE_EQ(multi.recall_at_k.at(1), 0.5);
  EXPECT_DOUBLE_EQ(multi.average_query_ms, 2.5);
  // Its only record lacks k 5: no value to average, 0.
  EXPECT_EQ(by_type.at("Upper").recall_at_k.at(5), 0.0);

  // No records: zeros, and still every k.
  const AggregateMetrics none = aggregate_metrics({}, ks);
  EXPECT_EQ(none.query_count, 0u);
  // The keys come from the requested list and not from the records, so the report keeps its shape
  // when nothing was run.
  EXPECT_EQ(none.recall_at_k, (std::map<std::uint64_t, double>{{1, 0.0}, {5, 0.0}}));
  EXPECT_EQ(none.recall_any_at_k, (std::map<std::uint64_t, double>{{1, 0.0}, {5, 0.0}}));
  EXPECT_EQ(none.mrr, 0.0);
  EXPECT_EQ(none.average_query_ms, 0.0);
  // Types, unlike the k values, come from the records, so without records there is no group.
  EXPECT_TRUE(aggregate_by_question_type({}, ks).empty());
}

// The exact report of a run without questions, for the default k list and the heuristic provider.
// The k keys are in numeric order: sorted as text, "10" would come before "3". There is no newline
// at the end; the program adds one when it prints the report.
const std::string kEmptyReport = R"json({
  "ner_provider": "Heuristic",
  "query_path": "IndexStore::query_prepared",
  "aggregate": {
    "query_count": 0,
    "recall_at_k": {
      "1": 0.0,
      "3": 0.0,
      "5": 0.0,
      "10": 0.0
    },
    "recall_any_at_k": {
      "1": 0.0,
      "3": 0.0,
      "5": 0.0,
      "10": 0.0
    },
    "mrr": 0.0,
    "ndcg_at_10": 0.0,
    "average_query_ms": 0.0
  },
  "by_question_type": {},
  "per_query": []
})json";

TEST(HaystackIndexstoreBenchmarkTest, Report) {
  const std::vector<std::uint64_t> ks = {1, 3, 5, 10};
  EXPECT_EQ(report_json(build_report({}, ks, Tier1NerProvider::Heuristic)), kEmptyReport);

  // The quote in the id checks that JSON escaping reaches both the id and the question text made
  // from it.
  LongMemEvalEntry e = entry("q\"1", "multi-session");
  e.haystack_session_ids = {"s1", "s2"};
  e.answer_session_ids = {"s2"};
  // The same list goes to the scoring and to the report. If they differed, the report would
  // average a k for which the records hold no value.
  const std::vector<std::uint64_t> k5 = {5};
  // The hit has no group id, so "s2" is cut from its doc id. It is the one relevant session and
  // stands first, which makes every score 1.0.
  const QueryMetrics q = score_question(e, std::vector<SearchResult>{hit("s2::turn0")}, k5, 0.5);
  const BenchmarkReport report = build_report({q}, k5, Tier1NerProvider::Spacy);
  // Comparing the text and not parsed values makes key order, indentation and the ".0" of whole
  // reals part of what is checked.
  EXPECT_EQ(report_json(report), R"json({
  "ner_provider": "Spacy",
  "query_path": "IndexStore::query_prepared",
  "aggregate": {
    "query_count": 1,
    "recall_at_k": {
      "5": 1.0
    },
    "recall_any_at_k": {
      "5": 1.0
    },
    "mrr": 1.0,
    "ndcg_at_10": 1.0,
    "average_query_ms": 0.5
  },
  "by_question_type": {
    "multi-session": {
      "query_count": 1,
      "recall_at_k": {
        "5": 1.0
      },
      "recall_any_at_k": {
        "5": 1.0
      },
      "mrr": 1.0,
      "ndcg_at_10": 1.0,
      "average_query_ms": 0.5
    }
  },
  "per_query": [
    {
      "id": "q\"1",
      "query": "question of q\"1",
      "question_type": "multi-session",
      "question_date": "2023/05/30 (Tue) 23:40",
      "candidate_session_ids": [
        "s1",
        "s2"
      ],
      "relevant_session_ids": [
        "s2"
      ],
      "retrieved_session_ids": [
        "s2"
      ],
      "recall_at_k": {
        "5": 1.0
      },
      "recall_any_at_k": {
        "5": 1.0
      },
      "mrr": 1.0,
      "ndcg_at_10": 1.0,
      "query_ms": 0.5
    }
  ]
})json");
}

// ---- the built program ----------------------------------------------------------------------

// The progress lines of a run, each checked for its form; returns the question ids in order.
Strings progress_ids(const std::string& err, size_t expected_count) {
  // The groups are the position, the total, the question id and the type. Ids and types must be
  // free of spaces to match, and the time must have exactly two decimals.
  static const std::regex line(
      R"re(\[(\d+)/(\d+)\] (\S+) type=(\S+) query=\d+\.\d\dms retrieved_sessions=\d+)re");
  std::istringstream lines(err);
  std::string text;
  Strings ids;
  // The first line announces the number of questions and is taken off before the loop, since it
  // does not have the form of a progress line.
  EXPECT_TRUE(std::getline(lines, text));
  EXPECT_EQ(text, "running " + std::to_string(expected_count) +
                      " LongMemEval-S questions through IndexStore::query_prepared...");
  while (std::getline(lines, text)) {
    std::smatch m;
    // A line of another form fails the test but does not end the scan, so the remaining ids are
    // still gathered for the caller.
    if (!std::regex_match(text, m, line)) {
      ADD_FAILURE() << "not a progress line: " << text;
      continue;
    }
    // The position counts from 1 and has to be one more than the ids gathered so far. A skipped or
    // repeated line therefore shows up here.
    EXPECT_EQ(m[1].str(), std::to_string(ids.size() + 1));
    EXPECT_EQ(m[2].str(), std::to_string(expected_count));
    ids.push_back(m[3].str());
  }
  // How many lines there were is not compared with the expected count here; callers check the
  // returned ids or their number.
  return ids;
}

TEST(HaystackIndexstoreProgramTest, MiniDataset) {
  // Asking for the heuristic provider makes the result independent of a spaCy installation.
  const ProgramRun run = run_benchmark({"--longmemeval", kMini, "--ner-provider", "heuristic"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Strings ids = {"q1", "q2", "q3", "q4", "q5", "q6"};
  // Both abstention questions, "q7_abs" and the one typed "multi-session_abs", are left out.
  EXPECT_EQ(progress_ids(run.err, 6), ids);
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');

  // The ordered variant keeps the keys as they were written. The plain json type would sort them,
  // and the order checks below would then prove nothing.
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(run.out);
  Strings keys;
  for (const auto& [key, value] : report.items())
    keys.push_back(key);
  EXPECT_EQ(keys,
            (Strings{"ner_provider", "query_path", "aggregate", "by_question_type", "per_query"}));
  EXPECT_EQ(report.at("ner_provider"), "Heuristic");
  EXPECT_EQ(report.at("query_path"), "IndexStore::query_prepared");
  EXPECT_EQ(report.at("aggregate").at("query_count"), 6);
  Strings types;
  for (const auto& [type, metrics] : report.at("by_question_type").items()) {
    types.push_back(type);
    // The six questions kept are of six different types, so each group holds one.
    EXPECT_EQ(metrics.at("query_count"), 1) << type;
  }
  EXPECT_EQ(types,
            (Strings{"knowledge-update", "multi-session", "single-session-assistant",
                     "single-session-preference", "single-session-user", "temporal-reasoning"}));
  // Has to hold before the loop, where at(i) would throw on a shorter list.
  ASSERT_EQ(report.at("per_query").size(), 6u);
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto& q = report.at("per_query").at(i);
    // The report lists the questions in file order, the same order in which they were run.
    EXPECT_EQ(q.at("id"), ids[i]);
    Strings ks;
    for (const auto& [k, value] : q.at("recall_at_k").items())
      ks.push_back(k);
    EXPECT_EQ(ks, (Strings{"1", "3", "5", "10"})) << ids[i];
    // Holds when the time is written with a fraction or an exponent; a bare 12 would be parsed as
    // an integer and fail.
    EXPECT_TRUE(q.at("query_ms").is_number_float());
    // The largest k in the default list is 10.
    EXPECT_LE(q.at("retrieved_session_ids").size(), 10u);
  }
  // The dates stay as the file writes them; repeats and unindexed ids stay candidates; an answer
  // id missing from the haystack is not relevant.
  const auto& q4 = report.at("per_query").at(3);
  // The slash form is rewritten for the documents' timestamps but not in the report.
  EXPECT_EQ(q4.at("question_date"), "2023/06/10 (Sat) 16:20");
  // The braces make a JSON array, because the items are plain strings and not pairs of key and
  // value. Order and repeats therefore count in the comparison.
  EXPECT_EQ(q4.at("candidate_session_ids"),
            nlohmann::json({"answer_71b4e0d9_1", "ultrachat_310245", "answer_71b4e0d9_2",
                            "ultrachat_889012"}));
  EXPECT_EQ(report.at("per_query").at(2).at("candidate_session_ids").size(), 4u);
  EXPECT_EQ(report.at("per_query").at(5).at("relevant_session_ids"),
            nlohmann::json({"answer_0f6d2b88_1", "answer_0f6d2b88_2"}));
  EXPECT_EQ(report.at("per_query").at(4).at("relevant_session_ids"),
            nlohmann::json({"answer_e42c9f70_1", "answer_e42c9f70_2"}));
}

TEST(HaystackIndexstoreProgramTest, CleanedKList) {
  // Of 20, 5, 5, 0 the zero and the repeat are dropped and the rest is sorted, leaving 5 and 20.
  // The parser keeps the raw list, so this is seen only in a run.
  const ProgramRun run = run_benchmark({"--longmemeval", kMini, "--ner-provider", "heuristic",
                                        "--k", "20", "--k", "5", "--k", "5", "--k", "0"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(run.out);
  // Returns the keys in the order they were written. That order must be numeric, as text sorting
  // would put "20" before "5".
  const auto ks_of = [](const nlohmann::ordered_json& map) {
    Strings ks;
    for (const auto& [k, value] : map.items())
      ks.push_back(k);
    return ks;
  };
  const Strings expected = {"5", "20"};
  EXPECT_EQ(ks_of(report.at("aggregate").at("recall_at_k")), expected);
  EXPECT_EQ(ks_of(report.at("aggregate").at("recall_any_at_k")), expected);
  for (const auto& [type, metrics] : report.at("by_question_type").items())
    EXPECT_EQ(ks_of(metrics.at("recall_at_k")), expected) << type;
  // The single records are checked too, because the cleaned list has to reach the scoring as well
  // as the averaging.
  for (const auto& q : report.at("per_query")) {
    EXPECT_EQ(ks_of(q.at("recall_at_k")), expected);
    EXPECT_EQ(ks_of(q.at("recall_any_at_k")), expected);
  }
}

TEST(HaystackIndexstoreProgramTest, OneQuestionType) {
  // The limit is higher than the number of matching questions, so it is the type that decides
  // here.
  const ProgramRun run = run_benchmark({"--longmemeval", kMini, "--ner-provider", "heuristic",
                                        "--question-type", "single-session-user", "--limit", "5"});
  ASSERT_EQ(run.status, 0) << run.err;
  // "q7_abs" has this type but is an abstention question.
  EXPECT_EQ(progress_ids(run.err, 1), Strings{"q1"});
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(report.at("by_question_type").size(), 1u);
  EXPECT_EQ(report.at("per_query").size(), 1u);
}

TEST(HaystackIndexstoreProgramTest, NoQuestions) {
  const ProgramRun run =
      run_benchmark({"--longmemeval", kMini, "--ner-provider", "heuristic", "--limit", "0"});
  // A selection that leaves nothing is a normal run and not an error.
  ASSERT_EQ(run.status, 0) << run.err;
  // Ties the program to the same text as the library test, plus the newline added on printing.
  EXPECT_EQ(run.out, kEmptyReport + "\n");
  EXPECT_EQ(run.err, "running 0 LongMemEval-S questions through IndexStore::query_prepared...\n");
}

TEST(HaystackIndexstoreProgramTest, WritesTheReportFile) {
  // The report file goes into a directory of the test's own, so parallel or repeated runs do not
  // meet.
  const TempDir dir("haystack-out");
  const Strings args = {"--longmemeval", kMini, "--ner-provider", "heuristic", "--limit", "2"};
  // This first run, without an output file, supplies the text that the file is compared with.
  const ProgramRun printed = run_benchmark(args);
  ASSERT_EQ(printed.status, 0) << printed.err;

  Strings to_file = args;
  to_file.insert(to_file.end(), {"--out", "r.json"});
  // Run inside the temporary directory, because the output path is relative and would otherwise
  // end up wherever the tests were started.
  const ProgramRun run = run_benchmark(to_file, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // With an output file, standard output carries this one line and not the report.
  EXPECT_EQ(run.out, "wrote benchmark report to r.json\n");
  EXPECT_EQ(progress_ids(run.err, 2), (Strings{"q1", "q2"}));
  const std::string file = read_whole_file(dir.path() / "r.json");
  // Guards the call to back() below, which is undefined for an empty string.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '}');
  // The file ends at the closing brace while the printed report has a newline after it, hence the
  // one added here. The two texts come from separate runs, so their timings are masked before
  // comparing.
  EXPECT_EQ(mask_timings(file) + "\n", mask_timings(printed.out));
}

TEST(HaystackIndexstoreProgramTest, Failures) {
  const TempDir dir("haystack-failures");
  // Opens the array and its first entry and leaves both open; each dataset row closes them. It is
  // 71 characters long, and the column numbers in the expected errors count from its start, so a
  // change here shifts them.
  const std::string entry_head =
      R"([{"question_id": "q1", "question": "q", "question_date": "2023/05/30", )";
  struct Case {
    std::string name;
    std::optional<std::string> dataset;  // written to a file of its own and run with it
    Strings args;                        // without a dataset
    int status;
    std::string err;
  };
  // The file is not created, so opening it must fail.
  const std::string missing = dir / "missing.json";
  // Errors with a cause are printed as the outer message, a blank line, "Caused by:" and the cause
  // indented by four spaces.
  const std::string parsing = "Error: failed to parse LongMemEval JSON\n\nCaused by:\n    ";
  // The first row also names a missing dataset, yet the complaint is about k: the list is checked
  // before the file is read. A missing field is reported at the brace that closes its object,
  // column 95 for the entry and 132 for the turn, whereas a null list is reported at the last
  // letter of null, column 119. In the last row the announcement precedes the error, since the
  // report is written after the questions have run.
  const std::vector<Case> cases = {
      {"no positive k",
       std::nullopt,
       {"--longmemeval", missing, "--k", "0", "--ner-provider", "heuristic"},
       1,
       "Error: at least one positive --k value is required\n"},
      {"missing file",
       std::nullopt,
       {"--longmemeval", missing, "--ner-provider", "heuristic"},
       1,
       "Error: failed to read " + missing + "\n\nCaused by:\n    No such file or directory\n"},
      {"entry without question_type",
       entry_head + R"("haystack_sessions": []}])",
       {},
       1,
       parsing + "missing field `question_type` at line 1 column 95\n"},
      {"turn without content",
       entry_head + R"("question_type": "t", "haystack_sessions": [[{"role": "user"}]]}])",
       {},
       1,
       parsing + "missing field `content` at line 1 column 132\n"},
      {"a list given as null",
       entry_head + R"("question_type": "t", "answer_session_ids": null}])",
       {},
       1,
       parsing + "invalid type: null, expected a sequence at line 1 column 119\n"},
      {"unknown option",
       std::nullopt,
       {"--longmemeval", kMini, "--verbose"},
       2,
       "The following argument was not expected: --verbose\nRun with --help for more "
       "information.\n"},
      {"report file not writable",
       std::nullopt,
       {"--longmemeval", kMini, "--ner-provider", "heuristic", "--limit", "0", "--out",
        dir / "no/r.json"},
       1,
       "running 0 LongMemEval-S questions through IndexStore::query_prepared...\nError: failed "
       "to write " +
           (dir / "no/r.json") + "\n\nCaused by:\n    No such file or directory\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Strings args = c.args;
    if (c.dataset) {
      // The row number goes into the name, so no row reads another's dataset.
      const std::string path = dir / ("case" + std::to_string(i) + ".json");
      write_text(path, *c.dataset);
      // Replaces the row's own arguments, which are empty for the rows that bring a dataset.
      args = {"--longmemeval", path, "--ner-provider", "heuristic"};
    }
    const ProgramRun run = run_benchmark(args);
    EXPECT_EQ(run.status, c.status);
    // Holds for the unwritable file too: the report is not printed as a substitute.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // The failed write must not have created the directory missing from its path.
  EXPECT_FALSE(fs::exists(dir / "no"));
}

// An interpreter that cannot be started is no failure, whichever provider is asked for; with the
// heuristic provider nothing is said about it. The report names the ranker that ran: the
// heuristic one, spaCy being out of reach.
TEST(HaystackIndexstoreProgramTest, NoSpacyInterpreter) {
  // Set before both runs, because a process takes its environment when it starts.
  const ScopedEnv interpreter("SPACY_PYTHON", "/nonexistent");
  const ProgramRun heuristic =
      run_benchmark({"--longmemeval", kMini, "--ner-provider", "heuristic", "--limit", "2"});
  ASSERT_EQ(heuristic.status, 0) << heuristic.err;
  // Any extra line in the error text would fail in progress_ids, which is how silence about the
  // interpreter is checked.
  EXPECT_EQ(progress_ids(heuristic.err, 2), (Strings{"q1", "q2"}));
  EXPECT_EQ(nlohmann::ordered_json::parse(heuristic.out).at("ner_provider"), "Heuristic");

  // No provider is named, so this run asks for the default, spaCy. Its error text is not checked
  // as progress lines.
  const ProgramRun spacy = run_benchmark({"--longmemeval", kMini, "--limit", "2"});
  ASSERT_EQ(spacy.status, 0) << spacy.err;
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(spacy.out);
  EXPECT_EQ(report.at("ner_provider"), "Heuristic");
  // Both questions are still answered by the fallback.
  EXPECT_EQ(report.at("aggregate").at("query_count"), 2);
}

// The spaCy helper is started before the file is read, even for the heuristic provider: the
// dataset is a pipe that the test fills only once the helper has started.
TEST(HaystackIndexstoreProgramTest, StartsTheSpacyHelperFirst) {
  const TempDir dir("haystack-prewarm");
  // An interpreter that notes each start and then serves as the fake helper.
  const std::string python = dir / "python3";
  const std::string starts = dir / "starts";
  // The script appends its arguments to the starts file, drops the first two, "-I" and the script
  // path, and hands the rest to the fake helper. With exec the helper takes the place of the shell
  // and keeps its process and pipes.
  write_text(python, "#!/bin/sh\necho \"$@\" >> '" + starts +
                         "'\nshift 2\nexec /usr/bin/python3 -I " KELVARIN_TESTS_DIR
                         "/fakes/fake_spacy.py \"$@\"\n");
  // The file was written as plain text and needs the execute permission before it can serve as an
  // interpreter.
  ASSERT_EQ(::chmod(python.c_str(), 0700), 0);
  const ScopedEnv interpreter("SPACY_PYTHON", python);
  const std::string dataset = dir / "lme.json";
  // Opening a pipe for reading blocks until someone opens it for writing. The program is thus held
  // at the dataset, and whatever it did before can be observed.
  ASSERT_EQ(::mkfifo(dataset.c_str(), 0600), 0);

  // Written by the thread and read here only after the join. Until then the atomic flag is the one
  // thing both sides look at.
  ProgramRun run;
  std::atomic<bool> ended = false;
  // The run needs a thread of its own because it cannot finish until this one feeds the pipe. Up
  // to the join the checks are EXPECT and not ASSERT: leaving early would destroy a joinable
  // thread, which terminates the whole test process.
  std::thread program([&] {
    run = run_benchmark({"--longmemeval", dataset, "--ner-provider", "heuristic"});
    ended = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool started = false;
  // Ends when the helper has noted its start, the program has ended, or the time is up. The file
  // is looked at first in each round, so a start noted just before the deadline still counts.
  while (!(started = !read_whole_file(starts).empty()) && !ended &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The program reads on once the pipe has a writer, whatever happened; one that ended without
  // opening it is not waited for.
  int fd = -1;
  // Without blocking, opening for writing fails as long as nobody has the pipe open for reading,
  // so it is tried again. A blocking open would hang forever if the program had ended before
  // reaching the dataset.
  while (!ended && (fd = ::open(dataset.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Below zero means the program ended first and there is nobody to write to. Otherwise the
  // non-blocking mode is switched off, as it could cut the write short once the pipe's buffer is
  // full.
  if (fd >= 0) {
    ::fcntl(fd, F_SETFL, 0);
    // The reader sees the end of the file when the descriptor is closed after the write; until
    // then it would wait for more.
    const std::string text = read_whole_file(kMini);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  // From here on the result of the run may be read.
  program.join();
  EXPECT_TRUE(started) << "the helper did not start before the file was read";
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(progress_ids(run.err, 6).size(), 6u);
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out).at("ner_provider"), "Heuristic");
  // Exactly one line means exactly one start, since a second would append another. It also fixes
  // the arguments, in the order the fake interpreter's shift relies on.
  EXPECT_EQ(read_whole_file(starts), "-I " + kelvarin::tier1::default_script_path() + " --serve\n");
}

}  // namespace
}  // namespace kelvarin::evaluation::haystack_indexstore_benchmark
