// Program body "refresh_scaling_benchmark": how the index store's refresh grows with the corpus.
// For each size it fills a fresh in-memory store of the segmented layout with that many
// conversation documents, times the first refresh (every document pending: the cold refresh),
// then adds one new document at a time to an existing session and times each following refresh
// (the single-write refresh), and prints one line of a right-aligned table per size. The
// documents are synthetic session notes, or the distinct haystack sessions of a LongMemEval file
// repeated under replica ids when the size exceeds them. Only the refresh is timed, never an
// upsert; nothing is written to disk.
//
//   refresh_scaling_benchmark --sizes 1000,10000 --docs-per-session 25 --reps 3
//   refresh_scaling_benchmark --longmemeval longmemeval_s.json --sizes 500
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "evaluation/bench_command_line.hpp"
#include "evaluation/longmemeval_dataset.hpp"
#include "executables/program_result.hpp"
#include "pipeline/config.hpp"
#include "records/source.hpp"

namespace kelvarin::evaluation::refresh_scaling_benchmark {

using longmemeval_dataset::refresh_scaling::LmEntry;
using longmemeval_dataset::refresh_scaling::LmTurn;

// The command line (command name "kelvarin").
struct Args {
  // In the order given; every "--sizes" adds its list, the default only when none is given.
  std::vector<uint64_t> sizes{1000, 2500, 5000, 10000};
  std::optional<std::string> longmemeval;  // absent: synthetic documents
  uint64_t docs_per_session = 25;          // synthetic mode only
  uint64_t reps = 3;
};

using bench_command_line::ParseExit;

// Parses the argument vector (element 0 the program path).
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

// The checks of a parsed command line, in this order, the first failure returned: "--sizes must
// list at least one corpus size", "--sizes entries must be at least 1 (0 would divide by zero when
// assigning sessions)", "--docs-per-session must be at least 1", "--reps must be at least 1 (the
// median of zero runs is undefined)".
Status validate(const Args& args);

// ---- synthetic documents ----------------------------------------------------------------------

// The providers of the synthetic sessions: session s belongs to kProviders[s % 5].
inline constexpr std::string_view kProviders[] = {"claude", "codex", "gemini-cli", "agy", "dovi"};

// The words of the synthetic text.
inline constexpr std::string_view kWords[] = {
    "session",  "memory",     "project",   "agent",    "context",    "retrieval", "index",
    "segment",  "provider",   "model",     "token",    "query",      "document",  "record",
    "pipeline", "cache",      "refresh",   "snapshot", "routing",    "catalog",   "decision",
    "schema",   "migration",  "config",    "endpoint", "timeout",    "retry",     "fallback",
    "latency",  "throughput", "benchmark", "baseline", "regression", "release",   "branch",
    "commit",   "review",     "merge"};

// The text of document `doc_index` in session `session`: four sentences of 60 words, each word
// followed by a space and each sentence by ". ". The words are picked by a multiplicative hash in
// unsigned 64-bit wrap-around arithmetic, so every document differs and every run is the same.
std::string synthetic_text(uint64_t doc_index, uint64_t session);

// The synthetic document "session-recording:{provider}:{session:05}:{doc_index:06}" in the group
// "{provider}-session:{session:05}", authored by `provider`.
records::source::SourceDocument make_synthetic_doc(uint64_t doc_index, uint64_t session,
                                                   std::string_view provider);

// ---- LongMemEval documents --------------------------------------------------------------------

// One distinct haystack session: its id and its turns as "{role}: {content}" lines.
struct SessionText {
  std::string id;
  std::string text;

  bool operator==(const SessionText&) const = default;
};

// The distinct sessions of the entries, in order of first appearance (entries in file order, ids
// in list order). A session takes the turns at its id's position in the entry that names it
// first; an id beyond the entry's session list has no turns (empty text).
std::vector<SessionText> unique_sessions(std::span<const LmEntry> entries);

// The document "longmemeval:{id}" of a session, or with replica r > 0 "longmemeval:{id}#r{r}"
// (source and group id carry the same suffix, so each replica is a session of its own).
records::source::SourceDocument make_longmemeval_doc(const SessionText& session, uint64_t replica);

// The corpus of `size` documents over the sessions: document m is session m % U with replica
// m / U, where U is the number of sessions (at least one).
std::vector<records::source::SourceDocument> longmemeval_corpus(
    std::span<const SessionText> sessions, uint64_t size);

// ---- measurement ------------------------------------------------------------------------------

// The store every size is measured on: the default options in memory, the segmented layout routed
// sparsely to 3 segments, and the conversational rerank on.
pipeline::config::PipelineOptions store_options();

// One line of the table.
struct Row {
  uint64_t docs = 0;
  uint64_t segments = 0;
  uint64_t cold_refresh_ms = 0;
  uint64_t single_write_refresh_ms = 0;  // the median of the single-write refreshes

  bool operator==(const Row&) const = default;
};

// The median as reported: the element at floor(n / 2) of the sorted values, so the upper of the
// two middle values for an even count. `values` is not empty.
uint64_t median(std::vector<uint64_t> values);

// The table's header line, line end included:
// "    docs  segments    cold_refresh_ms single_write_refresh_ms\n".
std::string header_line();
// A row in the header's columns (right-aligned to 8, 9, 18 and 22 characters), line end included.
std::string format_row(const Row& row);

// Measures one size: synthetic documents when `sessions` is empty, else the LongMemEval sessions.
// Fails with the error of a refresh.
Result<Row> measure_size(const Args& args, std::span<const SessionText> sessions, uint64_t size);

// Reads the process arguments itself.
ProgramResult main();

}  // namespace kelvarin::evaluation::refresh_scaling_benchmark
