// The question-scoped LongMemEval benchmark: its command line, which questions it asks, the
// haystack writes, the fusion and expansion variants, the scores and the report, through the
// library and through the built program on the hand-written mini dataset.
#include "evaluation/haystack_scoped_benchmark.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "e2e/program.hpp"
#include "executables/command_line_cases.hpp"
#include "pipeline/store/index_store.hpp"
#include "services/memory_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::evaluation::haystack_scoped_benchmark {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::ProgramRun;
using kelvarin::testing::read_whole_file;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;
using pipeline::config::Tier1NerProvider;
using records::memory_api::Message;
using segments::routing::SegmentRoutingStrategy;
using Strings = std::vector<std::string>;
using KMap = std::map<std::uint64_t, double>;

// Adjacent string literals are joined at compile time, so KELVARIN_FIXTURES_DIR has to expand to a
// string literal without a trailing slash.
const std::string kMini = KELVARIN_FIXTURES_DIR "/datasets/lme_mini.json";

// Builds a question with no haystack and no answer sessions; tests that need those fill them in
// afterwards. The text "question of <id>" is derived from the id, and the scoring and report tests
// compare against it, so a change here breaks them. The fixed date also serves as the fallback
// date for sessions that have none of their own.
LongMemEvalEntry entry(std::string id, std::string type) {
  LongMemEvalEntry e;
  e.question_id = std::move(id);
  e.question_type = std::move(type);
  e.question = "question of " + e.question_id;
  e.question_date = "2023/05/30 (Tue) 23:40";
  return e;
}

// Builds a search hit. Leaving out the session gives a hit without one, which scoring has to skip,
// and leaving out the content gives an empty text, which is enough wherever only ranks and scores
// matter.
SearchMemory memory(std::string id, float score, std::optional<std::string> session = {},
                    std::string content = {}) {
  SearchMemory m;
  m.id = std::move(id);
  m.score = score;
  m.session_id = std::move(session);
  m.content = std::move(content);
  return m;
}

// Builds the expected form of a stored turn. The timestamp is in milliseconds since the Unix
// epoch; std::nullopt stands for an undated turn.
Message message(std::string role, std::optional<std::int64_t> timestamp, std::string content) {
  Message m;
  m.role = std::move(role);
  m.timestamp = timestamp;
  m.content = std::move(content);
  return m;
}

// ---- command line ---------------------------------------------------------------------------

TEST(HaystackScopedBenchmarkTest, ParsesTheCommandLine) {
  // Only the required option is given, so the checks below pin the defaults. The index mode,
  // router and cut-offs chosen here are also what the program tests further down rely on when they
  // pass no such option.
  const Args defaults =
      testing::parsed_args(parse_args, "haystack_scoped_benchmark", {"--longmemeval", "d.json"});
  EXPECT_EQ(defaults.longmemeval, "d.json");
  EXPECT_EQ(defaults.ks, (std::vector<std::uint64_t>{1, 3, 5, 10}));
  EXPECT_EQ(defaults.limit, std::nullopt);
  EXPECT_EQ(defaults.question_type, std::nullopt);
  EXPECT_FALSE(defaults.tovrin || defaults.no_structured_fact_retrieval || defaults.combsum ||
               defaults.rrf || defaults.prf || defaults.rm3 || defaults.bo1 ||
               defaults.text_rerank_ngram || defaults.text_rerank_lcs || defaults.segment_compare);
  EXPECT_TRUE(defaults.structured_fact_retrieval);
  EXPECT_EQ(defaults.out, std::nullopt);
  EXPECT_EQ(defaults.segment_top_n, 3u);
  EXPECT_EQ(defaults.segment_router, SegmentRouterArg::TypedEvidenceMultiplicative);
  EXPECT_EQ(defaults.ner_provider, Tier1NerProvider::Spacy);
  EXPECT_EQ(defaults.index_mode, IndexModeArg::Single);

  // Mixes the "--name value" and "--name=value" spellings and gives each switch once, including
  // pairs that contradict or outrank each other. Parsing has to accept such combinations, because
  // they are resolved later, by run_settings and search_path.
  const Args all = testing::parsed_args(parse_args, "haystack_scoped_benchmark",
                                        {"--longmemeval=d.json",
                                         "--k",
                                         "10",
                                         "--k",
                                         "0",
                                         "--k=3",
                                         "--k",
                                         "10",
                                         "--limit",
                                         "2",
                                         "--question-type",
                                         "multi-session",
                                         "--tovrin",
                                         "--structured-fact-retrieval",
                                         "--no-structured-fact-retrieval",
                                         "--combsum",
                                         "--rrf",
                                         "--prf",
                                         "--rm3",
                                         "--bo1",
                                         "--out",
                                         "r.json",
                                         "--text-rerank-ngram",
                                         "--text-rerank-lcs",
                                         "--segment-compare",
                                         "--segment-top-n",
                                         "0",
                                         "--segment-router",
                                         "kl",
                                         "--ner-provider",
                                         "heuristic",
                                         "--index-mode",
                                         "adaptive"});
  // The parser keeps the cut-offs as typed: the order, the repeated 10 and the 0 all survive.
  // Dropping zeros, removing duplicates and sorting happen later, so code that reads Args directly
  // can't count on a tidy list.
  EXPECT_EQ(all.ks, (std::vector<std::uint64_t>{10, 0, 3, 10}));
  EXPECT_EQ(all.limit, 2u);
  EXPECT_EQ(all.question_type, "multi-session");
  EXPECT_TRUE(all.tovrin && all.structured_fact_retrieval && all.no_structured_fact_retrieval &&
              all.combsum && all.rrf && all.prf && all.rm3 && all.bo1 && all.text_rerank_ngram &&
              all.text_rerank_lcs && all.segment_compare);
  EXPECT_EQ(all.out, "r.json");
  EXPECT_EQ(all.segment_top_n, 0u);
  EXPECT_EQ(all.segment_router, SegmentRouterArg::Kl);
  EXPECT_EQ(all.ner_provider, Tier1NerProvider::Heuristic);
  EXPECT_EQ(all.index_mode, IndexModeArg::Adaptive);
  // Giving both structured-fact flags turns the retrieval off.
  EXPECT_FALSE(run_settings(all, {3, 10}).structured_fact_retrieval);

  // Pairs the accepted spellings with their values. The last one is also the default, so that row
  // alone could not tell a parsed value from an ignored one; the other three can.
  const std::vector<std::pair<std::string, SegmentRouterArg>> routers = {
      {"sparse", SegmentRouterArg::Sparse},
      {"kl", SegmentRouterArg::Kl},
      {"local", SegmentRouterArg::Local},
      {"typed-evidence-multiplicative", SegmentRouterArg::TypedEvidenceMultiplicative}};
  for (const auto& [value, router] : routers) {
    SCOPED_TRACE(value);
    EXPECT_EQ(testing::parsed_args(parse_args, "haystack_scoped_benchmark",
                                   {"--longmemeval", "d", "--segment-router", value})
                  .segment_router,
              router);
  }
  for (const IndexModeArg mode :
       {IndexModeArg::Single, IndexModeArg::Segmented, IndexModeArg::Adaptive}) {
    // The spelling comes from index_mode_name instead of a literal, so this is a round trip: the
    // name that the report prints for a mode must be accepted again on the command line.
    const std::string name(index_mode_name(mode));
    EXPECT_EQ(testing::parsed_args(parse_args, "haystack_scoped_benchmark",
                                   {"--longmemeval", "d", "--index-mode", name})
                  .index_mode,
              mode);
  }
}

