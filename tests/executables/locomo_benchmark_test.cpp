// The LoCoMo retrieval benchmark: its command line, the turn documents, the aggregates and the
// report, through the library and through the built program on the hand-written mini dataset.
#include "evaluation/locomo_benchmark.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "e2e/program.hpp"
#include "executables/command_line_cases.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::evaluation::locomo_benchmark {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::ProgramRun;
using kelvarin::testing::read_whole_file;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;
using pipeline::config::Tier1NerProvider;

const std::string kMini = KELVARIN_FIXTURES_DIR "/datasets/locomo_mini.json";
const std::string kGolden = KELVARIN_FIXTURES_DIR "/datasets/locomo_mini_report.json";

ProgramRun run_benchmark(const std::vector<std::string>& args, const fs::path& cwd = {}) {
  return kelvarin::testing::run_program(KELVARIN_PROGRAMS_DIR "/locomo_benchmark", args, nullptr,
                                        cwd);
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The report with the values of its timing keys replaced, which differ from run to run.
std::string mask_timings(const std::string& report) {
  static const std::regex timing(
      R"re(("(analysis_ms|total_ms|mean_latency_ms|p50_latency_ms|p95_latency_ms)": )[^,\n]+)re");
  return std::regex_replace(report, timing, "$1\"<ms>\"");
}

// ---- command line ---------------------------------------------------------------------------

TEST(LocomoBenchmarkTest, ParsesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::uint64_t> ks;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> out;
    Tier1NerProvider provider;
  };
  const std::vector<Case> cases = {
      {{"--locomo", "d.json"},
       {1, 3, 5, 10, 20},
       std::nullopt,
       std::nullopt,
       Tier1NerProvider::Spacy},
      {{"--locomo", "d.json", "--k", "5", "--k", "5", "--k", "0"},
       {5, 5, 0},
       std::nullopt,
       std::nullopt,
       Tier1NerProvider::Spacy},
      {{"--k=50", "--locomo=d.json", "--ner-provider", "heuristic", "--limit-conversations", "+2",
        "--out", "r.json"},
       {50},
       2,
       "r.json",
       Tier1NerProvider::Heuristic},
      {{"--locomo", "d.json", "--ner-provider", "spacy", "--limit-conversations", "0"},
       {1, 3, 5, 10, 20},
       0,
       std::nullopt,
       Tier1NerProvider::Spacy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Args args = testing::parsed_args(parse_args, "locomo_benchmark", c.args);
    EXPECT_EQ(args.locomo, "d.json");
    EXPECT_EQ(args.ks, c.ks);
    EXPECT_EQ(args.limit_conversations, c.limit);
    EXPECT_EQ(args.out, c.out);
    EXPECT_EQ(args.ner_provider, c.provider);
  }
}

TEST(LocomoBenchmarkTest, UsageErrorsAndHelp) {
  const std::string hint = "\nRun with --help for more information.\n";
  const std::vector<testing::ExitCase> cases = {
      {{"--locomo", "d.json", "--ner-provider", "Spacy"},
       2,
       "--ner-provider: invalid value 'Spacy'; possible values: heuristic, spacy" + hint},
      {{"--locomo", "d.json", "--bogus"},
       2,
       "The following argument was not expected: --bogus" + hint},
      {{"--k", "1"}, 2, "--locomo is required" + hint},
      {{"--locomo", "d.json", "--k", "x"},
       2,
       "--k: 'x' is not a decimal number (digits 0-9, optionally after '+')" + hint},
      {{"--locomo", "d.json", "--k", "1", "5"},
       2,
       "The following argument was not expected: 5" + hint},
      {{"--locomo", "d.json", "--limit-conversations", "-1"},
       2,
       "--limit-conversations: '-1' is not a decimal number (digits 0-9, optionally after '+')" +
           hint},
      {{"--bogus", "--help"}, 0, ""},
  };
  testing::expect_exits(parse_args, "locomo_benchmark", cases);
}

TEST(LocomoBenchmarkTest, HelpText) {
  std::variant<Args, ParseExit> parsed = parse_args({"locomo_benchmark", "-h"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
  EXPECT_EQ(std::get<ParseExit>(parsed).out,
            "Run the LoCoMo retrieval benchmark against Kelvarin\n"
            "\n"
            "Usage: locomo-benchmark [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -h,--help                                 Print help\n"
            "  --locomo LOCOMO REQUIRED                  Path to locomo10.json from "
            "snap-research/locomo\n"
            "  --k KS                                    Top-K values to evaluate. Repeat the flag "
            "to add multiple K values\n"
            "  --limit-conversations LIMIT_CONVERSATIONS Only process the first N conversations "
            "(smoke testing)\n"
            "  --out OUT                                 Optional output path for JSON results\n"
            "  --ner-provider NER_PROVIDER               Tier1 NER backend. `heuristic` reproduces "
            "the published docs/benchmark.md numbers; `spacy` is the current default\n");
}

// ---- documents ------------------------------------------------------------------------------

TEST(LocomoBenchmarkTest, TurnDocuments) {
  Result<locomo_dataset::Dataset<LocomoConversation>> dataset =
      locomo_dataset::read_conversations(R"([{"sample_id": "s1", "qa": [], "conversation": {
        "session_10": [{"speaker": "Ben", "dia_id": "D10:1", "text": "ten"}],
        "session_2": [{"speaker": "Ava", "dia_id": "D2:1", "text": "héllo"},
                      {"speaker": "Ben", "dia_id": "D2:2", "text": "b"},
                      {"speaker": "Ava", "dia_id": "D2:3", "text": "c"}],
        "session_2_date_time": "1:56 pm on 8 May, 2023",
        "session_3_date_time": "only a date",
        "session_10_date_time": null}}])");
  ASSERT_TRUE(dataset.ok()) << dataset.error().to_string();
  Result<std::vector<records::source::SourceDocument>> docs =
      build_conversation_docs(dataset->conversations.at(0));
  ASSERT_TRUE(docs.ok()) << docs.error().to_string();
  ASSERT_EQ(docs->size(), 4u);
  const records::source::SourceDocument& first = (*docs)[0];
  EXPECT_EQ(first.doc_id, "s1::session_2::turn0");
  EXPECT_EQ(first.source, "locomo/s1/session/2/turn/0");
  EXPECT_EQ(first.content, "Ava: héllo");
  EXPECT_EQ(first.concept_, "locomo-turn");
  EXPECT_EQ(first.headings, std::vector<std::string>{"session:s1::session_2"});
  EXPECT_TRUE(first.links.empty());
  EXPECT_EQ(first.group_id, "s1::session_2");
  EXPECT_EQ(first.timestamp, "1:56 pm on 8 May, 2023");
  EXPECT_EQ(first.doc_length, 6u);  // bytes of the text, not of the content
  EXPECT_EQ(first.author_agent, std::nullopt);
  EXPECT_TRUE(first.filters.empty());
  EXPECT_TRUE(first.key_phrases.empty());
  EXPECT_EQ(first.key_phrase_extraction_hash, "");
  // The third turn of session 2, whose evidence id would be D2:3.
  EXPECT_EQ((*docs)[2].doc_id, "s1::session_2::turn2");
  // Session 2 before session 10; the date-only session 3 makes no document.
  EXPECT_EQ((*docs)[3].doc_id, "s1::session_10::turn0");
  EXPECT_EQ((*docs)[3].timestamp, std::nullopt);
}

