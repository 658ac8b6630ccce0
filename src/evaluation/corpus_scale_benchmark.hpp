// Program body "corpus_scale_benchmark": how index build time, query latency and retrieval
// quality change with the size of the corpus. Every distinct haystack session of a LongMemEval
// file becomes one document; for each corpus size the first N documents are indexed from
// nothing, up to `--queries` questions whose answer sessions all lie among them are asked (each
// only against its own haystack), and one CSV row gives the size, the questions asked, the build
// time, the median and 95th-percentile query latency and the share of questions that found an
// answer session.
//
//   corpus_scale_benchmark --longmemeval longmemeval_s.json --sizes 1000,5000 --sizes 25000
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "evaluation/bench_command_line.hpp"
#include "evaluation/longmemeval_dataset.hpp"
#include "executables/program_result.hpp"
#include "index/model/search_results.hpp"
#include "query/temporal_context.hpp"
#include "records/source.hpp"

namespace kelvarin::evaluation::corpus_scale_benchmark {

using longmemeval_dataset::corpus_scale::Entry;
using longmemeval_dataset::corpus_scale::Turn;

// The command line (command name "kelvarin").
struct Args {
  std::string longmemeval;  // the dataset file
  // The corpus sizes in documents, as given: each "--sizes" adds its comma-separated values; the
  // defaults only when the option is absent. The run sorts them and drops repeats.
  std::vector<std::uint64_t> sizes{1000, 5000, 10000, 25000};
  std::uint64_t queries = 100;  // the most questions asked per size
  std::uint64_t top_k = 10;     // hits per query, and the k of recall_any_at_k
};

using bench_command_line::ParseExit;

// Parses the argument vector (element 0 the program path).
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

// The document of one session: id, group and "longmemeval://{id}" source from the session id,
// the turns as "{role}: {content}" lines joined by "\n" (empty without turns), concept
// "conversation", the one heading "Conversation", and the content's byte length.
records::source::SourceDocument session_document(std::string_view session_id,
                                                 std::span<const Turn> turns);

// One document per distinct session id, in first-seen order (entries in file order, each entry's
// "haystack_session_ids" in order). A session takes the turns at its position in the entry that
// names it first, none when that entry's "haystack_sessions" is shorter; later occurrences are
// skipped whatever their turns.
std::vector<records::source::SourceDocument> build_corpus(std::span<const Entry> entries);

// The sizes a run measures: ascending, without repeats.
std::vector<std::uint64_t> measured_sizes(std::vector<std::uint64_t> sizes);

// The latencies sorted ascending by the total order of doubles.
void sort_latencies(std::span<double> latencies);

// Nearest rank over latencies sorted by sort_latencies: the value at the 1-based position
// ceil(n x q), computed in doubles (kept within 1..n); 0 for no values.
double nearest_rank_percentile(std::span<const double> sorted, double q);

// Whether a hit belongs to an answer session: its group id when it has one, else its doc id, is
// one of `answer_session_ids`.
bool found_answer_session(std::span<const index::model::SearchResult> hits,
                          std::span<const std::string> answer_session_ids);

// The first `limit` entries, in file order, whose answer sessions all lie in `subset_ids`; an
// entry without answer sessions never qualifies.
std::vector<const Entry*> eligible_entries(std::span<const Entry> entries,
                                           const query::DocIdSet& subset_ids, std::uint64_t limit);

// One CSV row.
struct SizeRow {
  std::uint64_t size = 0;  // documents indexed: the requested size capped at the corpus length
  std::uint64_t eligible_queries = 0;
  double build_ms = 0.0;
  double query_p50_ms = 0.0;
  double query_p95_ms = 0.0;
  double recall_any_at_k = 0.0;  // 0 without eligible questions
};

inline constexpr std::string_view kCsvHeader =
    "size,eligible_queries,build_ms,query_p50_ms,query_p95_ms,recall_any_at_k\n";

// "{size},{eligible},{build_ms:.2},{p50:.3},{p95:.3},{recall:.4}\n".
std::string format_row(const SizeRow& row);

// Indexes the first `size` corpus documents with the default pipeline options and asks the
// eligible questions, each restricted to its own haystack sessions within the subset. Only the
// index build and, per question, the allowed set and the query are timed. Fails with the build's
// error.
Result<SizeRow> measure_size(std::span<const records::source::SourceDocument> corpus,
                             std::span<const Entry> entries, std::uint64_t size,
                             std::uint64_t queries, std::uint64_t top_k);

// Reads the process arguments itself.
ProgramResult main();

}  // namespace kelvarin::evaluation::corpus_scale_benchmark