TEST(HaystackScopedBenchmarkTest, UsageErrorsAndHelp) {
  const std::string hint = "\nRun with --help for more information.\n";
  // Usage errors exit with status 2, apart from failures during the run, which exit with 1. Values
  // are matched with their case, so "Single" and "Spacy" are refused although "single" and "spacy"
  // are valid. In the last row --help wins over an unknown option and the status is 0.
  const std::vector<testing::ExitCase> cases = {
      {{"--longmemeval", "d.json", "--segment-router", "foo"},
       2,
       "--segment-router: invalid value 'foo'; possible values: sparse, kl, local, "
       "typed-evidence-multiplicative" +
           hint},
      {{"--longmemeval", "d.json", "--index-mode", "Single"},
       2,
       "--index-mode: invalid value 'Single'; possible values: single, segmented, adaptive" + hint},
      {{"--longmemeval", "d.json", "--ner-provider", "Spacy"},
       2,
       "--ner-provider: invalid value 'Spacy'; possible values: heuristic, spacy" + hint},
      {{"--k", "1"}, 2, "--longmemeval is required" + hint},
      {{"--longmemeval", "d.json", "--segment-top-n", "-1"},
       2,
       "--segment-top-n: '-1' is not a decimal number (digits 0-9, optionally after '+')" + hint},
      {{"--longmemeval", "d.json", "--bogus"},
       2,
       "The following argument was not expected: --bogus" + hint},
      {{"--bogus", "--help"}, 0, ""},
  };
  testing::expect_exits(parse_args, "haystack_scoped_benchmark", cases);

  const auto help = parse_args({"haystack_scoped_benchmark", "--help"});
  // This has to be a fatal check, since std::get on the next line throws when the variant holds
  // parsed arguments instead of an exit.
  ASSERT_TRUE(std::holds_alternative<ParseExit>(help));
  const std::string& text = std::get<ParseExit>(help).out;
  EXPECT_TRUE(
      text.starts_with("Run a question-scoped LongMemEval haystack benchmark against Kelvarin\n\n"
                       "Usage: haystack-scoped-benchmark [OPTIONS]\n"))
      << text;
  // The options in field order, "--segment-compare" with its long text.
  size_t at = 0;
  // Each search starts where the previous entry was found, so an option listed too early in the
  // help text is not found and the test fails. The start is the match itself, not its end; this
  // works because no entry is a prefix of the one before it.
  for (const std::string_view option : {"--longmemeval LONGMEMEVAL REQUIRED",
                                        "--k KS",
                                        "--limit LIMIT",
                                        "--question-type QUESTION_TYPE",
                                        "--tovrin",
                                        "--structured-fact-retrieval",
                                        "--no-structured-fact-retrieval",
                                        "--combsum",
                                        "--rrf",
                                        "--prf",
                                        "--rm3",
                                        "--bo1",
                                        "--out OUT",
                                        "--text-rerank-ngram",
                                        "--text-rerank-lcs",
                                        "--segment-compare",
                                        "`segment_comparison` is always null in the report.",
                                        "--segment-top-n SEGMENT_TOP_N",
                                        "--segment-router SEGMENT_ROUTER",
                                        "--ner-provider NER_PROVIDER",
                                        "--index-mode INDEX_MODE"}) {
    // The failure message carries the whole help text, since the missing option's name alone would
    // not show whether it is absent or merely out of order.
    const size_t found = text.find(option, at);
    ASSERT_NE(found, std::string::npos) << option << "\n" << text;
    at = found;
  }
}

// ---- selection, store options and sizes ------------------------------------------------------

TEST(HaystackScopedBenchmarkTest, SelectsTheQuestions) {
  // The list covers both ways of marking an abstention question: q2_abs by its id, q3 and q8 by
  // their type. q6 differs from the others in its type's first letter only.
  const std::vector<LongMemEvalEntry> entries = {
      entry("q1", "multi-session"),
      entry("q2_abs", "multi-session"),  // marked by its id, as the public file does
      entry("q3", "multi-session_abs"),
      entry("q4", "knowledge-update"),
      entry("q5", "multi-session"),
      entry("q6", "Multi-session"),
      entry("q7", "multi-session"),
      entry("q8", "single-session-user_abs"),
  };
  struct Case {
    std::string name;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> question_type;
    Strings ids;
  };
  // The order of the steps shows in the second row. Filtering first leaves q1, q5 and q7, and a
  // limit of 2 keeps q1 and q5. Cutting first would leave q1 and q2_abs, of which only q1
  // survives. A limit of 0 means no questions, not "no limit".
  const std::vector<Case> cases = {
      {"everything", std::nullopt, std::nullopt, {"q1", "q4", "q5", "q6", "q7"}},
      {"limit after the type", 2, "multi-session", {"q1", "q5"}},
      {"type matched exactly", std::nullopt, "Multi-session", {"q6"}},
      {"an abstention label selects nothing", std::nullopt, "single-session-user_abs", {}},
      {"limit zero", 0, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Strings ids;
    for (const LongMemEvalEntry& e : select_entries(entries, c.limit, c.question_type))
      ids.push_back(e.question_id);
    EXPECT_EQ(ids, c.ids);
  }
}

// Maps the benchmark's settings to the options of the store. The last column of the cases is
// derived: adaptive_segment_max_n is twice top_n, so 3 gives 6 and 5 gives 10, but a top_n of 0
// still gives 2. It is filled in for the single and segmented modes as well.
TEST(HaystackScopedBenchmarkTest, StoreOptions) {
  struct Case {
    SegmentRouterArg router;
    IndexModeArg mode;
    std::uint64_t top_n;
    SegmentRoutingStrategy strategy;
    pipeline::config::IndexMode::Kind kind;
    std::uint64_t adaptive_max;
  };
  using Kind = pipeline::config::IndexMode::Kind;
  const std::vector<Case> cases = {
      {SegmentRouterArg::Sparse, IndexModeArg::Single, 3, SegmentRoutingStrategy::Sparse,
       Kind::Single, 6},
      {SegmentRouterArg::Kl, IndexModeArg::Segmented, 5,
       SegmentRoutingStrategy::DistributionDivergence, Kind::Segmented, 10},
      {SegmentRouterArg::Local, IndexModeArg::Adaptive, 2,
       SegmentRoutingStrategy::LocalDistinctiveness, Kind::Adaptive, 4},
      {SegmentRouterArg::TypedEvidenceMultiplicative, IndexModeArg::Adaptive, 0,
       SegmentRoutingStrategy::TypedEvidenceMultiplicative, Kind::Adaptive, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.router));
    RunSettings s;
    s.segment_router = c.router;
    s.index_mode = c.mode;
    s.segment_top_n = c.top_n;
    s.ner_provider = Tier1NerProvider::Heuristic;
    // One rerank switch is set and the other left alone, so a mix-up of the two in store_options
    // would show in the checks below.
    s.text_rerank_lcs = true;
    s.structured_fact_retrieval = false;
    const pipeline::config::PipelineOptions options = store_options(s);
    EXPECT_EQ(options.index_mode.kind, c.kind);
    EXPECT_EQ(options.index_mode.segment_routing, c.strategy);
    EXPECT_EQ(options.index_mode.segment_top_n, c.top_n);
    EXPECT_EQ(options.index_mode.adaptive_segment_max_n, c.adaptive_max);
    EXPECT_EQ(options.tier1_ner_provider, Tier1NerProvider::Heuristic);
    EXPECT_FALSE(options.text_rerank_ngram);
    EXPECT_TRUE(options.text_rerank_lcs);
    EXPECT_FALSE(options.structured_fact_retrieval);
    // Everything else keeps its default.
    pipeline::config::PipelineOptions rest = options;
    // Puts the fields that store_options may touch back to their defaults and compares the whole
    // object, so a change to some other option fails here. When store_options starts to set a
    // further field, that field needs a reset here too.
    rest.index_mode = {};
    rest.tier1_ner_provider = Tier1NerProvider::Heuristic;
    rest.text_rerank_lcs = false;
    rest.structured_fact_retrieval = true;
    EXPECT_EQ(rest, pipeline::config::PipelineOptions::defaults());
  }
}

TEST(HaystackScopedBenchmarkTest, DepthAndFetch) {
  // The depth is the largest cut-off but at least 10: {1, 50} gives 50, while {3} is raised to 10.
  // The largest value counts wherever it stands in the list.
  const std::vector<std::pair<std::vector<std::uint64_t>, std::uint64_t>> depths = {
      {{1, 3, 5, 10}, 10}, {{1, 50}, 50}, {{3}, 10}, {{20}, 20}};
  for (const auto& [ks, depth] : depths) {
    EXPECT_EQ(ranking_depth(ks), depth);
  }
  // More hits are fetched than sessions are ranked, four for each place, because several hits can
  // belong to one session and collapse into one entry when the sessions are scored.
  EXPECT_EQ(fetch_count(10), 40u);
  EXPECT_EQ(fetch_count(50), 200u);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The boundary of the multiplication. kMax / 4 is 2^62 - 1, and four times that is 2^64 - 4,
  // which still fits. One more would be 2^64 and wrap round to 0, a search for no hits, so the
  // result is held at kMax instead.
  EXPECT_EQ(fetch_count(kMax / 4), (kMax / 4) * 4);
  EXPECT_EQ(fetch_count(kMax / 4 + 1), kMax);
}

