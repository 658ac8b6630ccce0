// Program body "project_memory_recency_benchmark": how fresh the memories are that a persisted
// project memory holds and returns. It reads the records file of a store, sorts every record by
// the age of its timestamp into fresh, warm and cold, rebuilds an in-memory index from the
// records, asks eight fixed project queries for five hits each, and prints the age distribution of
// the corpus and of the hits as JSON. It judges nothing: there is no pass rule.
//
//   project_memory_recency_benchmark --records .kelvarin/memory/semantic/records.json
//
//   PersistedRecords file = *load_records(path);
//   Tally tally = *evaluate(std::move(file.records), common::date::today_utc());
//   std::string json = *report(tally, path);   // or all three: *run(Args{path})
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/date.hpp"
#include "common/error.hpp"
#include "evaluation/bench_command_line.hpp"
#include "executables/program_result.hpp"
#include "index/model/search_results.hpp"
#include "records/document.hpp"
#include "records/source.hpp"

namespace kelvarin::common::json {
class Value;
}  // namespace kelvarin::common::json

namespace kelvarin::evaluation::project_memory_recency_benchmark {

// Where a project keeps its memory's records, from the project's folder.
inline constexpr std::string_view kDefaultRecordsPath = ".kelvarin/memory/semantic/records.json";

// The command line.
struct Args {
  std::string records{kDefaultRecordsPath};  // relative to the working directory
};

using bench_command_line::ParseExit;

// Parses the argument vector (element 0 the program path).
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

// The records file of a store. Only "records" is read; the version keys beside it are skipped.
// A missing "records" fails with "missing field `records`"; anything but an object or its array
// form with "invalid type: ..., expected struct PersistedRecords".
struct PersistedRecords {
  std::vector<records::DocRecord> records;
};

Status read_json(const common::json::Value& v, PersistedRecords& out);

// The records of a records file's text, or the reader's error with its line and column.
Result<PersistedRecords> parse_records(std::string&& text);

// Reads the file at `path` (links followed: the path is the user's own choice) and parses it.
// Fails with the system's error ("No such file or directory (os error 2)"), with "stream did not
// contain valid UTF-8", or with the reader's error.
Result<PersistedRecords> load_records(const std::string& path);

// Timestamp by document id. Of records that share an id, the later one in the file counts.
using AgeTable = std::map<std::string, std::optional<std::string>, std::less<>>;

AgeTable age_table(std::span<const records::DocRecord> records);

// The bucket of a timestamp's age in whole days before `today`: "fresh" below 31 (dates after
// today included), "warm" below 91, else "cold"; "unknown" without a timestamp or for one that
// text::temporal::parse_date does not read.
std::string_view age_bucket(const std::optional<std::string>& timestamp, common::date::Date today);

// The document the index is rebuilt from: the record's own fields, its probable topic as concept
// (empty without one) and its links; no key phrases. Everything the index derives is left out.
records::source::SourceDocument source_document(records::DocRecord record);

// The project queries, in the order they run.
inline constexpr std::array<std::string_view, 8> kQueries = {
    "memory", "temporal", "hooks", "benchmark", "Codex", "AGY", "skills", "installation"};

// Hits asked for per query.
inline constexpr size_t kTopK = 5;

using Distribution = std::map<std::string, uint64_t>;

// The first hit of a query that returned any.
struct QueryRow {
  std::string query;
  std::string top_1_doc_id;
  std::string top_1_bucket;
  float top_1_recency_score = 0.0f;

  bool operator==(const QueryRow&) const = default;
};

// What a run found.
struct Tally {
  uint64_t record_count = 0;  // distinct document ids
  Distribution corpus;        // bucket of every entry of the age table
  Distribution top_1;         // bucket of each query's first hit
  Distribution top_5;         // bucket of every hit
  std::vector<QueryRow> queries;
};

// The corpus figures of the age table.
void count_corpus(Tally& tally, const AgeTable& ages, common::date::Date today);

// Counts the hits of one query (best first); a query without hits adds nothing. A hit whose id is
// not in the age table is "unknown".
void count_query(Tally& tally, std::string_view query,
                 std::span<const index::model::SearchResult> results, const AgeTable& ages,
                 common::date::Date today);

// Ages the records as of `today`, indexes every record (repeated ids included) with the default
// pipeline options and runs the queries. Fails with the index build's error.
Result<Tally> evaluate(std::vector<records::DocRecord> records, common::date::Date today);

// The report as pretty JSON, keys in byte order, no final line end. Fails with "path contains
// invalid UTF-8 characters" when `records_path` is not UTF-8.
Result<std::string> report(const Tally& tally, std::string_view records_path);

// The whole run of the program for `args`: reads the records, ages them as of
// common::date::today_utc(), queries and returns the report. Fails with the first error of
// load_records, evaluate or report.
Result<std::string> run(const Args& args);

// Reads the process arguments itself and prints the report with a final line end.
ProgramResult main();

}  // namespace kelvarin::evaluation::project_memory_recency_benchmark
