// The pieces of the query console (query_repl) that tests drive without a terminal: its command
// line, the add requests of a haystack and the two retrieval diagnostics printed per query. The
// interactive program body is in query_repl.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "evaluation/bench_command_line.hpp"
#include "evaluation/longmemeval_dataset.hpp"
#include "records/memory_api/write.hpp"

namespace kelvarin::index::model {
struct SearchResult;
struct QueryTimings;
struct QueryDiagnostics;
}  // namespace kelvarin::index::model

namespace kelvarin::evaluation::query_console {

using longmemeval_dataset::query_repl::Entry;
using longmemeval_dataset::query_repl::Turn;

struct Args {
  std::string longmemeval;
  std::string question_id;
  std::uint64_t top_k = 10;
  bool tovrin = false;
  bool show_native_claims = false;
};

using bench_command_line::ParseExit;

// Parses the argument vector (element 0 the program path).
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

// The user of every stored message and every search.
inline constexpr std::string_view kUser = "benchmark-user";

// One add request per stored haystack session, in haystack order. A position is stored when it
// has both an id and turns, its id was not claimed by an earlier session with turns, and one of
// its turns has content that is not blank. Messages are dated midnight UTC of the session's date
// (else the question's date) when it reads as a date.
std::vector<records::memory_api::AddRequest> add_requests(const Entry& entry);

// Appends the evidence block of one index run: the stage counts, the evidence groups by final
// score (the first 15, and every answer session's wherever it ranks), then the answer sessions
// that formed no group.
void print_evidence_diagnostics(std::string& out, std::uint64_t raw_index_results,
                                std::uint64_t service_results,
                                const index::model::QueryTimings& timings,
                                const index::model::QueryDiagnostics& diagnostics,
                                std::span<const std::string> answer_session_ids);

// Appends where each answer session first appears among an index run's results.
void print_answer_index_presence(std::string& out,
                                 std::span<const index::model::SearchResult> results,
                                 std::span<const std::string> answer_session_ids,
                                 std::string_view label);

}  // namespace kelvarin::evaluation::query_console