TEST(HaystackScopedBenchmarkTest, SearchPathPrecedence) {
  // The flags are switched on from the weakest to the strongest and never cleared. Each step thus
  // shows that the new flag outranks all those set before it, giving the order CombSum, Rrf, Prf,
  // Rm3, Bo1, Plain.
  RunSettings s;
  EXPECT_EQ(search_path(s), SearchPath::Plain);
  s.bo1 = true;
  EXPECT_EQ(search_path(s), SearchPath::Bo1);
  s.rm3 = true;
  EXPECT_EQ(search_path(s), SearchPath::Rm3);
  s.prf = true;
  EXPECT_EQ(search_path(s), SearchPath::Prf);
  s.rrf = true;
  EXPECT_EQ(search_path(s), SearchPath::Rrf);
  s.combsum = true;
  EXPECT_EQ(search_path(s), SearchPath::CombSum);
}

// ---- haystack writes ------------------------------------------------------------------------

TEST(HaystackScopedBenchmarkTest, HaystackRequests) {
  // Seven sessions, six ids and three dates go in, and three requests come out: "s1" from position
  // 1, "s2" from position 2 and "s4" from position 5. The three lists are matched by position, so
  // their different lengths are part of the test.
  LongMemEvalEntry e = entry("q1", "multi-session");
  e.question_date = "2023/06/10 (Sat) 16:20";
  // Position 0 has no turns, so "s1" at position 1 is the first of its id; position 3 repeats
  // "s1" and is skipped; "s3" has only blank turns; the last session has no id.
  e.haystack_session_ids = {"s1", "s1", "s2", "s1", "s3", "s4"};
  // The first date belongs to the empty session at position 0. If dates were handed out only to
  // the sessions that are kept, "s1" would get May 1 instead of May 20.
  e.haystack_dates = {"2023/05/01", "2023/05/20 (Sat) 02:21", "sometime last spring"};
  // Blank turns are dropped, including one made of U+3000, the ideographic space, which is not an
  // ASCII blank. A turn that is kept is stored as it stands: "  héllo " keeps its outer spaces.
  e.haystack_sessions = {
      {},
      {{"user", "  héllo "}, {"assistant", " \t\n"}, {"assistant", "reply"}},
      {{"user", "second"}},
      {{"user", "repeated"}},
      {{"user", "\u3000"}, {"assistant", ""}},
      {{"assistant", "dated by the question"}},
      {{"user", "no id"}},
  };
  const std::vector<AddRequest> requests = haystack_requests(e);
  // Fatal, because the checks below index the vector, and reading past its end would be undefined
  // behaviour.
  ASSERT_EQ(requests.size(), 3u);

  // The request id is "bench-" followed by the session id. All requests share one user id, and the
  // searches in the service tests must name the same user to find what was written.
  EXPECT_EQ(requests[0].request_id, "bench-s1");
  EXPECT_EQ(requests[0].user_id, "benchmark-user");
  EXPECT_EQ(requests[0].session_id, "s1");
  // The time of day is dropped: 02:21 in the session's date becomes midnight UTC. 19497 days after
  // the epoch times 86400000 ms gives this number.
  const std::int64_t may20 = 1684540800000;  // 2023-05-20T00:00:00Z
  EXPECT_EQ(requests[0].messages, (std::vector<Message>{message("user", may20, "  héllo "),
                                                        message("assistant", may20, "reply")}));
  // A date that does not read leaves the messages undated.
  EXPECT_EQ(requests[1].session_id, "s2");
  EXPECT_EQ(requests[1].messages, (std::vector<Message>{message("user", std::nullopt, "second")}));
  // Past the dates, the question's date.
  EXPECT_EQ(requests[2].request_id, "bench-s4");
  // The time 16:20 of the question's date is dropped as well, leaving midnight UTC of that day.
  EXPECT_EQ(requests[2].messages.at(0).timestamp, 1686355200000);  // 2023-06-10
  EXPECT_EQ(requests[2].messages.at(0).role, "assistant");
}

// ---- scores ---------------------------------------------------------------------------------

TEST(HaystackScopedBenchmarkTest, ScoresTheRankedSessions) {
  // The answer list is reduced to the distinct ids that occur in the haystack, here "b" and "e".
  // That makes 2 the denominator of recall; counting "x" or the second "b" would make it larger
  // and every recall smaller.
  LongMemEvalEntry e = entry("q1", "multi-session");
  e.haystack_session_ids = {"a", "b", "c", "d", "a", "e"};
  // "x" is not in the haystack and never counts; "b" is named twice.
  e.answer_session_ids = {"b", "x", "e", "b"};
  // The hits are already in rank order, and scoring takes that order as it is. After skipping the
  // hit without a session and the second "c", the ranked sessions are c, b, d, a; "e" is never
  // found.
  const std::vector<SearchMemory> hits = {memory("m1", 1.0f, "c"), memory("m2", 0.9f, "b"),
                                          memory("m3", 0.8f),      memory("m4", 0.7f, "c"),
                                          memory("m5", 0.6f, "d"), memory("m6", 0.5f, "a")};
  const std::vector<std::uint64_t> ks = {1, 2, 10};
  const QueryMetrics q = score_question(e, hits, ks, 10, 12.5);
  EXPECT_EQ(q.id, "q1");
  EXPECT_EQ(q.query, "question of q1");
  // The candidates are reported as the haystack lists them, with "a" twice, unlike the retrieved
  // sessions, which are distinct.
  EXPECT_EQ(q.candidate_session_ids, e.haystack_session_ids);
  // A hit without a session is skipped; two hits of one session count once.
  EXPECT_EQ(q.retrieved_session_ids, (Strings{"c", "b", "d", "a"}));
  // Of the two relevant sessions, "b" stands at rank 2 and "e" is missing. So recall is 0 at
  // cut-off 1 and 1/2 from cut-off 2 on. A cut-off of 10 over four retrieved sessions simply uses
  // all four.
  EXPECT_EQ(q.recall_at_k, (KMap{{1, 0.0}, {2, 0.5}, {10, 0.5}}));
  // This measure asks only whether at least one relevant session is within the cut-off, so it
  // jumps from 0 to 1 where plain recall reaches one half.
  EXPECT_EQ(q.recall_any_at_k, (KMap{{1, 0.0}, {2, 1.0}, {10, 1.0}}));
  // The first relevant session is at rank 2, so the reciprocal rank is 1/2.
  EXPECT_DOUBLE_EQ(q.mrr, 0.5);
  // The gain of a session at rank r is 1 / log2(r + 1). One relevant session at rank 2 gives 1 /
  // log2(3), about 0.631; the ideal list has both at ranks 1 and 2, about 1.631. The quotient is
  // about 0.387, compared with a tolerance because the library may add in another order.
  EXPECT_NEAR(q.ndcg_at_10, (1 / std::log2(3.0)) / (1 + 1 / std::log2(3.0)), 1e-12);
  // The time passed in goes to total_ms alone; the finer timings stay 0.
  EXPECT_EQ(q.timings.total_ms, 12.5);
  EXPECT_EQ(q.timings.refresh_ms, 0.0);
  EXPECT_EQ(q.analysis_ms, 0.0);

  // The list is cut to the depth: "b" falls out at depth 1.
  const QueryMetrics cut = score_question(e, hits, ks, 1, 1.0);
  // The depth limits the ranking for the reciprocal rank too. With only "c" left there is no
  // relevant session, so the value is 0 although the cut-offs reach 10.
  EXPECT_EQ(cut.retrieved_session_ids, Strings{"c"});
  EXPECT_EQ(cut.mrr, 0.0);

  // No answer id in the haystack: every score 0.
  e.answer_session_ids = {"x"};
  // With nothing relevant, recall and the normalised gain would both divide 0 by 0. The result
  // must be 0 and not NaN, which would also spoil the averages over all questions.
  const QueryMetrics unanswerable = score_question(e, hits, ks, 10, 1.0);
  EXPECT_EQ(unanswerable.recall_at_k.at(10), 0.0);
  EXPECT_EQ(unanswerable.recall_any_at_k.at(10), 0.0);
  EXPECT_EQ(unanswerable.mrr, 0.0);
  EXPECT_EQ(unanswerable.ndcg_at_10, 0.0);
}

