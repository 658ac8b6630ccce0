// Program body "locomo_benchmark": how well the memory index finds the evidence sessions of the
// LoCoMo questions. Each conversation of the file becomes one in-memory index of its turns (one
// document per turn, grouped by session); each question is analysed and asked against its
// conversation's index, the hits are mapped to their sessions, and the ranked sessions are scored
// against the sessions the question's evidence names (recall and recall-any at each k, MRR,
// NDCG@10). The report averages them per category, overall and without the adversarial
// questions, with the index's query latencies, and lists every question.
//
//   locomo_benchmark --locomo locomo10.json --ner-provider heuristic --k 1 --k 5 --out r.json
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "evaluation/bench_command_line.hpp"
#include "evaluation/bench_support.hpp"
#include "evaluation/locomo_dataset.hpp"
#include "executables/program_result.hpp"
#include "pipeline/config.hpp"
#include "records/source.hpp"

namespace kelvarin::index::model {
class MemoryIndex;
}  // namespace kelvarin::index::model

namespace kelvarin::evaluation::locomo_benchmark {

using locomo_dataset::LocomoConversation;
using locomo_dataset::LocomoQa;
using locomo_dataset::LocomoTurn;

// The command line (command name "locomo-benchmark").
struct Args {
  std::string locomo;  // the dataset file
  // The cut-offs as given; the defaults only when "--k" is absent. The run cleans them
  // (bench_support::clean_ks).
  std::vector<std::uint64_t> ks{1, 3, 5, 10, 20};
  std::optional<std::uint64_t> limit_conversations;
  std::optional<std::string> out;
  pipeline::config::Tier1NerProvider ner_provider = pipeline::config::Tier1NerProvider::Spacy;
};

using bench_command_line::ParseExit;

// Parses the argument vector (element 0 the program path).
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

// One document per turn of the conversation, sessions ascending, turns in order. Fails with
// "failed to parse turns for {session key}" when a session's value is not a list of turns.
Result<std::vector<records::source::SourceDocument>> build_conversation_docs(
    const LocomoConversation& conversation);

// The session id of a turn document: the id before its first "::turn", or the whole id.
std::string_view evaluation_group_id(std::string_view doc_id);

// One question's result. Fields in report order.
struct QueryMetrics {
  std::string id;  // "{sample_id}_q{position in qa}"
  std::string conversation;
  std::string question;
  std::uint8_t category = 0;
  std::string category_label;
  std::vector<std::string> retrieved_session_ids;  // distinct, in rank order
  std::vector<std::string> relevant_session_ids;   // byte order
  bench_support::KMetrics recall_at_k;
  bench_support::KMetrics recall_any_at_k;
  double mrr = 0.0;
  double ndcg_at_10 = 0.0;
  double analysis_ms = 0.0;
  double total_ms = 0.0;  // the index query's own measure
};

// Analyses question `position` of conversation `sample_id`, asks the index for `top_k` hits and
// scores the sessions found at every k of `ks`.
QueryMetrics run_question(const index::model::MemoryIndex& index, std::string_view sample_id,
                          size_t position, const LocomoQa& qa, std::span<const std::uint64_t> ks,
                          size_t top_k);

struct Aggregate {
  std::uint64_t question_count = 0;
  bench_support::KMetrics recall_at_k;
  bench_support::KMetrics recall_any_at_k;
  double mrr = 0.0;
  double ndcg_at_10 = 0.0;
  double mean_latency_ms = 0.0;
  double p50_latency_ms = 0.0;
  double p95_latency_ms = 0.0;
};

// Means over `records` at each k of `ks`; zeros and empty maps for no records.
Aggregate aggregate_metrics(std::span<const QueryMetrics> records,
                            std::span<const std::uint64_t> ks);

// The value at position min(n - 1, round((n - 1) x p)) of the ascending `sorted` values, halves
// rounded away from zero; 0 for no values.
double latency_percentile(std::span<const double> sorted, double p);

inline constexpr std::string_view kDatasetName = "LoCoMo (snap-research/locomo locomo10.json)";

struct Report {
  pipeline::config::Tier1NerProvider ner_provider = pipeline::config::Tier1NerProvider::Spacy;
  std::string dataset{kDatasetName};
  std::uint64_t conversations = 0;
  std::map<std::string, Aggregate> by_category;  // left out of the JSON when empty
  Aggregate aggregate;
  Aggregate aggregate_no_adversarial;
  std::vector<QueryMetrics> per_query;  // by id, byte order
};

// The report over the records of a run, in run order.
Report build_report(std::vector<QueryMetrics> records, std::span<const std::uint64_t> ks,
                    pipeline::config::Tier1NerProvider ner_provider, std::uint64_t conversations);

// The report as pretty JSON, without a final line end.
std::string report_json(const Report& report);

// Reads the process arguments itself.
ProgramResult main();

}  // namespace kelvarin::evaluation::locomo_benchmark