TEST(LocomoBenchmarkTest, ASessionThatIsNoListOfTurnsFails) {
  Result<locomo_dataset::Dataset<LocomoConversation>> dataset =
      locomo_dataset::read_conversations(R"([{"sample_id": "s1", "qa": [], "conversation": {
        "session_1": [], "session_2": null}}])");
  ASSERT_TRUE(dataset.ok());
  Result<std::vector<records::source::SourceDocument>> docs =
      build_conversation_docs(dataset->conversations.at(0));
  ASSERT_FALSE(docs.ok());
  EXPECT_EQ(docs.error().chain(),
            (std::vector<std::string>{"failed to parse turns for session_2",
                                      "invalid type: null, expected a sequence"}));
}

TEST(LocomoBenchmarkTest, EvaluationGroupId) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"conv::session_3::turn7", "conv::session_3"},
      {"conv::session_3", "conv::session_3"},
      {"a::turn1::turn2", "a"},
      {"::turn0", ""},
      {"", ""},
  };
  for (const auto& [doc_id, session] : cases)
    EXPECT_EQ(evaluation_group_id(doc_id), session) << doc_id;
}

// ---- aggregates -----------------------------------------------------------------------------

QueryMetrics record(std::string id, std::uint8_t category, double total_ms, double recall = 0.0) {
  QueryMetrics q;
  q.id = std::move(id);
  q.category = category;
  q.category_label = std::string(locomo_dataset::category_label(category));
  q.recall_at_k = {{1, recall}, {5, recall}};
  q.recall_any_at_k = {{1, recall}, {5, 1.0}};
  q.mrr = recall;
  q.ndcg_at_10 = recall / 2;
  q.total_ms = total_ms;
  return q;
}