// ---- variants -------------------------------------------------------------------------------

TEST(HaystackScopedBenchmarkTest, StripTemporalPhrases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"what did I buy last week?", "what did I buy ?"},
      {"Last week", "Last week"},  // case-sensitive
      {"last weekend", "end"},     // no word boundaries
      {"15 days ago", "1"},
      {"past three months", ""},  // no earlier phrase lies inside it
      {"two weeks ago and a week ago, last month", "and ,"},
      {"last Monday, last Friday", "last Monday,"},
      {"last monthlast month", ""},
      {"  where   did\tI go\n", "where did I go"},
      {"a couple of days ago I met 10 days ago", "I met"},
      {"", ""},
  };
  for (const auto& [text, stripped] : cases) {
    SCOPED_TRACE(text);
    // The result is compared exactly, because fusion searches with this text: a question that
    // comes back unchanged is searched twice with the same words.
    EXPECT_EQ(strip_temporal_phrases(text), stripped);
  }
}

TEST(HaystackScopedBenchmarkTest, FusesHitLists) {
  const std::vector<SearchMemory> plain = {memory("a", 3.0f, "s1", "first a"),
                                           memory("b", 2.0f, "s2"), memory("c", 0.5f, "s3")};
  // A question without any listed phrase is searched twice with the same result.
  const std::vector<std::vector<SearchMemory>> same = {plain, plain};
  // Summing two equal lists doubles each score, 3.0 to 6.0, 2.0 to 4.0 and 0.5 to 1.0, and leaves
  // the order alone. Doubling a binary float is exact, so the comparison needs no tolerance.
  const std::vector<SearchMemory> combsum = fuse_hits(same, FusionKind::CombSum, 40);
  ASSERT_EQ(combsum.size(), 3u);
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(combsum[i].id, plain[i].id);
    EXPECT_EQ(combsum[i].score, 2 * plain[i].score);
  }
  // Reciprocal rank fusion ignores the hits' own scores. A hit at position r, counted from 0, gets
  // 1 / (r + 61) from each list, so the first one ends at 2/61, about 0.033. The expected value is
  // worked out in float like the result, since a double sum would round differently.
  const std::vector<SearchMemory> rrf = fuse_hits(same, FusionKind::Rrf, 40);
  ASSERT_EQ(rrf.size(), 3u);
  for (size_t r = 0; r < rrf.size(); ++r) {
    EXPECT_EQ(rrf[r].id, plain[r].id);
    EXPECT_EQ(rrf[r].score,
              1.0f / (static_cast<float>(r) + 61.0f) + 1.0f / (static_cast<float>(r) + 61.0f));
  }

  // A memory of both lists is listed once, with its first hit's text and the summed score; equal
  // scores keep first-seen order; the list is cut to fetch.
  const std::vector<std::vector<SearchMemory>> two = {
      {memory("a", 1.0f, "s1", "first a"), memory("b", 2.0f)},
      {memory("c", 2.0f), memory("a", 1.5f, "s9", "second a"), memory("d", 0.5f)}};
  // "a" collects 1.0 + 1.5 = 2.5 and moves to the top. "b" and "c" tie at 2.0, and "b" comes first
  // because the first list is read first. "d" has 0.5 and falls off at the fetch count of 3, so
  // the cut is made after sorting, not while reading.
  const std::vector<SearchMemory> fused = fuse_hits(two, FusionKind::CombSum, 3);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].id, "a");
  EXPECT_EQ(fused[0].score, 2.5f);
  // The second list holds "a" with another text and another session. Taking the later hit would
  // credit the score to session "s9" and change which session is counted as retrieved.
  EXPECT_EQ(fused[0].content, "first a");
  EXPECT_EQ(fused[0].session_id, "s1");
  EXPECT_EQ(fused[1].id, "b");
  EXPECT_EQ(fused[2].id, "c");
  // Fusing no lists at all gives an empty result.
  EXPECT_TRUE(fuse_hits({}, FusionKind::Rrf, 10).empty());
}

TEST(HaystackScopedBenchmarkTest, ExpansionTerms) {
  // PRF: "dog" stays because the question's token is "dog?"; "where", "is" and "my" are
  // stopwords; "tv" is too short; "né" has three bytes.
  const std::vector<SearchMemory> hits = {
      memory("m1", 2.0f, "s1", "Where is MY dog? The dog sleeps by the TV."),
      memory("m2", 1.0f, "s2", "dog-walker né, (dog) 42kg"),
  };
  // PRF counts occurrences and ignores the hits' scores: "dog?", "dog" and "(dog)" make 3,
  // although the hits are scored 2.0 and 1.0. Tokens are split at whitespace, lowercased and freed
  // of punctuation, so "dog-walker" turns into the single term "dogwalker".
  const std::vector<WeightedTerm> prf = weigh_terms("Where is my dog?", hits, ExpansionKind::Prf);
  EXPECT_EQ(
      prf,
      (std::vector<WeightedTerm>{
          {"dog", 3.0f}, {"sleeps", 1.0f}, {"dogwalker", 1.0f}, {"né", 1.0f}, {"42kg", 1.0f}}));
  // Same terms, same order, without the weights; this is the form that goes into the expanded
  // query.
  EXPECT_EQ(expansion_terms("Where is my dog?", hits, ExpansionKind::Prf),
            (Strings{"dog", "sleeps", "dogwalker", "né", "42kg"}));
  // The short list lets "where" in; RM3 sums the scores of the hits per occurrence.
  const std::vector<WeightedTerm> rm3 = weigh_terms("q", hits, ExpansionKind::Rm3);
  // "where" with weight 2 stands before "dog" with weight 5: weigh_terms lists terms by first
  // occurrence and doesn't sort them. Sorting and cutting are left to expansion_terms.
  EXPECT_EQ(rm3.at(0), (WeightedTerm{"where", 2.0f}));
  // "dog" occurs twice in the hit scored 2.0 and once in the hit scored 1.0, which makes 5.
  EXPECT_EQ(rm3.at(1), (WeightedTerm{"dog", 2.0f + 2.0f + 1.0f}));

  // RM3 weighs each occurrence at least 0.01, a score that is no number included.
  const std::vector<SearchMemory> weak = {memory("m1", 0.0f, "s1", "alpha alpha"),
                                          memory("m2", -3.0f, "s2", "alpha beta"),
                                          memory("m3", std::nanf(""), "s3", "beta")};
  // "alpha" occurs twice in the first hit and once in the second, "beta" once each in the second
  // and third. The expected sums are written as repeated float additions because the comparison is
  // exact and a literal such as 0.03f may round to another value.
  EXPECT_EQ(weigh_terms("q", weak, ExpansionKind::Rm3),
            (std::vector<WeightedTerm>{{"alpha", 0.01f + 0.01f + 0.01f}, {"beta", 0.01f + 0.01f}}));

  // Bo1 with one first-pass hit: n = 1 and lambda = 1, so the weight is tf + 1.
  const std::vector<SearchMemory> one = {memory("m1", 1.0f, "s1", "gamma delta gamma gamma")};
  EXPECT_EQ(weigh_terms("q", one, ExpansionKind::Bo1),
            (std::vector<WeightedTerm>{{"gamma", 4.0f}, {"delta", 2.0f}}));
  // Bo1 counts documents per term: "beta" in two of three hits.
  const std::vector<WeightedTerm> bo1 = weigh_terms("q", weak, ExpansionKind::Bo1);
  // lambda is the share of first-pass hits that contain the term, 2 of 3 for "beta". With two
  // occurrences in all the weight is 2 * log2(2.5) + log2(5/3), about 3.38.
  const float lambda = 2.0f / 3.0f;
  // Index 1, since "alpha" is met first.
  EXPECT_EQ(bo1.at(1).term, "beta");
  EXPECT_EQ(bo1.at(1).weight,
            2.0f * std::log2((1.0f + lambda) / lambda) + std::log2(1.0f + lambda));

  // At most 20 terms (15 for RM3), best first; equal weights in first-occurrence order.
  std::string many;
  // Produces "term0" to "term29" once each. The extra "term29" appended below gives that term a
  // count of 2, so the last term met must move to the front while the others keep their order
  // behind it.
  for (int i = 0; i < 30; ++i)
    many += "term" + std::to_string(i) + " ";
  const std::vector<SearchMemory> wide = {memory("m1", 1.0f, "s1", many + "term29")};
  const Strings kept = expansion_terms("q", wide, ExpansionKind::Prf);
  // Fatal, because the next checks read the first two elements.
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept[0], "term29");
  EXPECT_EQ(kept[1], "term0");
  EXPECT_EQ(expansion_terms("q", wide, ExpansionKind::Rm3).size(), 15u);
  // With no first-pass hits there is no text to take terms from, and Bo1 would have no hit count
  // to divide by. The result is an empty list, not an error.
  EXPECT_TRUE(expansion_terms("q", {}, ExpansionKind::Bo1).empty());

  // The question is kept unchanged and the terms follow it, separated by single spaces. The
  // separator after the question is written even when there are no terms, hence the trailing space
  // in the second case.
  EXPECT_EQ(expanded_query("Where is my dog?", Strings{"dog", "sleeps"}),
            "Where is my dog? dog sleeps");
  EXPECT_EQ(expanded_query("Q", Strings{}), "Q ");
}

