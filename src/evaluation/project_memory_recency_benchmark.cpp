/*
 * Measures how old the memories in a stored records file are, both across the whole corpus and
 * among the hits of a fixed set of queries. `main` parses the arguments and calls `run`, which
 * loads the records, passes them to `evaluate` and formats the result with `report`. `evaluate`
 * must build the age table before it moves the records into source documents, since hits are later
 * aged by looking their ids up in that table. A Tally gathers the figures: `count_corpus` fills
 * the corpus side, `count_query` the hit side. Failures travel up as Result values, and the first
 * one ends the run.
 */
#include "evaluation/project_memory_recency_benchmark.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "common/json.hpp"
#include "common/process_arguments.hpp"
#include "common/unicode.hpp"
#include "engine/support.hpp"
#include "evaluation/bench_support.hpp"
#include "index/model/memory_index.hpp"
#include "pipeline/build.hpp"
#include "pipeline/config.hpp"
#include "text/temporal/dates.hpp"

namespace kelvarin::evaluation::project_memory_recency_benchmark {

namespace json = common::json;
using common::date::Date;
using records::DocRecord;
using records::source::SourceDocument;

namespace {

constexpr std::string_view kCommandName = "kelvarin";
constexpr std::string_view kAbout =
    "Evaluate freshness on a persisted Kelvarin project memory corpus";
constexpr std::string_view kNote =
    "This evaluates the current persisted project memory corpus. It measures freshness "
    "distribution, not semantic answer correctness.";

// Ages in whole days at which a memory stops being fresh and stops being warm.
constexpr int64_t kWarmFromDays = 31;
// Both limits are the first day of the next bucket: ages 31 to 90 are warm, 91 and up cold.
// `report` spells the same ranges out as text, so the two have to change together.
constexpr int64_t kColdFromDays = 91;

// ---- command line ------------------------------------------------------------------------------

const bench_command_line::CommandSpec& command() {
  // The default path is applied after parsing, so that the help shows the option as it is.
  static const bench_command_line::CommandSpec kCommand = {
      .name = kCommandName,
      .about = kAbout,
      .options = {{.name = "--records",
                   .value_name = "RECORDS",
                   .help = "Path to semantic/records.json produced by IndexStore"}}};
  return kCommand;
}

// ---- records file ------------------------------------------------------------------------------

// ---- report ------------------------------------------------------------------------------------

void write_distribution(json::Writer& w, std::string_view name, const Distribution& counts) {
  w.key(name).begin_object();
  // The map iterates in byte order, which keeps the labels sorted. A bucket that was never counted
  // has no entry and is left out rather than written as zero.
  for (const auto& [label, count] : counts)
    w.key(label).u64(count);
  w.end_object();
}

// "unknown" covers two cases: an id missing from the table, and a known id whose timestamp is
// absent or unreadable. The views returned point at string literals, so they outlive the
// arguments.
std::string_view bucket_of_hit(std::string_view doc_id, const AgeTable& ages, Date today) {
  const auto it = ages.find(doc_id);
  return it == ages.end() ? "unknown" : age_bucket(it->second, today);
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  auto parsed = bench_command_line::parse(command(), argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  const bench_command_line::Values& values = std::get<bench_command_line::Values>(parsed);
  Args args;
  // Values are indexed by the position of the option in `command()`, so 0 is --records. Without
  // the option the default path set by Args stays.
  if (!values[0].empty()) args.records = values[0].back();
  return args;
}

Status read_json(const json::Value& v, PersistedRecords& out) {
  return json::read_struct(v, "PersistedRecords", json::field("records", out.records));
}

Result<PersistedRecords> parse_records(std::string&& text) {
  // `doc` is local to this function, so the records read from its root must own their strings and
  // not point into it.
  KELVARIN_ASSIGN_OR_RETURN(json::Document doc, json::Document::parse(std::move(text)));
  return json::from_value<PersistedRecords>(doc.root());
}

Result<PersistedRecords> load_records(const std::string& path) {
  KELVARIN_ASSIGN_OR_RETURN(std::string text, bench_support::read_dataset_text(path));
  return parse_records(std::move(text));
}

AgeTable age_table(std::span<const DocRecord> records) {
  AgeTable ages;
  // Overwriting is what makes the later record win. If the second of two records with the same id
  // has no timestamp, the id ends up without one and counts as "unknown", even if the first was
  // dated.
  for (const DocRecord& record : records)
    ages.insert_or_assign(record.doc_id, record.timestamp);
  return ages;
}

std::string_view age_bucket(const std::optional<std::string>& timestamp, Date today) {
  const std::optional<Date> date = text::temporal::parse_date(timestamp);
  if (!date) return "unknown";
  // With today at 2024-05-31, a memory of 2024-05-01 is 30 days old and fresh, one of 2024-04-30
  // is 31 days old and warm. A future date gives a negative age and so is fresh.
  const int64_t age_days = today - *date;
  if (age_days < kWarmFromDays) return "fresh";
  if (age_days < kColdFromDays) return "warm";
  return "cold";
}

// Takes the record by value and moves its parts out. `evaluate` hands each record over with
// std::move; passing a named record without it would copy the whole content first.
SourceDocument source_document(DocRecord record) {
  SourceDocument doc;
  doc.doc_id = std::move(record.doc_id);
  doc.source = std::move(record.source);
  doc.content = std::move(record.content);
  doc.concept_ = std::move(record.probable_topic).value_or(std::string());
  doc.group_id = std::move(record.group_id);
  doc.headings = std::move(record.headings);
  doc.links = std::move(record.doc_links);
  doc.timestamp = std::move(record.timestamp);
  doc.author_agent = std::move(record.author_agent);
  doc.doc_length = record.doc_length;
  doc.filters = std::move(record.filters);
  return doc;
}

void count_corpus(Tally& tally, const AgeTable& ages, Date today) {
  // The table holds one entry per id, so ids a, a, b give a count of 2, and this count equals the
  // sum of the corpus buckets. The buckets are added to and not reset, so call this once per
  // tally.
  tally.record_count = ages.size();
  for (const auto& [doc_id, timestamp] : ages)
    ++tally.corpus[std::string(age_bucket(timestamp, today))];
}

void count_query(Tally& tally, std::string_view query,
                 std::span<const index::model::SearchResult> results, const AgeTable& ages,
                 Date today) {
  // Besides guarding `front()` below, this means a query without hits gets no row, so
  // `tally.queries` can be shorter than the list of queries.
  if (results.empty()) return;
  for (const index::model::SearchResult& result : results)
    ++tally.top_5[std::string(bucket_of_hit(result.doc_id, ages, today))];
  const index::model::SearchResult& first = results.front();
  // Kept as a string because it serves both as the map key and as the row's own copy.
  const std::string bucket(bucket_of_hit(first.doc_id, ages, today));
  ++tally.top_1[bucket];
  tally.queries.push_back(QueryRow{.query = std::string(query),
                                   .top_1_doc_id = first.doc_id,
                                   .top_1_bucket = bucket,
                                   .top_1_recency_score = first.score_breakdown.recency_score});
}

Result<Tally> evaluate(std::vector<DocRecord> records, Date today) {
  Tally tally;
  const AgeTable ages = age_table(records);
  count_corpus(tally, ages, today);
  std::vector<SourceDocument> documents;
  documents.reserve(records.size());
  // Records with a repeated id all become documents, although the age table holds that id once; a
  // hit on any of them is aged by the last one's timestamp.
  for (DocRecord& record : records)
    documents.push_back(source_document(std::move(record)));
  // The records' derived parts are rebuilt by the index; only the documents are needed now.
  std::vector<DocRecord>().swap(records);
  KELVARIN_ASSIGN_OR_RETURN(
      const index::model::MemoryIndex index,
      pipeline::build::build_query_snapshot(documents, pipeline::config::PipelineOptions{}));
  for (std::string_view query : kQueries) {
    const std::vector<index::model::SearchResult> results = index.query(query, kTopK);
    count_query(tally, query, results, ages, today);
  }
  return tally;
}

Result<std::string> report(const Tally& tally, std::string_view records_path) {
  // Checked before anything is written, because the path goes into the JSON report and a file name
  // may hold arbitrary bytes on some systems.
  if (!common::unicode::is_valid_utf8(records_path)) {
    return Error("path contains invalid UTF-8 characters");
  }
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  // The sorted key order comes from the order of these calls, so a new key must be put in at its
  // place: "queries", for example, stands before "query_count".
  w.begin_object();
  w.key("age_buckets").begin_object();
  w.field("cold", "91+ days").field("fresh", "0-30 days").field("warm", "31-90 days");
  w.end_object();
  w.field("benchmark", "kelvarin-project-memory-recency");
  write_distribution(w, "corpus_freshness_distribution", tally.corpus);
  w.field("note", kNote);
  w.key("queries").begin_array();
  for (const QueryRow& row : tally.queries) {
    w.begin_object();
    w.field("query", row.query);
    w.field("top_1_bucket", row.top_1_bucket);
    w.field("top_1_doc_id", row.top_1_doc_id);
    w.key("top_1_recency_score").f32(row.top_1_recency_score);
    w.end_object();
  }
  w.end_array();
  // Counts the queries asked, not the rows above: if two of the eight find nothing, this is 8
  // beside six rows.
  w.key("query_count").u64(kQueries.size());
  w.key("record_count").u64(tally.record_count);
  w.field("records_path", records_path);
  write_distribution(w, "retrieved_top_1_freshness_distribution", tally.top_1);
  write_distribution(w, "retrieved_top_5_freshness_distribution", tally.top_5);
  w.end_object();
  return out;
}

Result<std::string> run(const Args& args) {
  KELVARIN_ASSIGN_OR_RETURN(PersistedRecords file, load_records(args.records));
  // Today's date is taken once here, so all ages in a run refer to the same UTC day even if it
  // passes midnight.
  KELVARIN_ASSIGN_OR_RETURN(const Tally tally,
                            evaluate(std::move(file.records), common::date::today_utc()));
  return report(tally, args.records);
}

ProgramResult main() {
  std::variant<Args, ParseExit> parsed = parse_args(common::process_arguments::get());
  // This covers every outcome of parsing that is not a set of arguments, and `finish` decides the
  // program's result. It must precede the std::get below, which would throw on that alternative.
  if (const ParseExit* exit = std::get_if<ParseExit>(&parsed)) {
    return bench_command_line::finish(*exit);
  }
  KELVARIN_ASSIGN_OR_RETURN(std::string json, run(std::get<Args>(parsed)));
  json += '\n';
  KELVARIN_TRY_STATUS(engine::support::print(json));
  return 0;
}

}  // namespace kelvarin::evaluation::project_memory_recency_benchmark