TEST(LocomoBenchmarkTest, LatencyPercentiles) {
  struct Case {
    std::string name;
    std::vector<double> latencies;  // in run order
    double mean, p50, p95;
  };
  std::vector<double> twenty_one;
  for (int i = 21; i >= 1; --i)
    twenty_one.push_back(i);
  const std::vector<Case> cases = {
      {"one", {12.5}, 12.5, 12.5, 12.5},
      {"two", {10, 20}, 15, 20, 20},
      {"three", {30, 10, 20}, 20, 20, 30},
      {"twenty-one", twenty_one, 11, 11, 20},
  };
  const std::vector<std::uint64_t> ks = {1, 5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QueryMetrics> records;
    for (const double ms : c.latencies)
      records.push_back(record("q" + std::to_string(records.size()), 1, ms));
    const Aggregate a = aggregate_metrics(records, ks);
    EXPECT_EQ(a.question_count, c.latencies.size());
    EXPECT_DOUBLE_EQ(a.mean_latency_ms, c.mean);
    EXPECT_EQ(a.p50_latency_ms, c.p50);
    EXPECT_EQ(a.p95_latency_ms, c.p95);
  }
  EXPECT_EQ(latency_percentile({}, 0.5), 0.0);
}

TEST(LocomoBenchmarkTest, AggregatesAndReport) {
  const std::vector<std::uint64_t> ks = {1, 5};
  // In run order; ids out of byte order.
  std::vector<QueryMetrics> records = {record("s1_q2", 5, 3.0, 1.0), record("s1_q10", 0, 1.0, 0.5),
                                       record("s1_q1", 4, 2.0, 0.0)};
  const Report report = build_report(records, ks, Tier1NerProvider::Heuristic, 1);
  ASSERT_EQ(report.per_query.size(), 3u);
  EXPECT_EQ(report.per_query[0].id, "s1_q1");
  EXPECT_EQ(report.per_query[1].id, "s1_q10");
  EXPECT_EQ(report.per_query[2].id, "s1_q2");
  std::vector<std::string> labels;
  for (const auto& [label, aggregate] : report.by_category)
    labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"adversarial", "single-hop", "unknown"}));
  EXPECT_EQ(report.aggregate.question_count, 3u);
  EXPECT_DOUBLE_EQ(report.aggregate.recall_at_k.at(1), 0.5);
  EXPECT_DOUBLE_EQ(report.aggregate.recall_any_at_k.at(5), 1.0);
  EXPECT_DOUBLE_EQ(report.aggregate.ndcg_at_10, 0.25);
  // Category 0 stays among the questions that are not adversarial.
  EXPECT_EQ(report.aggregate_no_adversarial.question_count, 2u);
  EXPECT_DOUBLE_EQ(report.aggregate_no_adversarial.mrr, 0.25);
  EXPECT_EQ(report.aggregate_no_adversarial.p95_latency_ms, 2.0);

  // Only adversarial questions: nothing is left without them.
  const Report adversarial =
      build_report({record("a_q0", 5, 4.0, 1.0)}, ks, Tier1NerProvider::Heuristic, 1);
  EXPECT_EQ(adversarial.by_category.size(), 1u);
  EXPECT_EQ(adversarial.by_category.count("adversarial"), 1u);
  EXPECT_EQ(adversarial.aggregate_no_adversarial.question_count, 0u);
  EXPECT_TRUE(adversarial.aggregate_no_adversarial.recall_at_k.empty());
  EXPECT_EQ(adversarial.aggregate_no_adversarial.p95_latency_ms, 0.0);
}