// The variants through a memory service of a small haystack.
class HaystackScopedServiceTest : public ::testing::Test {
 protected:
  // Fills a fresh store for each test with three sessions. The hiking session shares "trail" and
  // "sister" with the question, the puppy session only "sister", and the bread session neither, so
  // the expected best session is clear. No session dates are given, so the turns are dated by the
  // question.
  void SetUp() override {
    LongMemEvalEntry e = entry("q1", "multi-session");
    // Contains none of the phrases that strip_temporal_phrases removes. The fusion test depends on
    // this: both of its searches then have the same text and the expected scores can be computed
    // from one plain search.
    e.question = "Which trail did I hike with my sister?";
    e.haystack_session_ids = {"s1", "s2", "s3"};
    e.haystack_sessions = {
        {{"user", "I hiked the Skyline trail with my sister on Saturday."},
         {"assistant", "The Skyline trail has a great view of the valley."}},
        {{"user", "My sister adopted a beagle puppy called Biscuit."}},
        {{"user", "I baked sourdough bread and it came out dense."}},
    };
    // The tests search with this copy, so question and stored haystack come from the same entry.
    entry_ = e;
    RunSettings settings;
    settings.ner_provider = Tier1NerProvider::Heuristic;
    // Built in place here because the service needs a store made from the settings above, which
    // don't exist yet when the fixture is constructed.
    service_.emplace(
        services::MemoryService::new_(pipeline::store::IndexStore::new_(store_options(settings))));
    // A failed write is fatal: a fatal failure in SetUp keeps the test body from running against
    // an empty store.
    ASSERT_TRUE(service_->add_batch(haystack_requests(e)).ok());
  }

  LongMemEvalEntry entry_;
  // Empty until SetUp has run; the tests dereference it without a check.
  std::optional<services::MemoryService> service_;
};

// Uses one plain search as the yardstick for both fusions. Since the two searches inside each
// fusion return the same list, the ids must match in order and the scores must follow from the
// plain ones.
TEST_F(HaystackScopedServiceTest, FusionsOfAPhraseFreeQuestion) {
  // The question's search as the variants make it: no reference date.
  records::memory_api::SearchRequest request;
  request.query = entry_.question;
  request.user_id = "benchmark-user";
  // Must equal the count passed to the fusions below, otherwise the lists could differ in length.
  // It is also fetch_count(10), the count for the default cut-offs.
  request.top_k = 40;
  auto plain = service_->search(request);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // Without this check an empty result would let the loops below pass without comparing anything.
  ASSERT_FALSE(plain->empty());
  // The sum of two equal scores is exactly twice the score, so the fused list is the plain one
  // with doubled scores.
  auto combsum = combsum_search(entry_.question, entry_.question_id, *service_, 40);
  ASSERT_TRUE(combsum.ok()) << combsum.error().message();
  ASSERT_EQ(combsum->size(), plain->size());
  for (size_t i = 0; i < plain->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*combsum)[i].id, (*plain)[i].id);
    EXPECT_EQ((*combsum)[i].score, 2 * (*plain)[i].score);
  }
  auto rrf = rrf_search(entry_.question, entry_.question_id, *service_, 40);
  ASSERT_TRUE(rrf.ok()) << rrf.error().message();
  ASSERT_EQ(rrf->size(), plain->size());
  for (size_t r = 0; r < rrf->size(); ++r) {
    EXPECT_EQ((*rrf)[r].id, (*plain)[r].id);
    // Computed in float, as in the fusion itself, so that the exact comparison holds.
    const float each = 1.0f / (static_cast<float>(r) + 61.0f);
    EXPECT_EQ((*rrf)[r].score, each + each);
  }
  // The first hit is a turn of the hiking session, on the plain path too.
  EXPECT_EQ(plain->front().session_id, "s1");
  // This path goes through the entry and not through the request above, so only the session of its
  // best hit is compared, not ids and scores.
  auto dated = run_search_path(entry_, SearchPath::Plain, *service_, 40);
  ASSERT_TRUE(dated.ok()) << dated.error().message();
  ASSERT_FALSE(dated->empty());
  EXPECT_EQ(dated->front().session_id, "s1");
}

// Each expansion searches the question's first 10 hits, mines them and searches the question with
// the kept terms, `fetch` hits, without a date.
TEST_F(HaystackScopedServiceTest, Expansions) {
  // Repeats by hand the request an expansion makes. It returns a value, so it can't use the ASSERT
  // macros, which return without one; a failed search is recorded and an empty list returned.
  const auto search = [this](std::string query, std::uint64_t top_k) {
    records::memory_api::SearchRequest request;
    request.query = std::move(query);
    request.user_id = "benchmark-user";
    request.top_k = top_k;
    auto hits = service_->search(request);
    EXPECT_TRUE(hits.ok()) << hits.error().message();
    return hits.ok() ? *hits : std::vector<SearchMemory>{};
  };
  // The first pass takes 10 hits whatever the final count is. It doesn't depend on the kind of
  // expansion, so one result serves all three.
  const std::vector<SearchMemory> first = search(entry_.question, 10);
  ASSERT_FALSE(first.empty());
  const std::vector<std::pair<SearchPath, ExpansionKind>> kinds = {
      {SearchPath::Prf, ExpansionKind::Prf},
      {SearchPath::Rm3, ExpansionKind::Rm3},
      {SearchPath::Bo1, ExpansionKind::Bo1}};
  for (const auto& [path, kind] : kinds) {
    SCOPED_TRACE(static_cast<int>(path));
    const Strings terms = expansion_terms(entry_.question, first, kind);
    // With no terms the second search would differ from the first by no word, and the test would
    // no longer show that the terms are used.
    EXPECT_FALSE(terms.empty());
    const std::vector<SearchMemory> expected = search(expanded_query(entry_.question, terms), 2);
    // The final count of 2 differs from the 10 of the first pass, so a mix-up of the two would
    // show: the result would have the wrong size, or the terms would come from too few hits.
    auto hits = run_search_path(entry_, path, *service_, 2);
    ASSERT_TRUE(hits.ok()) << hits.error().message();
    ASSERT_EQ(hits->size(), 2u);
    // Compares the complete hits, scores included. This holds because both searches run against
    // the same unchanged store.
    EXPECT_EQ(*hits, expected);
  }
}

TEST_F(HaystackScopedServiceTest, EmptyStore) {
  // A second service into which nothing is written; the fixture's own one is already filled.
  services::MemoryService empty =
      services::MemoryService::new_(pipeline::store::IndexStore::new_({}));
  // Each path must cope with no hits: the fusions merge empty lists, and the expansions find no
  // terms and search with the question and a trailing space. The outcome is an empty success, not
  // an error.
  for (const SearchPath path : {SearchPath::Plain, SearchPath::CombSum, SearchPath::Rrf,
                                SearchPath::Prf, SearchPath::Rm3, SearchPath::Bo1}) {
    auto hits = run_search_path(entry_, path, empty, 40);
    ASSERT_TRUE(hits.ok()) << hits.error().message();
    EXPECT_TRUE(hits->empty());
  }
}

// ---- aggregates and report ------------------------------------------------------------------

QueryMetrics record(std::string id, std::string type, double score, double total_ms) {
  QueryMetrics q;
  q.id = std::move(id);
  q.query = "question of " + q.id;
  q.question_type = std::move(type);
  q.question_date = "2023/05/30 (Tue) 23:40";
  q.recall_at_k = {{1, score}, {5, score}};
  q.recall_any_at_k = {{1, score}, {5, 1.0}};
  q.mrr = score;
  q.ndcg_at_10 = score / 2;
  q.timings.total_ms = total_ms;
  return q;
}

