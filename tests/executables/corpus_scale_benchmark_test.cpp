// The corpus scale benchmark: its command line, the session corpus, the eligible questions, the
// nearest-rank percentiles, the CSV rows, the allowed set of a question, and the built program on
// the hand-written LongMemEval sample.
#include "evaluation/corpus_scale_benchmark.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "e2e/program.hpp"
#include "executables/command_line_cases.hpp"
#include "index/model/memory_index.hpp"
#include "pipeline/build.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::evaluation::corpus_scale_benchmark {
namespace {

using kelvarin::testing::ProgramRun;
using kelvarin::testing::TempDir;
using records::source::SourceDocument;

// Tests the benchmark from its parts up to the whole program: argument parsing, turning dataset
// entries into a corpus, choosing questions, scoring hits, percentiles and row text, then
// measure_size, which joins these over a real index. The last group starts the built executable
// and compares its exit status and both output streams. Timings vary between runs, so they are
// masked or only bounded, while sizes, question counts and recall are compared exactly. Several
// expectations depend on the order of the corpus, because a size selects that many documents from
// its front.
const std::string kMini = KELVARIN_FIXTURES_DIR "/datasets/lme_mini.json";

ProgramRun run_benchmark(const std::vector<std::string>& args) {
  return kelvarin::testing::run_program(KELVARIN_PROGRAMS_DIR "/corpus_scale_benchmark", args);
}

void write_text(const std::string& path, const std::string& text) {
  // The temporary stream is closed when the statement ends, so the program started next reads a
  // complete file.
  std::ofstream(path, std::ios::binary) << text;
}

// The CSV with its three timing columns replaced, after checking that each has the decimals of
// its column.
std::string mask_timings(const std::string& csv) {
  // The first group keeps size and question count, the second keeps recall. A row whose timings
  // have other decimals does not match and stays unmasked, so the caller's comparison fails and
  // shows the real numbers.
  static const std::regex row(R"re((\d+,\d+),\d+\.\d{2},\d+\.\d{3},\d+\.\d{3},(\d+\.\d{4})\n)re");
  return std::regex_replace(csv, row, "$1,<ms>,<ms>,<ms>,$2\n");
}

Entry entry(std::string question, std::vector<std::string> answers,
            std::vector<std::string> haystack, std::vector<std::vector<Turn>> sessions = {}) {
  // Session ids and turn lists are parallel: the turns at index i belong to the haystack id at
  // index i. Tests that need just the ids leave the sessions empty.
  return Entry{std::move(question), std::move(answers), std::move(haystack), std::move(sessions)};
}

// ---- command line ---------------------------------------------------------------------------

TEST(CorpusScaleBenchmarkTest, ParsesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::uint64_t> sizes;
    std::uint64_t queries;
    std::uint64_t top_k;
  };
  // The sizes come out of parsing unsorted and with repeats, as in {5, 2, 100, 5}; ordering them
  // is left to measured_sizes. The first case fixes the defaults, and the last shows that the
  // largest 64-bit value is accepted for top_k.
  const std::vector<Case> cases = {
      {{"--longmemeval", "d.json"}, {1000, 5000, 10000, 25000}, 100, 10},
      // Each occurrence adds its values, in the order given.
      {{"--longmemeval", "d.json", "--sizes", "5,2", "--sizes", "100", "--sizes", "+5"},
       {5, 2, 100, 5},
       100,
       10},
      {{"--sizes=0", "--longmemeval=d.json", "--queries", "0", "--top-k", "+3"}, {0}, 0, 3},
      {{"--longmemeval", "d.json", "--top-k", "18446744073709551615"},
       {1000, 5000, 10000, 25000},
       100,
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Args args = testing::parsed_args(parse_args, "corpus_scale_benchmark", c.args);
    EXPECT_EQ(args.longmemeval, "d.json");
    EXPECT_EQ(args.sizes, c.sizes);
    EXPECT_EQ(args.queries, c.queries);
    EXPECT_EQ(args.top_k, c.top_k);
  }
}

TEST(CorpusScaleBenchmarkTest, UsageErrorsAndHelp) {
  const std::string hint = "\nRun with --help for more information.\n";
  // Sizes are split at commas before each piece is parsed, so a doubled or trailing comma leaves
  // an empty piece, which is refused. 18446744073709551616 is 2^64, one more than fits. A second
  // --queries is an error, whereas --sizes may be repeated. The last case shows help winning over
  // an unknown option, with status 0.
  const std::vector<testing::ExitCase> cases = {
      {{"--sizes", "10"}, 2, "--longmemeval is required" + hint},
      {{"--longmemeval", "d.json", "--sizes", "5,,2"},
       2,
       "--sizes: '' is not a decimal number" + hint},
      {{"--longmemeval", "d.json", "--sizes", "5,"},
       2,
       "--sizes: '' is not a decimal number" + hint},
      {{"--longmemeval", "d.json", "--sizes", "5 2"},
       2,
       "--sizes: '5 2' is not a decimal number (digits 0-9, optionally after '+')" + hint},
      {{"--longmemeval", "d.json", "--sizes", "1,18446744073709551616"},
       2,
       "--sizes: '18446744073709551616' is too large (the largest value is "
       "18446744073709551615)" +
           hint},
      {{"--longmemeval", "d.json", "--queries", "-1"},
       2,
       "--queries: '-1' is not a decimal number (digits 0-9, optionally after '+')" + hint},
      {{"--longmemeval", "d.json", "--queries", "1", "--queries", "2"},
       2,
       "--queries: At Most 1 required but received 2" + hint},
      {{"--longmemeval", "d.json", "--top_k", "3"},
       2,
       "The following arguments were not expected: 3 --top_k" + hint},
      {{"--longmemeval", "d.json", "-k", "3"},
       2,
       "The following arguments were not expected: 3 -k" + hint},
      {{"--bogus", "--help"}, 0, ""},
  };
  testing::expect_exits(parse_args, "corpus_scale_benchmark", cases);
}

TEST(CorpusScaleBenchmarkTest, HelpText) {
  std::variant<Args, ParseExit> parsed = parse_args({"corpus_scale_benchmark", "--help"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
  // The whole text is compared, column padding included, so renaming an option or changing its
  // description means updating this string. The name in the usage line does not follow the program
  // path passed in.
  EXPECT_EQ(std::get<ParseExit>(parsed).out,
            "Measure Kelvarin retrieval scaling on LongMemEval-S\n"
            "\n"
            "Usage: kelvarin [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -h,--help                          Print help\n"
            "  --longmemeval LONGMEMEVAL REQUIRED\n"
            "  --sizes SIZES                      Corpus sizes (unique sessions) to benchmark\n"
            "  --queries QUERIES\n"
            "  --top-k TOP_K\n");
}

// ---- corpus and questions -------------------------------------------------------------------

TEST(CorpusScaleBenchmarkTest, SessionDocument) {
  // A turn with no text still gets its line, role and trailing space included, and no newline
  // follows the last turn.
  const std::vector<Turn> turns = {{"user", "héllo"}, {"assistant", ""}, {"user", "bye"}};
  const SourceDocument doc = session_document("answer_1", turns);
  EXPECT_EQ(doc.doc_id, "answer_1");
  EXPECT_EQ(doc.source, "longmemeval://answer_1");
  EXPECT_EQ(doc.content, "user: héllo\nassistant: \nuser: bye");
  EXPECT_EQ(doc.concept_, "conversation");
  EXPECT_EQ(doc.headings, std::vector<std::string>{"Conversation"});
  EXPECT_TRUE(doc.links.empty());
  EXPECT_TRUE(doc.key_phrases.empty());
  EXPECT_EQ(doc.key_phrase_extraction_hash, "");
  // The group id repeats the session id, and found_answer_session looks at it before the document
  // id.
  EXPECT_EQ(doc.group_id, "answer_1");
  EXPECT_EQ(doc.timestamp, std::nullopt);
  EXPECT_EQ(doc.author_agent, std::nullopt);
  // Here that makes 34 bytes for 33 characters.
  EXPECT_EQ(doc.doc_length, doc.content.size());  // bytes: "é" counts two
  EXPECT_TRUE(doc.filters.empty());

  const SourceDocument empty = session_document("s", {});
  EXPECT_EQ(empty.content, "");
  EXPECT_EQ(empty.doc_length, 0u);
}

TEST(CorpusScaleBenchmarkTest, CorpusTakesEachSessionOnceInFirstSeenOrder) {
  // The first sighting decides the text: the later "a" with "x" and the later "b" with "second b"
  // are both dropped. An id without turns still becomes a document with empty content, so "c"
  // counts towards the corpus size. Turns without an id, as in q3, are left out.
  const std::vector<Entry> entries = {
      entry("q1", {"b"}, {"a", "b", "a"},
            {{{"user", "first a"}}, {{"user", "b"}}, {{"user", "x"}}}),
      // "b" again with other turns, then "c" beyond the end of the session list.
      entry("q2", {}, {"b", "c"}, {{{"user", "second b"}}}),
      entry("q3", {}, {}, {{{"user", "no id"}}}),
      entry("q4", {}, {"d"}, {{}}),
  };
  const std::vector<SourceDocument> corpus = build_corpus(entries);
  ASSERT_EQ(corpus.size(), 4u);
  EXPECT_EQ(corpus[0].doc_id, "a");
  EXPECT_EQ(corpus[0].content, "user: first a");
  EXPECT_EQ(corpus[1].doc_id, "b");
  EXPECT_EQ(corpus[1].content, "user: b");
  EXPECT_EQ(corpus[2].doc_id, "c");
  EXPECT_EQ(corpus[2].content, "");
  EXPECT_EQ(corpus[3].doc_id, "d");
  EXPECT_EQ(corpus[3].content, "");
}

TEST(CorpusScaleBenchmarkTest, MeasuredSizes) {
  EXPECT_EQ(measured_sizes({5000, 1000, 5000}), (std::vector<std::uint64_t>{1000, 5000}));
  // Zero is kept as a size of its own; it gives a row for an empty corpus.
  EXPECT_EQ(measured_sizes({5, 2, 100, 0, 2}), (std::vector<std::uint64_t>{0, 2, 5, 100}));
  EXPECT_EQ(measured_sizes({}), std::vector<std::uint64_t>{});
}

TEST(CorpusScaleBenchmarkTest, EligibleQuestions) {
  // A question is eligible when it has answers and all of them are in the subset: "a and c" is
  // left out for {"a", "b"}. The haystack plays no part, so "a" qualifies although its "z" is in
  // no subset.
  const std::vector<Entry> entries = {
      entry("no answers", {}, {"a"}),           entry("a", {"a"}, {"a", "z"}),
      entry("a and c", {"a", "c"}, {"a", "c"}), entry("b", {"b"}, {"b"}),
      entry("a again", {"a"}, {"a"}),
  };
  struct Case {
    query::DocIdSet subset;
    std::uint64_t limit;
    std::vector<std::string> questions;
  };
  // The limit cuts the list in dataset order after filtering, so a limit of 2 keeps "a" and "a and
  // c" even though the first entry is skipped. The empty subset also guards the entry without
  // answers, whose empty list would otherwise count as fully contained.
  const std::vector<Case> cases = {
      {{"a"}, 100, {"a", "a again"}},
      {{"a", "b"}, 100, {"a", "b", "a again"}},
      {{"a", "b", "c"}, 100, {"a", "a and c", "b", "a again"}},
      {{"a", "b", "c"}, 2, {"a", "a and c"}},
      {{"a", "b", "c"}, 0, {}},
      {{}, 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.questions));
    std::vector<std::string> questions;
    // The result holds pointers to entries, not copies, so the entries must outlive it. Their
    // question texts serve as labels here.
    for (const Entry* e : eligible_entries(entries, c.subset, c.limit))
      questions.push_back(e->question);
    EXPECT_EQ(questions, c.questions);
  }
}

TEST(CorpusScaleBenchmarkTest, HitsMatchTheSessionOfAResult) {
  auto hit = [](std::string doc_id, std::optional<std::string> group_id) {
    index::model::SearchResult result;
    result.doc_id = std::move(doc_id);
    result.group_id = std::move(group_id);
    return result;
  };
  const std::vector<std::string> answers = {"s1", "s2"};
  // The group id wins over the doc id.
  EXPECT_TRUE(found_answer_session(std::vector{hit("x", "s2")}, answers));
  // The document id is an answer, but the group id that is present is not, so there is no
  // fallback.
  EXPECT_FALSE(found_answer_session(std::vector{hit("s1", "x")}, answers));
  // One matching result is enough, at whatever rank. The second one has no group id, so its
  // document id is compared.
  EXPECT_TRUE(found_answer_session(std::vector{hit("x", "y"), hit("s1", std::nullopt)}, answers));
  EXPECT_FALSE(found_answer_session(std::vector{hit("x", std::nullopt)}, answers));
  EXPECT_FALSE(found_answer_session({}, answers));
}

// ---- percentiles and rows -------------------------------------------------------------------

TEST(CorpusScaleBenchmarkTest, NearestRankPercentiles) {
  // Filled in descending order so that the sort has work to do; the percentile function itself
  // expects sorted input.
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i)
    hundred.push_back(static_cast<double>(i));
  sort_latencies(hundred);
  // Must follow the sort: the first 21 values are then 1 to 21, and each value equals its rank.
  std::vector<double> twenty_one(hundred.begin(), hundred.begin() + 21);
  const std::vector<double> one = {7.25};
  struct Case {
    std::string name;
    std::vector<double> sorted;
    double q;
    double expected;
  };
  // The rank is ceil(q * n), counted from 1, and the value at that rank is returned without
  // interpolation. For 21 values and q = 0.95 that is ceil(19.95) = 20, hence 20.0. No values at
  // all give 0.
  const std::vector<Case> cases = {
      {"none", {}, 0.5, 0.0},
      {"none, 95th", {}, 0.95, 0.0},
      {"one", one, 0.5, 7.25},
      {"one, 95th", one, 0.95, 7.25},
      {"hundred: the 50th smallest", hundred, 0.5, 50.0},
      {"hundred: the 95th smallest", hundred, 0.95, 95.0},
      {"two: the first", {1.0, 2.0}, 0.5, 1.0},
      {"two: the second", {1.0, 2.0}, 0.95, 2.0},
      {"twenty-one: rank ceil(10.5)", twenty_one, 0.5, 11.0},
      {"twenty-one: rank ceil(19.95)", twenty_one, 0.95, 20.0},
      {"hundred: the largest", hundred, 1.0, 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nearest_rank_percentile(c.sorted, c.q), c.expected);
  }
}

TEST(CorpusScaleBenchmarkTest, LatenciesSortByTheTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Plain < gives no valid ordering for std::sort once a NaN is present, so the sort needs a total
  // order that also places NaN and the two zeros.
  std::vector<double> latencies = {nan, 3.0, 0.0, -0.0, 1.0};
  sort_latencies(latencies);
  EXPECT_TRUE(std::signbit(latencies[0]));  // -0 before +0
  // Negative and positive zero compare equal, so this alone could not tell them apart; the sign
  // bit checks do.
  EXPECT_EQ(latencies[0], 0.0);
  EXPECT_FALSE(std::signbit(latencies[1]));
  EXPECT_EQ(latencies[2], 1.0);
  EXPECT_EQ(latencies[3], 3.0);
  EXPECT_TRUE(std::isnan(latencies[4]));  // not a number last
  // Five values: ceil(2.5) = 3 picks 1.0, and ceil(4.75) = 5 picks the NaN at the end.
  EXPECT_EQ(nearest_rank_percentile(latencies, 0.5), 1.0);
  EXPECT_TRUE(std::isnan(nearest_rank_percentile(latencies, 0.95)));
}

TEST(CorpusScaleBenchmarkTest, RowFormat) {
  EXPECT_EQ(kCsvHeader,
            "size,eligible_queries,build_ms,query_p50_ms,query_p95_ms,recall_any_at_k\n");
  // Build time has two decimals, the query times three and recall four. mask_timings relies on the
  // same widths, so the two must change together.
  EXPECT_EQ(format_row({25000, 100, 1234.5678, 3.14159, 12.0, 2.0 / 3.0}),
            "25000,100,1234.57,3.142,12.000,0.6667\n");
  EXPECT_EQ(format_row({0, 0, 0.004, 0.0, 0.0, 0.0}), "0,0,0.00,0.000,0.000,0.0000\n");
  // 0.125 is exact in binary, so the tie goes to the even digit and prints 0.12. 0.0005 and 0.0015
  // are stored slightly above their decimal values and therefore round up.
  EXPECT_EQ(format_row({13, 7, 0.125, 0.0005, 0.0015, 1.0}), "13,7,0.12,0.001,0.002,1.0000\n");
}

// ---- the allowed set of a question ------------------------------------------------------------

std::vector<SourceDocument> violin_documents() {
  // Order and wording both matter to the tests below. "a" repeats "violin" and also has "lessons",
  // so it outranks the others for "violin lessons"; "c" has both words and beats "b", which has
  // one. A corpus size of two means "a" and "b".
  return {session_document("a", std::vector<Turn>{{"user", "violin violin violin lessons"}}),
          session_document("b", std::vector<Turn>{{"user", "one violin at home"}}),
          session_document("c", std::vector<Turn>{{"user", "violin lessons every week"}})};
}

// Only the allowed documents reach the full-text channel and the scorer.
TEST(CorpusScaleBenchmarkTest, TheAllowedSetRestrictsBothChannels) {
  Result<index::model::MemoryIndex> index = pipeline::build::build_query_snapshot(
      violin_documents(), pipeline::config::PipelineOptions{});
  ASSERT_TRUE(index.ok()) << index.error().to_string();
  const std::string question = "violin lessons";

  // The baseline without a context: all three documents match, so any smaller count below comes
  // from the allowed set.
  const index::model::QueryOutput open = index->query({.query = question, .top_k = 10});
  ASSERT_EQ(open.results.size(), 3u);
  EXPECT_EQ(open.diagnostics.lexical_hits, 3u);

  // The empty set is a real restriction that lets nothing through; it does not mean "no
  // restriction".
  for (const query::DocIdSet& allowed :
       {query::DocIdSet{"b"}, query::DocIdSet{"b", "c", "unknown"}, query::DocIdSet{}}) {
    SCOPED_TRACE(allowed.size());
    query::TemporalQueryContext context;
    // The context stores a pointer to the set, and the query gets a pointer to the context, so
    // both must stay alive until the query returns.
    context.allowed_doc_ids = &allowed;
    const index::model::QueryOutput output =
        index->query({.query = question, .top_k = 10, .context = &context});
    // An allowed id that is not in the index adds nothing: {"b", "c", "unknown"} expects 3 - 1 =
    // 2.
    const size_t known = allowed.size() - (allowed.contains("unknown") ? 1 : 0);
    EXPECT_EQ(output.diagnostics.lexical_hits, known);
    EXPECT_EQ(output.diagnostics.candidates, known);
    EXPECT_EQ(output.results.size(), known);
    for (const index::model::SearchResult& hit : output.results)
      EXPECT_TRUE(allowed.contains(hit.doc_id)) << hit.doc_id;
  }
}

// A session outside the question's haystack never answers it, however well it matches.
TEST(CorpusScaleBenchmarkTest, QuestionsSeeOnlyTheirOwnHaystack) {
  const std::vector<SourceDocument> corpus = violin_documents();
  const std::vector<Entry> entries = {
      entry("violin lessons", {"b"}, {"b"}),
      entry("violin lessons", {"b"}, {"a", "b", "c"}),
      // "c" is in the haystack but not in a subset of two documents.
      entry("violin lessons", {"c"}, {"b", "c"}),
  };
  // The numbers are the corpus size, the question limit and top_k. With top_k 1 a question counts
  // as a hit just when its best allowed document is an answer. The third entry needs "c", which is
  // not among the first two documents, so two questions remain.
  Result<SizeRow> two = measure_size(corpus, entries, 2, 100, 1);
  ASSERT_TRUE(two.ok()) << two.error().to_string();
  EXPECT_EQ(two->size, 2u);
  EXPECT_EQ(two->eligible_queries, 2u);
  EXPECT_EQ(two->recall_any_at_k, 0.5);  // the first finds "b"; the second gets "a" first
  EXPECT_GE(two->build_ms, 0.0);
  EXPECT_LE(two->query_p50_ms, two->query_p95_ms);

  Result<SizeRow> all = measure_size(corpus, entries, 50, 100, 1);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  // The requested 50 is cut to the three documents there are, and the row reports the real size.
  EXPECT_EQ(all->size, 3u);
  EXPECT_EQ(all->eligible_queries, 3u);
  EXPECT_EQ(all->recall_any_at_k, 2.0 / 3.0);  // the third finds "c" over "b"

  // A question limit of 0 leaves no latencies and nothing to divide recall by; the row must then
  // hold zeros and not NaN.
  Result<SizeRow> none = measure_size(corpus, entries, 3, 0, 1);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(none->eligible_queries, 0u);
  EXPECT_EQ(none->query_p50_ms, 0.0);
  EXPECT_EQ(none->query_p95_ms, 0.0);
  EXPECT_EQ(none->recall_any_at_k, 0.0);
}

// ---- the built program ----------------------------------------------------------------------

const std::string kLoaded = "loaded 13 unique sessions from 8 questions\n";

TEST(CorpusScaleBenchmarkProgramTest, MiniDataset) {
  struct Case {
    std::vector<std::string> args;
    std::string masked;
  };
  const std::string header = std::string(kCsvHeader);
  // The second column is the number of questions asked: 13 sessions make seven eligible, and
  // --queries 5 cuts that to five. With --top-k 1 one of the seven misses, and 6/7 prints as
  // 0.8571. Repeats are removed from the sizes as requested, before they are cut to the corpus
  // length, so 14,100,14 still gives two rows that both read 13.
  const std::vector<Case> cases = {
      // Sizes ascending; a size beyond the corpus prints the corpus length.
      {{"--sizes", "5,2", "--sizes", "100", "--queries", "5"},
       header +
           "2,2,<ms>,<ms>,<ms>,1.0000\n5,3,<ms>,<ms>,<ms>,1.0000\n13,5,<ms>,<ms>,<ms>,1.0000\n"},
      {{"--sizes", "100", "--top-k", "1"}, header + "13,7,<ms>,<ms>,<ms>,0.8571\n"},
      // Two sizes beyond the corpus: two rows of the whole corpus.
      {{"--sizes", "14,100,14", "--queries", "0"},
       header + "13,0,<ms>,<ms>,<ms>,0.0000\n13,0,<ms>,<ms>,<ms>,0.0000\n"},
      {{"--sizes", "0"}, header + "0,0,<ms>,<ms>,<ms>,0.0000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"--longmemeval", kMini};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = run_benchmark(args);
    ASSERT_EQ(run.status, 0) << run.err;
    // The progress line goes to standard error, which leaves standard output as pure CSV.
    EXPECT_EQ(run.err, kLoaded);
    EXPECT_EQ(mask_timings(run.out), c.masked) << run.out;
  }
}

TEST(CorpusScaleBenchmarkProgramTest, NoEligibleQuestionPrintsZeroTimes) {
  const ProgramRun run = run_benchmark({"--longmemeval", kMini, "--sizes", "1", "--queries", "9"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The query times are literal zeros here, so they are matched directly; the build time alone may
  // vary.
  const std::regex row(R"re(1,0,\d+\.\d{2},0\.000,0\.000,0\.0000\n)re");
  // The header is cut off by its length. The match must then cover the whole remainder, so a
  // second row would fail.
  const std::string rows = run.out.substr(kCsvHeader.size());
  EXPECT_TRUE(std::regex_match(rows, row)) << run.out;
}

TEST(CorpusScaleBenchmarkProgramTest, Failures) {
  const TempDir dir("corpus-scale-failures");
  struct Case {
    std::string name;
    std::optional<std::string> dataset;  // written to a file of its own and run with it
    std::vector<std::string> args;       // without a dataset
    int status;
    std::string err;
  };
  const std::string missing = dir / "missing.json";
  const std::string parsing = "Error: failed to parse LongMemEval JSON\n\nCaused by:\n    ";
  // Status 1 marks a failed run and 2 a usage error. A file that cannot be opened fails before
  // parsing, so its message lacks the parsing context. Columns count from 1 and point at where the
  // problem became known: a missing field is reported at the closing brace of its object (column
  // 32, or 58 for the turn), and the null at its last letter, column 44.
  const std::vector<Case> cases = {
      {"missing file",
       std::nullopt,
       {"--longmemeval", missing},
       1,
       "Error: No such file or directory\n"},
      {"not an array",
       R"({"question": "q"})",
       {},
       1,
       parsing + "invalid type: map, expected a sequence at line 1 column 0\n"},
      {"missing question",
       R"([{"haystack_session_ids": ["s"]}])",
       {},
       1,
       parsing + "missing field `question` at line 1 column 32\n"},
      {"null list",
       R"([{"question": "q", "haystack_sessions": null}])",
       {},
       1,
       parsing + "invalid type: null, expected a sequence at line 1 column 44\n"},
      {"turn without content",
       R"([{"question": "q", "haystack_sessions": [[{"role": "user"}]]}])",
       {},
       1,
       parsing + "missing field `content` at line 1 column 58\n"},
      {"trailing text", R"([] x)", {}, 1, parsing + "trailing characters at line 1 column 4\n"},
      {"sizes not a number",
       std::nullopt,
       {"--longmemeval", kMini, "--sizes", "ten"},
       2,
       "--sizes: 'ten' is not a decimal number (digits 0-9, optionally after '+')\nRun with "
       "--help for more information.\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (c.dataset) {
      // The case index gives each dataset its own file, so no case reads what another one wrote.
      const std::string path = dir / ("case" + std::to_string(i) + ".json");
      write_text(path, *c.dataset);
      args = {"--longmemeval", path};
    }
    const ProgramRun run = run_benchmark(args);
    EXPECT_EQ(run.status, c.status);
    // Not even the CSV header may appear when a run fails.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(CorpusScaleBenchmarkProgramTest, AnEmptyFileLoadsNoSessions) {
  const TempDir dir("corpus-scale-empty");
  const std::string path = dir / "empty.json";
  write_text(path, "[]\n");
  // An empty array is a valid dataset. The requested size 3 is cut to 0, and the row for it is
  // still printed.
  const ProgramRun run = run_benchmark({"--longmemeval", path, "--sizes", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "loaded 0 unique sessions from 0 questions\n");
  EXPECT_EQ(mask_timings(run.out), std::string(kCsvHeader) + "0,0,<ms>,<ms>,<ms>,0.0000\n");
}

}  // namespace
}  // namespace kelvarin::evaluation::corpus_scale_benchmark
