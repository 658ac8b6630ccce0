// Program body "haystack_scoped_benchmark": how well the memory service finds the evidence
// sessions of LongMemEval questions when it holds one question's haystack and nothing else. Each
// selected question gets a fresh in-memory store and memory service; its haystack sessions are
// written as chat memories through the memory API (one request per session), the question is
// searched once (plain, or through one of the fusion and expansion variants), the hits become a
// ranked list of sessions, and that list is scored against the answer sessions (recall and
// recall-any at each k, MRR, NDCG@10). The report lists every question with its search time and
// averages them over all questions and per question type. Abstention questions are left out.
//
//   haystack_scoped_benchmark --longmemeval longmemeval_s.json --ner-provider heuristic --rrf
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
#include "evaluation/longmemeval_dataset.hpp"
#include "executables/program_result.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/config.hpp"
#include "records/memory_api/search.hpp"
#include "records/memory_api/write.hpp"

namespace kelvarin::services {
class MemoryService;
}  // namespace kelvarin::services

namespace kelvarin::evaluation::haystack_scoped_benchmark {

using longmemeval_dataset::LongMemEvalEntry;
using longmemeval_dataset::LongMemEvalTurn;
using records::memory_api::AddRequest;
using records::memory_api::SearchMemory;

// ---- command line (command name "haystack-scoped-benchmark") -----------------------------------

// How a question's segmented store routes a query; "typed-evidence-multiplicative" is the
// strategy the resident service calls "gated-coverage-local", "local" its
// "local-distinctiveness", and "kl" one it does not offer.
enum class SegmentRouterArg : std::uint8_t { Sparse, Kl, Local, TypedEvidenceMultiplicative };

enum class IndexModeArg : std::uint8_t { Single, Segmented, Adaptive };

// "single", "segmented" or "adaptive", as on the command line and in the report.
std::string_view index_mode_name(IndexModeArg mode);

// Fields in the order of the options of the help.
struct Args {
  std::string longmemeval;  // the dataset file
  // The cut-offs as given; the defaults only when "--k" is absent. main cleans them.
  std::vector<std::uint64_t> ks{1, 3, 5, 10};
  std::optional<std::uint64_t> limit;
  std::optional<std::string> question_type;
  bool tovrin = false;
  bool structured_fact_retrieval = true;  // a flag whose default is already on
  bool no_structured_fact_retrieval = false;
  bool combsum = false;
  bool rrf = false;
  bool prf = false;
  bool rm3 = false;
  bool bo1 = false;
  std::optional<std::string> out;
  bool text_rerank_ngram = false;
  bool text_rerank_lcs = false;
  bool segment_compare = false;  // accepted and ignored: the report never compares segments
  std::uint64_t segment_top_n = 3;
  SegmentRouterArg segment_router = SegmentRouterArg::TypedEvidenceMultiplicative;
  pipeline::config::Tier1NerProvider ner_provider = pipeline::config::Tier1NerProvider::Spacy;
  IndexModeArg index_mode = IndexModeArg::Single;
};

using bench_command_line::ParseExit;

// Parses the argument vector (element 0 the program path).
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

// ---- the run ---------------------------------------------------------------------------------

// What a run is asked to do, from the parsed command line with its k list cleaned.
struct RunSettings {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> question_type;
  std::vector<std::uint64_t> ks;  // ascending, positive, without repeats
  std::uint64_t segment_top_n = 3;
  SegmentRouterArg segment_router = SegmentRouterArg::TypedEvidenceMultiplicative;
  pipeline::config::Tier1NerProvider ner_provider = pipeline::config::Tier1NerProvider::Spacy;
  IndexModeArg index_mode = IndexModeArg::Single;
  bool combsum = false;
  bool rrf = false;
  bool prf = false;
  bool rm3 = false;
  bool bo1 = false;
  bool text_rerank_ngram = false;
  bool text_rerank_lcs = false;
  bool structured_fact_retrieval = true;
};

// The settings of a run of `args` over the cleaned cut-offs `ks`.
RunSettings run_settings(const Args& args, std::vector<std::uint64_t> ks);

// The store options of every question: the defaults with the layout, routing, entity provider,
// text reranks and structured-fact switch of `settings`. The routing and segment counts are
// filled in whatever the layout; the adaptive maximum is 2 x max(segment_top_n, 1).
pipeline::config::PipelineOptions store_options(const RunSettings& settings);

// How many ranked sessions a question keeps: max(largest k, 10).
std::uint64_t ranking_depth(std::span<const std::uint64_t> ks);
// The top_k of every final search: 4 x depth, saturating.
std::uint64_t fetch_count(std::uint64_t depth);

// The entries a run evaluates, in file order: abstention questions left out (an id ending in
// "_abs" or one of the four abstention types), then only those of `question_type` when given
// (exact text), then at most `limit` of them.
std::vector<LongMemEvalEntry> select_entries(std::vector<LongMemEvalEntry> entries,
                                             std::optional<std::uint64_t> limit,
                                             const std::optional<std::string>& question_type);

// The writes of a question's haystack, one request per session in haystack order. A position
// counts while it has both an id and a session; a session without turns is skipped, as is a later
// session with turns under an id already seen; turns with blank content are dropped and a session
// left without messages writes nothing. Each message carries the session date's midnight (UTC, in
// milliseconds), the date read from haystack_dates[p] or else the question date; none when the
// date does not read.
std::vector<AddRequest> haystack_requests(const LongMemEvalEntry& entry);

// One question's result. Fields in report order; "aggregation" and "segment_comparison" are
// always null and "analysis_ms" 0.
struct QueryMetrics {
  std::string id;
  std::string query;
  std::string question_type;
  std::string question_date;
  double analysis_ms = 0.0;
  std::vector<std::string> candidate_session_ids;  // the haystack's ids, repeats included
  std::vector<std::string> retrieved_session_ids;  // distinct, in rank order, at most depth
  bench_support::KMetrics recall_at_k;
  bench_support::KMetrics recall_any_at_k;
  double mrr = 0.0;
  double ndcg_at_10 = 0.0;
  index::model::QueryTimings timings;          // total_ms is the search time; the rest stay 0
  index::model::QueryDiagnostics diagnostics;  // all zeros, no shard completeness
};

// Scores the hits of `entry`'s search (best first): their sessions, each at its first hit, cut to
// `depth`, against the answer sessions that the haystack lists.
QueryMetrics score_question(const LongMemEvalEntry& entry, std::span<const SearchMemory> hits,
                            std::span<const std::uint64_t> ks, std::uint64_t depth,
                            double search_ms);

// Means over the questions of one type; for no questions, zeros at every k.
struct TypeMetrics {
  std::uint64_t query_count = 0;
  double analysis_ms = 0.0;
  bench_support::KMetrics recall_at_k;
  bench_support::KMetrics recall_any_at_k;
  double mrr = 0.0;
  double ndcg_at_10 = 0.0;
};

// The same over all questions, with the timings.
struct AggregateMetrics : TypeMetrics {
  index::model::QueryTimings timings;  // each field the mean of that field
};

struct BenchmarkReport {
  pipeline::config::Tier1NerProvider ner_provider = pipeline::config::Tier1NerProvider::Spacy;
  IndexModeArg index_mode = IndexModeArg::Single;
  bool structured_fact_retrieval = true;
  bool combsum = false;
  bool rrf = false;
  bool prf = false;
  bool rm3 = false;
  bool bo1 = false;
  bool text_rerank_ngram = false;
  bool text_rerank_lcs = false;
  AggregateMetrics aggregate;
  std::map<std::string, TypeMetrics> by_question_type;  // byte order of the type
  std::vector<QueryMetrics> per_query;                  // in the order the questions ran
};

// The report of a run's records, with the settings it reports.
BenchmarkReport build_report(std::vector<QueryMetrics> records, const RunSettings& settings);

// Selects the questions and answers each against a memory service of its own haystack, with the
// path the settings choose; progress on standard error. The first failed write or search ends the
// run ("failed to index haystack for {id}", "search failed for {id}", or a variant's message).
Result<BenchmarkReport> run_scoped_benchmark(std::vector<LongMemEvalEntry> entries,
                                             const RunSettings& settings);

// The report as pretty JSON, without a final line end.
std::string report_json(const BenchmarkReport& report);

// ---- retrieval variants (haystack_scoped_variants.cpp) ---------------------------------------

// Which path a question's search takes: the first variant switched on in this order, else plain.
enum class SearchPath : std::uint8_t { Plain, CombSum, Rrf, Prf, Rm3, Bo1 };
SearchPath search_path(const RunSettings& settings);

// The user of every write and search of the run.
inline constexpr std::string_view kBenchmarkUser = "benchmark-user";

// The text with the relative time phrases of a fixed list deleted ("last week", "two weeks ago",
// ...; exact bytes, case-sensitive, in list order, ignoring word boundaries), then its white space
// collapsed to single spaces.
std::string strip_temporal_phrases(std::string_view text);

// The fusions: the question and its stripped form, `fetch` hits each, merged per memory id by the
// sum of scores (CombSUM) or of 1 / (rank + 61) (RRF), best first, at most `fetch`. Each memory
// keeps its first-seen hit; equal scores keep first-seen order.
Result<std::vector<SearchMemory>> combsum_search(std::string_view question,
                                                 std::string_view question_id,
                                                 services::MemoryService& service,
                                                 std::uint64_t fetch);
Result<std::vector<SearchMemory>> rrf_search(std::string_view question,
                                             std::string_view question_id,
                                             services::MemoryService& service, std::uint64_t fetch);

// The expansions: the question's first 10 hits give terms that are appended to the question for a
// search of `fetch` hits: PRF by count (20 terms), RM3 by summed score (15), Bo1 by the
// Bose-Einstein weight (20).
Result<std::vector<SearchMemory>> prf_search(std::string_view question,
                                             std::string_view question_id,
                                             services::MemoryService& service, std::uint64_t fetch);
Result<std::vector<SearchMemory>> rm3_search(std::string_view question,
                                             std::string_view question_id,
                                             services::MemoryService& service, std::uint64_t fetch);
Result<std::vector<SearchMemory>> bo1_search(std::string_view question,
                                             std::string_view question_id,
                                             services::MemoryService& service, std::uint64_t fetch);

// The steps of the variants without a service, for the variants above and their tests.
enum class FusionKind : std::uint8_t { CombSum, Rrf };
// Merges the hit lists of the query variants, in variant order.
std::vector<SearchMemory> fuse_hits(std::span<const std::vector<SearchMemory>> lists,
                                    FusionKind kind, std::uint64_t fetch);

enum class ExpansionKind : std::uint8_t { Prf, Rm3, Bo1 };
struct WeightedTerm {
  std::string term;
  float weight = 0.0f;

  bool operator==(const WeightedTerm&) const = default;
};
// Every candidate term of the first-pass hits with its weight, in order of first occurrence: the
// lower-cased content's white-space pieces reduced to letters and digits, at least 3 bytes long,
// neither a stopword of the kind nor a white-space token of the lower-cased question.
std::vector<WeightedTerm> weigh_terms(std::string_view question,
                                      std::span<const SearchMemory> first_pass, ExpansionKind kind);
// The kept terms, best first (equal weights in order of first occurrence): 20, or 15 for RM3.
std::vector<std::string> expansion_terms(std::string_view question,
                                         std::span<const SearchMemory> first_pass,
                                         ExpansionKind kind);
// The question, one space, and the terms joined by single spaces.
std::string expanded_query(std::string_view question, std::span<const std::string> terms);

// Runs the path the settings choose for one question: one search of `fetch` hits at the
// question's date, or a variant (which passes no date).
Result<std::vector<SearchMemory>> run_search_path(const LongMemEvalEntry& entry, SearchPath path,
                                                  services::MemoryService& service,
                                                  std::uint64_t fetch);

// Reads the process arguments itself.
ProgramResult main();

}  // namespace kelvarin::evaluation::haystack_scoped_benchmark