TEST(HaystackScopedBenchmarkTest, Aggregates) {
  RunSettings settings;
  settings.ks = {1, 5};
  // The scores 1, 0.5, 0 and 0.25 add up to 1.75. All of them, and their averages over 4 or 2, are
  // exact in binary.
  const BenchmarkReport report = build_report(
      {record("q1", "multi-session", 1.0, 3.0), record("q2", "knowledge-update", 0.5, 1.0),
       record("q3", "multi-session", 0.0, 2.0), record("q4", "Upper", 0.25, 4.0)},
      settings);
  const AggregateMetrics& all = report.aggregate;
  EXPECT_EQ(all.query_count, 4u);
  EXPECT_DOUBLE_EQ(all.recall_at_k.at(1), 1.75 / 4);
  EXPECT_DOUBLE_EQ(all.recall_any_at_k.at(5), 1.0);
  EXPECT_DOUBLE_EQ(all.mrr, 1.75 / 4);
  // The ndcg values are half the scores, so their sum is 0.875 and the mean 1.75 / 8.
  EXPECT_DOUBLE_EQ(all.ndcg_at_10, 1.75 / 8);
  // (3 + 1 + 2 + 4) / 4; the timings are averaged, not summed.
  EXPECT_DOUBLE_EQ(all.timings.total_ms, 2.5);
  EXPECT_EQ(all.timings.ranking_ms, 0.0);
  Strings types;
  for (const auto& [type, metrics] : report.by_question_type)
    types.push_back(type);
  // Types come in byte order, in which capitals sort before small letters, and not in the order in
  // which the questions had them.
  EXPECT_EQ(types, (Strings{"Upper", "knowledge-update", "multi-session"}));
  // q1 and q3 have this type, so the mean is (1 + 0) / 2. Each group is divided by its own count,
  // not by the four questions of the run.
  const TypeMetrics& multi = report.by_question_type.at("multi-session");
  EXPECT_EQ(multi.query_count, 2u);
  EXPECT_DOUBLE_EQ(multi.recall_at_k.at(1), 0.5);
  EXPECT_DOUBLE_EQ(multi.ndcg_at_10, 0.25);
  ASSERT_EQ(report.per_query.size(), 4u);
  // The questions stay in the order in which they were passed in, without regrouping by type.
  EXPECT_EQ(report.per_query[3].id, "q4");
}

// A report of no question, with every setting and its cut-offs.
const std::string kEmptyReport = R"json({
  "ner_provider": "Heuristic",
  "index_mode": "single",
  "structured_fact_retrieval": true,
  "combsum": false,
  "rrf": false,
  "prf": false,
  "rm3": false,
  "bo1": false,
  "text_rerank_ngram": false,
  "text_rerank_lcs": false,
  "aggregate": {
    "query_count": 0,
    "analysis_ms": 0.0,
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
    "timings": {
      "total_ms": 0.0,
      "refresh_ms": 0.0,
      "lexical_bm25_ms": 0.0,
      "snapshot_query_ms": 0.0,
      "rerank_ms": 0.0,
      "parse_ms": 0.0,
      "sparse_scoring_ms": 0.0,
      "lexical_merge_ms": 0.0,
      "posting_scoring_ms": 0.0,
      "routing_seed_ms": 0.0,
      "candidate_accumulation_ms": 0.0,
      "candidate_rank_ms": 0.0,
      "metadata_ms": 0.0,
      "graph_ms": 0.0,
      "entity_graph_ms": 0.0,
      "sequence_rerank_ms": 0.0,
      "evidence_ms": 0.0,
      "group_build_ms": 0.0,
      "group_sort_ms": 0.0,
      "ranking_ms": 0.0
    }
  },
  "by_question_type": {},
  "per_query": []
})json";

TEST(HaystackScopedBenchmarkTest, Report) {
  RunSettings settings;
  // The zero entries in the expected text come from these cut-offs: with no question to average,
  // the maps still list each one. They follow numeric order, so "10" comes after "5", which a sort
  // of the keys as text would not give.
  settings.ks = {1, 3, 5, 10};
  settings.ner_provider = Tier1NerProvider::Heuristic;
  // A comparison of the whole text pins the field order, the indentation by two spaces, the "0.0"
  // form of zero and the missing newline at the end.
  EXPECT_EQ(report_json(build_report({}, settings)), kEmptyReport);

  // The settings as given, even where an earlier variant took the path.
  settings.ks = {5};
  settings.ner_provider = Tier1NerProvider::Spacy;
  settings.index_mode = IndexModeArg::Segmented;
  settings.structured_fact_retrieval = false;
  // All five variants are on at once, although a run takes only one path. The report records what
  // was asked for, so all of them must read true.
  settings.combsum = settings.rrf = settings.prf = settings.rm3 = settings.bo1 = true;
  settings.text_rerank_ngram = true;
  // The quote in the id has to be escaped wherever it is printed, both in "id" and in the "query"
  // text derived from it.
  LongMemEvalEntry e = entry("q\"1", "multi-session");
  e.haystack_session_ids = {"s1", "s2"};
  e.answer_session_ids = {"s2"};
  const std::vector<SearchMemory> hits = {memory("m", 1.0f, "s2")};
  // The single hit is the single answer session, so recall, reciprocal rank and ndcg are all 1.
  const BenchmarkReport report =
      build_report({score_question(e, hits, settings.ks, 10, 0.5)}, settings);
  const std::string text = report_json(report);
  // The ordered variant keeps members in the order of the text. The plain nlohmann::json sorts
  // them by name and would hide a change of field order.
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
  Strings keys;
  for (const auto& [key, value] : parsed.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (Strings{"ner_provider", "index_mode", "structured_fact_retrieval", "combsum",
                           "rrf", "prf", "rm3", "bo1", "text_rerank_ngram", "text_rerank_lcs",
                           "aggregate", "by_question_type", "per_query"}));
  EXPECT_EQ(parsed.at("ner_provider"), "Spacy");
  EXPECT_EQ(parsed.at("index_mode"), "segmented");
  EXPECT_EQ(parsed.at("structured_fact_retrieval"), false);
  EXPECT_EQ(parsed.at("combsum"), true);
  EXPECT_EQ(parsed.at("bo1"), true);
  EXPECT_EQ(parsed.at("text_rerank_ngram"), true);
  EXPECT_EQ(parsed.at("text_rerank_lcs"), false);
  Strings type_keys;
  for (const auto& [key, value] : parsed.at("by_question_type").at("multi-session").items())
    type_keys.push_back(key);
  // The per-type entries carry no timings, unlike the overall aggregate.
  EXPECT_EQ(type_keys, (Strings{"query_count", "analysis_ms", "recall_at_k", "recall_any_at_k",
                                "mrr", "ndcg_at_10"}));
  // One question, in full.
  const size_t at = text.find("\"per_query\": [");
  ASSERT_NE(at, std::string::npos);
  // Compares everything from here to the end, so the closing brackets are covered too. Fields that
  // this benchmark doesn't fill are still written, as 0 or null, which keeps the shape of an entry
  // the same for each question.
  EXPECT_EQ(text.substr(at), R"json("per_query": [
    {
      "id": "q\"1",
      "query": "question of q\"1",
      "question_type": "multi-session",
      "question_date": "2023/05/30 (Tue) 23:40",
      "analysis_ms": 0.0,
      "candidate_session_ids": [
        "s1",
        "s2"
      ],
      "retrieved_session_ids": [
        "s2"
      ],
      "aggregation": null,
      "recall_at_k": {
        "5": 1.0
      },
      "recall_any_at_k": {
        "5": 1.0
      },
      "mrr": 1.0,
      "ndcg_at_10": 1.0,
      "timings": {
        "total_ms": 0.5,
        "refresh_ms": 0.0,
        "lexical_bm25_ms": 0.0,
        "snapshot_query_ms": 0.0,
        "rerank_ms": 0.0,
        "parse_ms": 0.0,
        "sparse_scoring_ms": 0.0,
        "lexical_merge_ms": 0.0,
        "posting_scoring_ms": 0.0,
        "routing_seed_ms": 0.0,
        "candidate_accumulation_ms": 0.0,
        "candidate_rank_ms": 0.0,
        "metadata_ms": 0.0,
        "graph_ms": 0.0,
        "entity_graph_ms": 0.0,
        "sequence_rerank_ms": 0.0,
        "evidence_ms": 0.0,
        "group_build_ms": 0.0,
        "group_sort_ms": 0.0,
        "ranking_ms": 0.0
      },
      "diagnostics": {
        "query_terms": 0,
        "expanded_terms": 0,
        "lexical_hits": 0,
        "candidates": 0,
        "snapshot_generation": 0,
        "shard_completeness": null
      },
      "segment_comparison": null
    }
  ]
})json");
}