const std::string kEmptyReport = R"json({
  "ner_provider": "Heuristic",
  "dataset": "LoCoMo (snap-research/locomo locomo10.json)",
  "conversations": 0,
  "aggregate": {
    "question_count": 0,
    "recall_at_k": {},
    "recall_any_at_k": {},
    "mrr": 0.0,
    "ndcg_at_10": 0.0,
    "mean_latency_ms": 0.0,
    "p50_latency_ms": 0.0,
    "p95_latency_ms": 0.0
  },
  "aggregate_no_adversarial": {
    "question_count": 0,
    "recall_at_k": {},
    "recall_any_at_k": {},
    "mrr": 0.0,
    "ndcg_at_10": 0.0,
    "mean_latency_ms": 0.0,
    "p50_latency_ms": 0.0,
    "p95_latency_ms": 0.0
  },
  "per_query": []
})json";

TEST(LocomoBenchmarkTest, ReportOfNoQuestions) {
  const std::vector<std::uint64_t> ks = {1, 3};
  EXPECT_EQ(report_json(build_report({}, ks, Tier1NerProvider::Heuristic, 0)), kEmptyReport);
}

// ---- the built program ----------------------------------------------------------------------

const std::string kProgress =
    "loading LoCoMo data...\nprocessing 2 conversations...\nconversation c1 done (12 "
    "questions)\nconversation c2 done (0 questions)\n";

