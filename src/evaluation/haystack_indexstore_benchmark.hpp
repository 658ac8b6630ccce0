// Program body "haystack_indexstore_benchmark": how well the index store's ordinary prepared-query
// path finds the evidence sessions of LongMemEval questions. Each question is asked against its
// own haystack only: a fresh in-memory index store of that haystack's turns (one document per
// turn, grouped by session) answers the question prepared at the question's date; the hits are
// mapped to their sessions, and the ranked sessions are scored against the question's answer
// sessions (recall and recall-any at each k, MRR, NDCG@10). The report averages them over all
// questions and per question type, with the mean store query time, and lists every question.
// Abstention questions are left out.
//
//   haystack_indexstore_benchmark --longmemeval longmemeval_s.json --ner-provider heuristic
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "evaluation/bench_command_line.hpp"
#include "evaluation/bench_support.hpp"
#include "evaluation/longmemeval_dataset.hpp"
#include "executables/program_result.hpp"
#include "pipeline/config.hpp"
#include "records/source.hpp"

namespace kelvarin::index::model {
struct SearchResult;
}  // namespace kelvarin::index::model

namespace kelvarin::evaluation::haystack_indexstore_benchmark {

using longmemeval_dataset::LongMemEvalEntry;
using longmemeval_dataset::LongMemEvalTurn;

// The command line (command name "haystack-indexstore-benchmark").
struct Args {
  std::string longmemeval;  // the dataset file
  // The cut-offs as given; the defaults only when "--k" is absent. The run cleans them
  // (bench_support::clean_ks).
  std::vector<std::uint64_t> ks{1, 3, 5, 10};
  std::optional<std::uint64_t> limit;
  std::optional<std::string> question_type;
  std::optional<std::string> out;
  pipeline::config::Tier1NerProvider ner_provider = pipeline::config::Tier1NerProvider::Spacy;
};

using bench_command_line::ParseExit;

// Parses the argument vector (element 0 the program path).
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

// The entries a run evaluates, in file order: abstention questions left out, then only those of
// `question_type` when given (exact text), then at most `limit` of them.
std::vector<LongMemEvalEntry> select_entries(std::vector<LongMemEvalEntry> entries,
                                             std::optional<std::uint64_t> limit,
                                             const std::optional<std::string>& question_type);

// One document per turn of the entry's sessions, sessions in haystack order, turns in order.
// Session i exists while both its id and its turns do; it is dated by haystack_dates[i], else by
// the question's date, with a year/month/day date written with dashes.
std::vector<records::source::SourceDocument> question_documents(const LongMemEvalEntry& entry);

// The session of a hit: its group id, else its doc id up to the first "::turn" (the whole id when
// there is none).
std::string evaluation_group_id(const index::model::SearchResult& hit);

// One question's result. Fields in report order.
struct QueryMetrics {
  std::string id;
  std::string query;
  std::string question_type;
  std::string question_date;                       // as the file writes it
  std::vector<std::string> candidate_session_ids;  // the haystack's ids, repeats included
  std::vector<std::string> relevant_session_ids;   // byte order
  std::vector<std::string> retrieved_session_ids;  // distinct, in rank order
  bench_support::KMetrics recall_at_k;
  bench_support::KMetrics recall_any_at_k;
  double mrr = 0.0;
  double ndcg_at_10 = 0.0;
  double query_ms = 0.0;
};

// Scores the hits of `entry`'s query (best first) at every k of `ks`. The relevant sessions are
// the answer sessions that the haystack lists.
QueryMetrics score_question(const LongMemEvalEntry& entry,
                            std::span<const index::model::SearchResult> hits,
                            std::span<const std::uint64_t> ks, double query_ms);

// Means over a set of questions, in their order; every k of the run, zeros for no questions.
struct AggregateMetrics {
  std::uint64_t query_count = 0;
  bench_support::KMetrics recall_at_k;
  bench_support::KMetrics recall_any_at_k;
  double mrr = 0.0;
  double ndcg_at_10 = 0.0;
  double average_query_ms = 0.0;
};

// The means over the questions of one type.
using TypeMetrics = AggregateMetrics;

AggregateMetrics aggregate_metrics(std::span<const QueryMetrics> records,
                                   std::span<const std::uint64_t> ks);
// One entry per question type among `records`, in byte order of the type.
std::map<std::string, TypeMetrics> aggregate_by_question_type(std::span<const QueryMetrics> records,
                                                              std::span<const std::uint64_t> ks);

inline constexpr std::string_view kQueryPath = "IndexStore::query_prepared";

struct BenchmarkReport {
  pipeline::config::Tier1NerProvider ner_provider = pipeline::config::Tier1NerProvider::Spacy;
  std::string query_path{kQueryPath};
  AggregateMetrics aggregate;
  std::map<std::string, TypeMetrics> by_question_type;
  std::vector<QueryMetrics> per_query;  // in evaluation order
};

// The report over the records of a run, in evaluation order.
BenchmarkReport build_report(std::vector<QueryMetrics> records, std::span<const std::uint64_t> ks,
                             pipeline::config::Tier1NerProvider ner_provider);

// Selects the entries, asks every selected question against a store of its own haystack, fetching
// max(largest k, 10) turns, and builds the report. `ks` is cleaned (ascending, positive, without
// repeats). Progress goes to standard error; a store build or query error ends the run.
Result<BenchmarkReport> run_benchmark(std::vector<LongMemEvalEntry> entries,
                                      std::span<const std::uint64_t> ks,
                                      std::optional<std::uint64_t> limit,
                                      const std::optional<std::string>& question_type,
                                      pipeline::config::Tier1NerProvider ner_provider);

// The report as pretty JSON, without a final line end.
std::string report_json(const BenchmarkReport& report);

// Reads the process arguments itself.
ProgramResult main();

}  // namespace kelvarin::evaluation::haystack_indexstore_benchmark