// ---- the built program ----------------------------------------------------------------------

// Runs the program with its home and configuration folders in a temporary folder.
class HaystackScopedProgramTest : public ::testing::Test {
 protected:
  // `cwd` is the folder the program runs in; a relative --out path is resolved against it. Most
  // tests leave it empty.
  ProgramRun run(const Strings& args, const fs::path& cwd = {}) {
    return kelvarin::testing::run_program(KELVARIN_PROGRAMS_DIR "/haystack_scoped_benchmark", args,
                                          nullptr, cwd);
  }
  // The mini dataset with heuristic entities and `more`.
  ProgramRun run_mini(const Strings& more) {
    Strings args = {"--longmemeval", kMini, "--ner-provider", "heuristic"};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }

  // Declared before the two environment members because their initialisers read its path. Members
  // are destroyed in reverse order, so the folder also outlives the variables that point to it.
  TempDir home_{"scoped-home"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
};

// Checks the standard error of a run: the loading line, the announcement and one well-formed
// progress line per question; returns the question ids in order.
Strings progress_ids(const std::string& err, size_t count,
                     const std::optional<std::string>& type = std::nullopt) {
  // Static, so the pattern is compiled once and not for each call. It fixes the number format as
  // well: two decimals for the search time, three for the reciprocal rank.
  static const std::regex line(R"re(\[(\d+)/(\d+)\] (\S+) candidates=\d+ retrieved=\d+ )re"
                               R"re(search=\d+\.\d\dms mrr=\d\.\d\d\d)re");
  std::istringstream lines(err);
  std::string text;
  EXPECT_TRUE(std::getline(lines, text));
  EXPECT_EQ(text, "loading raw LongMemEval data...");
  EXPECT_TRUE(std::getline(lines, text));
  // The question type appears in this line only when one was asked for, and the count is the
  // number of questions left after selection.
  EXPECT_EQ(text, type ? "running " + std::to_string(count) +
                             " scoped questions for question_type=" + *type + "..."
                       : "running " + std::to_string(count) + " scoped questions...");
  Strings ids;
  while (std::getline(lines, text)) {
    std::smatch m;
    // The whole line has to match. A stray line, such as a warning on standard error, fails the
    // test and is skipped, so callers that expect other output must filter it out first.
    if (!std::regex_match(text, m, line)) {
      ADD_FAILURE() << "not a progress line: " << text;
      continue;
    }
    // Positions count from 1 without gaps. The loop can't tell whether lines are missing at the
    // end, which is why callers compare the returned ids or their number.
    EXPECT_EQ(m[1].str(), std::to_string(ids.size() + 1));
    EXPECT_EQ(m[2].str(), std::to_string(count));
    ids.push_back(m[3].str());
  }
  return ids;
}

// Member names in the order of the text, so that comparing the result checks the order as well as
// the names.
Strings member_names(const nlohmann::ordered_json& object) {
  Strings names;
  for (const auto& [name, value] : object.items())
    names.push_back(name);
  return names;
}

TEST_F(HaystackScopedProgramTest, MiniDataset) {
  const ProgramRun r = run_mini({});
  ASSERT_EQ(r.status, 0) << r.err;
  const Strings ids = {"q1", "q2", "q3", "q4", "q5", "q6"};
  EXPECT_EQ(progress_ids(r.err, 6), ids);
  ASSERT_FALSE(r.out.empty());
  // On standard output the report ends with a newline; in a file written with --out it does not.
  EXPECT_EQ(r.out.back(), '\n');
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(member_names(report),
            (Strings{"ner_provider", "index_mode", "structured_fact_retrieval", "combsum", "rrf",
                     "prf", "rm3", "bo1", "text_rerank_ngram", "text_rerank_lcs", "aggregate",
                     "by_question_type", "per_query"}));
  EXPECT_EQ(report.at("ner_provider"), "Heuristic");
  EXPECT_EQ(report.at("index_mode"), "single");
  EXPECT_EQ(report.at("structured_fact_retrieval"), true);
  EXPECT_EQ(report.at("aggregate").at("query_count"), 6);
  // A loose bound: rankings may shift a little without failing the test, but a search that mostly
  // misses would.
  EXPECT_GT(report.at("aggregate").at("mrr").get<double>(), 0.5);
  // Only the search time is measured.
  for (const auto& [key, value] : report.at("aggregate").at("timings").items()) {
    if (key == "total_ms") {
      EXPECT_GT(value.get<double>(), 0.0);
    } else {
      EXPECT_EQ(value.get<double>(), 0.0) << key;
    }
  }
  // Fatal, because the loop below reads one entry per expected id.
  ASSERT_EQ(report.at("per_query").size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto& q = report.at("per_query").at(i);
    EXPECT_EQ(q.at("id"), ids[i]);
    EXPECT_TRUE(q.at("aggregation").is_null());
    EXPECT_TRUE(q.at("segment_comparison").is_null());
    EXPECT_TRUE(q.at("diagnostics").at("shard_completeness").is_null());
    EXPECT_EQ(member_names(q.at("recall_at_k")), (Strings{"1", "3", "5", "10"}));
    EXPECT_GT(q.at("timings").at("total_ms").get<double>(), 0.0);
    EXPECT_EQ(q.at("timings").at("ranking_ms").get<double>(), 0.0);
  }
  // q3 lists "sharegpt_kQ3v9Zd_0" twice: written once, a candidate twice.
  const auto& q3 = report.at("per_query").at(2);
  // The repeated id is counted here because candidates are taken from the dataset's list and not
  // from the sessions written to the store.
  EXPECT_EQ(q3.at("candidate_session_ids").size(), 4u);
  // The answer of q1 is found first.
  EXPECT_EQ(report.at("per_query").at(0).at("retrieved_session_ids").at(0), "answer_8a1f2c01_1");
}

TEST_F(HaystackScopedProgramTest, WritesTheReportFile) {
  // A folder apart from the home folder; the program is started in it so that the relative
  // "r.json" ends up there.
  const TempDir dir("scoped-out");
  const ProgramRun r = run(
      {"--longmemeval", kMini, "--ner-provider", "heuristic", "--limit", "1", "--out", "r.json"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // With --out, standard output holds just this line, with the path as it was typed, and the
  // report goes to the file alone.
  EXPECT_EQ(r.out, "wrote benchmark report to r.json\n");
  EXPECT_EQ(progress_ids(r.err, 1), Strings{"q1"});
  const std::string file = read_whole_file(dir.path() / "r.json");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '}');
  EXPECT_EQ(nlohmann::ordered_json::parse(file).at("per_query").size(), 1u);
}

TEST_F(HaystackScopedProgramTest, Selection) {
  struct Case {
    Strings args;
    std::optional<std::string> type;
    Strings ids;
  };
  // Selecting nothing is not an error: the program announces 0 questions, prints a complete report
  // and exits with 0. The abstention type shows that the label is accepted but its questions are
  // still left out.
  const std::vector<Case> cases = {
      {{"--question-type", "multi-session", "--limit", "1"}, "multi-session", {"q4"}},
      {{"--question-type", "single-session-user_abs"}, "single-session-user_abs", {}},
      {{"--limit", "0"}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramRun r = run_mini(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(progress_ids(r.err, c.ids.size(), c.type), c.ids);
    const nlohmann::ordered_json report = nlohmann::ordered_json::parse(r.out);
    ASSERT_EQ(report.at("per_query").size(), c.ids.size());
    if (c.ids.empty()) {
      // Must be an empty object and not null, so that a reader can iterate over it without a
      // special case.
      EXPECT_EQ(report.at("by_question_type"), nlohmann::ordered_json::object());
      EXPECT_EQ(report.at("aggregate").at("query_count"), 0);
      for (const char* map : {"recall_at_k", "recall_any_at_k"}) {
        // Even without questions the default cut-offs are listed with 0.0.
        EXPECT_EQ(report.at("aggregate").at(map),
                  nlohmann::ordered_json::parse(R"({"1": 0.0, "3": 0.0, "5": 0.0, "10": 0.0})"));
      }
    } else {
      EXPECT_EQ(report.at("per_query").at(0).at("id"), c.ids[0]);
    }
  }
}

TEST_F(HaystackScopedProgramTest, VariantsAndStoreSwitches) {
  struct Case {
    Strings args;
    std::map<std::string, nlohmann::ordered_json> settings;  // report settings to check
  };
  // Runs the whole dataset once per row. The row with --combsum and --prf checks that both
  // switches are reported although only the first decides the search path. The last row shows that
  // --segment-compare is accepted while the comparison stays null.
  const std::vector<Case> cases = {
      {{"--combsum"}, {{"combsum", true}, {"rrf", false}}},
      {{"--rrf"}, {{"rrf", true}}},
      {{"--prf"}, {{"prf", true}}},
      {{"--rm3"}, {{"rm3", true}}},
      {{"--bo1"}, {{"bo1", true}}},
      {{"--combsum", "--prf"}, {{"combsum", true}, {"prf", true}}},
      {{"--index-mode", "segmented", "--segment-router", "kl"}, {{"index_mode", "segmented"}}},
      {{"--index-mode", "adaptive", "--segment-top-n", "2"}, {{"index_mode", "adaptive"}}},
      {{"--no-structured-fact-retrieval"}, {{"structured_fact_retrieval", false}}},
      {{"--structured-fact-retrieval"}, {{"structured_fact_retrieval", true}}},
      {{"--text-rerank-ngram", "--text-rerank-lcs", "--segment-compare"},
       {{"text_rerank_ngram", true}, {"text_rerank_lcs", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramRun r = run_mini(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(progress_ids(r.err, 6).size(), 6u);
    const nlohmann::ordered_json report = nlohmann::ordered_json::parse(r.out);
    for (const auto& [key, value] : c.settings)
      EXPECT_EQ(report.at(key), value) << key;
    EXPECT_EQ(report.at("aggregate").at("query_count"), 6);
    for (const auto& q : report.at("per_query")) {
      EXPECT_TRUE(q.at("segment_comparison").is_null());
      // The default cut-offs give a depth of 10, so no more sessions than that are listed although
      // 40 hits are fetched.
      EXPECT_LE(q.at("retrieved_session_ids").size(), 10u);
    }
  }
}

TEST_F(HaystackScopedProgramTest, CleanedKList) {
  // The parser hands on 10, 0, 3, 10. By the time of the report the zero is dropped, the repeated
  // 10 merged and the rest sorted.
  const ProgramRun r = run_mini({"--k", "10", "--k", "0", "--k", "3", "--k", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(r.out);
  // Numeric order; sorted as text, "10" would come before "3".
  const Strings expected = {"3", "10"};
  EXPECT_EQ(member_names(report.at("aggregate").at("recall_at_k")), expected);
  EXPECT_EQ(member_names(report.at("aggregate").at("recall_any_at_k")), expected);
  for (const auto& [type, metrics] : report.at("by_question_type").items())
    EXPECT_EQ(member_names(metrics.at("recall_at_k")), expected) << type;
  for (const auto& q : report.at("per_query"))
    EXPECT_EQ(member_names(q.at("recall_any_at_k")), expected);
}

TEST_F(HaystackScopedProgramTest, JudgeSwitch) {
  const TempDir dir("scoped-judge");
  const std::string log = (dir.path() / "requests").string();
  {
    // These variables are set for this block only, since the second half of the test must run
    // without them.
    const ScopedEnv bin("QUISET_BIN", KELVARIN_FAKE_JUDGE);
    const ScopedEnv requests("FAKE_JUDGE_LOG", log);
    const ProgramRun r = run_mini({"--tovrin", "--limit", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out).at("aggregate").at("query_count"), 2);
    // The judge was asked.
    EXPECT_FALSE(read_whole_file(log).empty());
  }
  // No judge program anywhere: the judge's answers are empty and the run goes on, whatever the
  // judge's client says about the missing program.
  const ScopedEnv no_bin("QUISET_BIN", nullptr);
  // Points the search path at a folder that holds no judge program, so that one installed on the
  // machine can't be picked up.
  const ScopedEnv path("PATH", dir.path().string());
  const ProgramRun r = run_mini({"--tovrin", "--limit", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.err);
  std::string line;
  std::string progress;
  while (std::getline(lines, line)) {
    // progress_ids treats each unknown line as a failure, so the client's messages about the
    // missing program are taken out before the rest is checked.
    if (!line.starts_with("tovrin daemon: ")) progress += line + "\n";
  }
  EXPECT_EQ(progress_ids(progress, 2), (Strings{"q1", "q2"}));
  EXPECT_EQ(nlohmann::ordered_json::parse(r.out).at("aggregate").at("query_count"), 2);
}

TEST_F(HaystackScopedProgramTest, Failures) {
  const TempDir dir("scoped-failures");
  // Never created; two cases below depend on its absence.
  const std::string missing = (dir.path() / "missing.json").string();
  // The mini file with one turn of q2 spoken by "system", which the memory API refuses.
  nlohmann::ordered_json refused = nlohmann::ordered_json::parse(read_whole_file(kMini));
  // The second entry, its second session, first turn. The question before it is left intact, so
  // the run is already under way when the failure comes.
  refused.at(1).at("haystack_sessions").at(1).at(0).at("role") = "system";
  const std::string refused_path = (dir.path() / "refused.json").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a program reads it.
  std::ofstream(refused_path) << refused.dump();
  const std::string malformed_path = (dir.path() / "malformed.json").string();
  // Well-formed JSON that lacks most fields of an entry, so it fails on the missing fields and not
  // on syntax.
  std::ofstream(malformed_path) << R"([{"question_id": "q1"}])";

  {
    // "--k 0" fails before anything is loaded.
    const ProgramRun r = run({"--longmemeval", missing, "--k", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: at least one positive --k value is required\n");
  }
  {
    const ProgramRun r = run({"--longmemeval", missing, "--ner-provider", "heuristic"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The cause is the system's own text for a missing file, printed under the message that names
    // the path.
    EXPECT_EQ(r.err, "loading raw LongMemEval data...\nError: failed to read " + missing +
                         "\n\nCaused by:\n    No such file or directory\n");
  }
  {
    const ProgramRun r = run({"--longmemeval", malformed_path, "--ner-provider", "heuristic"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the beginning is compared; which field is reported as missing is left open.
    EXPECT_TRUE(
        r.err.starts_with("loading raw LongMemEval data...\nError: failed to parse raw "
                          "LongMemEval JSON\n\nCaused by:\n    missing field"))
        << r.err;
  }
  {
    const ProgramRun r = run({"--longmemeval", refused_path, "--ner-provider", "heuristic"});
    EXPECT_EQ(r.status, 1);
    // Standard output stays empty although one question was finished: the report is printed at the
    // end or not at all.
    EXPECT_EQ(r.out, "");
    // q1 ran; q2's haystack is refused and ends the run without a report.
    EXPECT_NE(r.err.find("[1/6] q1 "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[2/6]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: failed to index haystack for q2\n\nCaused by:\n    "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("role must be user or assistant"), std::string::npos) << r.err;
  }
  {
    // The dataset is valid here, so status 2 can only come from the command line; failures during
    // a run give 1.
    const ProgramRun r = run({"--longmemeval", kMini, "--segment-router", "foo"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "--segment-router: invalid value 'foo'; possible values: sparse, kl, local, "
              "typed-evidence-multiplicative\nRun with --help for more information.\n");
  }
  {
    // The folder "no" doesn't exist, and the program is expected to fail and not to create it.
    // --limit 0 skips the questions, since a report is written even for none.
    const std::string out = (dir.path() / "no" / "r.json").string();
    const ProgramRun r =
        run({"--longmemeval", kMini, "--ner-provider", "heuristic", "--limit", "0", "--out", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Searched for within the output and not compared as a whole, because the loading and
    // announcement lines come before it and the cause follows.
    EXPECT_NE(r.err.find("Error: failed to write benchmark report to " + out), std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace kelvarin::evaluation::haystack_scoped_benchmark