TEST(LocomoBenchmarkProgramTest, MiniDatasetMatchesTheGolden) {
  const ProgramRun run =
      run_benchmark({"--locomo", kMini, "--ner-provider", "heuristic", "--k", "1", "--k", "5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, kProgress);
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');

  // The timings are numbers, one per question and three per aggregate.
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(run.out);
  ASSERT_EQ(report.at("per_query").size(), 12u);
  for (const auto& q : report.at("per_query")) {
    EXPECT_TRUE(q.at("analysis_ms").is_number_float());
    EXPECT_GE(q.at("total_ms").get<double>(), 0.0);
  }
  EXPECT_LE(report.at("aggregate").at("p50_latency_ms").get<double>(),
            report.at("aggregate").at("p95_latency_ms").get<double>());

  const std::string masked = mask_timings(run.out);
  if (std::getenv("KELVARIN_UPDATE_GOLDEN") != nullptr) {
    write_text(kGolden, masked);
    return;
  }
  EXPECT_EQ(masked, read_whole_file(kGolden)) << "golden file " << kGolden;
}

TEST(LocomoBenchmarkProgramTest, WritesTheReportFile) {
  const TempDir dir("locomo-out");
  const ProgramRun printed = run_benchmark(
      {"--locomo", kMini, "--ner-provider", "heuristic", "--limit-conversations", "1"});
  ASSERT_EQ(printed.status, 0) << printed.err;

  const ProgramRun run = run_benchmark({"--locomo", kMini, "--ner-provider", "heuristic",
                                        "--limit-conversations", "1", "--out", "r.json"},
                                       dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "wrote LoCoMo report to r.json\n");
  EXPECT_EQ(run.err,
            "loading LoCoMo data...\nprocessing 1 conversations...\nconversation c1 done (12 "
            "questions)\n");
  const std::string file = read_whole_file(dir.path() / "r.json");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '}');
  EXPECT_EQ(mask_timings(file) + "\n", mask_timings(printed.out));
}

TEST(LocomoBenchmarkProgramTest, NoConversations) {
  const ProgramRun run = run_benchmark(
      {"--locomo", kMini, "--ner-provider", "heuristic", "--limit-conversations", "0"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kEmptyReport + "\n");
  EXPECT_EQ(run.err, "loading LoCoMo data...\nprocessing 0 conversations...\n");
}

TEST(LocomoBenchmarkProgramTest, Failures) {
  const TempDir dir("locomo-failures");
  const std::string head = R"([{"sample_id": "c1", "qa": [)";
  const std::string turns = R"(], "conversation": {"session_1": [{"speaker": "Ava", )";
  struct Case {
    std::string name;
    std::optional<std::string> dataset;  // written to a file of its own and run with it
    std::vector<std::string> args;       // without a dataset
    int status;
    std::string err;
  };
  const std::string missing = dir / "missing.json";
  const std::string loading = "loading LoCoMo data...\n";
  const std::string parsing = loading + "Error: failed to parse LoCoMo JSON\n\nCaused by:\n    ";
  const std::string processing = loading + "processing 1 conversations...\n";
  const std::vector<Case> cases = {
      {"no positive k",
       std::nullopt,
       {"--locomo", missing, "--k", "0", "--ner-provider", "heuristic"},
       1,
       "Error: at least one positive --k value is required\n"},
      {"missing file",
       std::nullopt,
       {"--locomo", missing, "--ner-provider", "heuristic"},
       1,
       loading + "Error: failed to read " + missing +
           "\n\nCaused by:\n    No such file or directory\n"},
      {"category as a string",
       head + R"({"question": "q", "category": "3"}], "conversation": {}}])",
       {},
       1,
       parsing + "invalid type: string \"3\", expected u8 at line 1 column 61\n"},
      {"question twice",
       head + R"({"question": "q", "question": "r", "category": 1}], "conversation": {}}])",
       {},
       1,
       parsing + "duplicate field `question` at line 1 column 56\n"},
      {"turn without dia_id",
       head + turns + R"("text": "hi"}]}}])",
       {},
       1,
       processing + "Error: failed to parse turns for session_1\n\nCaused by:\n    missing field "
                    "`dia_id`\n"},
      {"session value null",
       head + turns + R"("dia_id": "D1:1", "text": "hi"}], "session_2": null}}])",
       {},
       1,
       processing +
           "Error: failed to parse turns for session_2\n\nCaused by:\n    invalid type: null, "
           "expected a sequence\n"},
      {"unknown option",
       std::nullopt,
       {"--locomo", kMini, "--verbose"},
       2,
       "The following argument was not expected: --verbose\nRun with --help for more "
       "information.\n"},
      {"provider spelled as in the report",
       std::nullopt,
       {"--locomo", kMini, "--ner-provider", "Spacy"},
       2,
       "--ner-provider: invalid value 'Spacy'; possible values: heuristic, spacy\nRun with --help "
       "for more information.\n"},
      {"report file not writable",
       std::nullopt,
       {"--locomo", kMini, "--ner-provider", "heuristic", "--limit-conversations", "0", "--out",
        dir / "no/r.json"},
       1,
       loading + "processing 0 conversations...\nError: failed to write report to " +
           (dir / "no/r.json") + "\n\nCaused by:\n    No such file or directory\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (c.dataset) {
      const std::string path = dir / ("case" + std::to_string(i) + ".json");
      write_text(path, *c.dataset);
      args = {"--locomo", path, "--ner-provider", "heuristic"};
    }
    const ProgramRun run = run_benchmark(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_FALSE(fs::exists(dir / "no"));
}

// The default entity provider where spaCy cannot run (the interpreter is missing): the run goes on
// with the heuristic ranker, says so, and its report names the ranker that ran.
TEST(LocomoBenchmarkProgramTest, DefaultProviderWithoutSpacyReportsTheHeuristicRanker) {
  const ScopedEnv interpreter("SPACY_PYTHON", "/nonexistent/python3");
  const ProgramRun run = run_benchmark({"--locomo", kMini, "--k", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("falling back to heuristic"), std::string::npos) << run.err;
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(report.at("ner_provider"), "Heuristic");
  EXPECT_EQ(report.at("aggregate").at("question_count"), 12);
}

// The default entity provider with a spaCy helper that answers (the fake one): the report names
// the provider, and no fallback is announced.
TEST(LocomoBenchmarkProgramTest, DefaultProviderWithTheSpacyHelper) {
  const TempDir dir("locomo-spacy");
  // An interpreter that answers with the fake helper whatever script it is handed ("-I", the
  // script, then the helper's own arguments), noting each start.
  const std::string python = dir / "python3";
  const std::string starts = dir / "starts";
  write_text(python, "#!/bin/sh\necho \"$@\" >> '" + starts +
                         "'\nshift 2\nexec /usr/bin/python3 -I " KELVARIN_TESTS_DIR
                         "/fakes/fake_spacy.py \"$@\"\n");
  ASSERT_EQ(::chmod(python.c_str(), 0700), 0);
  const ScopedEnv interpreter("SPACY_PYTHON", python);

  const ProgramRun run = run_benchmark({"--locomo", kMini, "--k", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, kProgress);
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(report.at("ner_provider"), "Spacy");
  EXPECT_EQ(report.at("aggregate").at("question_count"), 12);
  // One helper served both conversations.
  EXPECT_EQ(read_whole_file(starts), "-I " + kelvarin::tier1::default_script_path() + " --serve\n");
}

}  // namespace
}  // namespace kelvarin::evaluation::locomo_benchmark
