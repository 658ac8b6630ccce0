/*
 * Measures how index build time, query latency and the rate of found answers change as a corpus of
 * chat sessions grows, and prints one CSV row per size. main loads the questions, and build_corpus
 * merges their haystacks into one list of unique session documents. For each size, measure_size
 * indexes the front part of that list and asks questions whose answer sessions lie within it.
 * Since the sizes cut the same list, a larger corpus contains the smaller ones. Rows go to
 * standard output and the load message to standard error, which keeps the CSV apart.
 */
#include "evaluation/corpus_scale_benchmark.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <utility>

#include "common/process_arguments.hpp"
#include "engine/support.hpp"
#include "evaluation/bench_support.hpp"
#include "index/model/memory_index.hpp"
#include "pipeline/build.hpp"
#include "pipeline/config.hpp"

namespace kelvarin::evaluation::corpus_scale_benchmark {

using records::source::SourceDocument;

namespace {

constexpr std::string_view kCommandName = "kelvarin";
constexpr std::string_view kAbout = "Measure Kelvarin retrieval scaling on LongMemEval-S";

// ---- command line ---------------------------------------------------------------------------

enum Option : size_t { kLongmemeval, kSizes, kQueries, kTopK };

// The options must stand in the order of the Option enumeration, because parse_args uses its
// values as indexes into the parsed result.
const bench_command_line::CommandSpec& command() {
  using bench_command_line::ValueKind;
  static const bench_command_line::CommandSpec kCommand = {
      .name = kCommandName,
      .about = kAbout,
      .options = {{.name = "--longmemeval", .value_name = "LONGMEMEVAL", .required = true},
                  // A list of decimals, checked piece by piece once the parser is done.
                  {.name = "--sizes",
                   .value_name = "SIZES",
                   .help = "Corpus sizes (unique sessions) to benchmark",
                   .kind = ValueKind::kDecimalList,
                   .repeatable = true},
                  {.name = "--queries", .value_name = "QUERIES", .kind = ValueKind::kDecimal},
                  {.name = "--top-k", .value_name = "TOP_K", .kind = ValueKind::kDecimal}},
      .column_width = 37};
  return kCommand;
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  auto parsed = bench_command_line::parse(command(), argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  const bench_command_line::Values& values = std::get<bench_command_line::Values>(parsed);
  Args args;
  // The option is required, so a successful parse has at least one value here and back() is valid.
  // The options below may have none and are tested first.
  args.longmemeval = values[kLongmemeval].back();
  // Given sizes replace the defaults instead of adding to them; "--sizes 100,200 --sizes 500"
  // gives 100, 200, 500.
  if (!values[kSizes].empty()) args.sizes = bench_command_line::decimal_list(values[kSizes]);
  if (!values[kQueries].empty()) {
    args.queries = bench_command_line::decimal_value(values[kQueries].back());
  }
  if (!values[kTopK].empty()) {
    args.top_k = bench_command_line::decimal_value(values[kTopK].back());
  }
  return args;
}

SourceDocument session_document(std::string_view session_id, std::span<const Turn> turns) {
  SourceDocument doc;
  doc.doc_id = std::string(session_id);
  doc.source = fmt::format("longmemeval://{}", session_id);
  // Turns become lines such as "user: Hi" and "assistant: Hello", with no line feed after the
  // last. A session without turns has empty content.
  for (size_t i = 0; i < turns.size(); ++i) {
    if (i > 0) doc.content += '\n';
    doc.content += turns[i].role;
    doc.content += ": ";
    doc.content += turns[i].content;
  }
  doc.concept_ = "conversation";
  doc.headings = {"Conversation"};
  // The group is the session itself, which lets found_answer_session compare a hit's group with
  // the answer session ids.
  doc.group_id = std::string(session_id);
  // Counted in bytes, and set once the content is complete.
  doc.doc_length = doc.content.size();
  return doc;
}

std::vector<SourceDocument> build_corpus(std::span<const Entry> entries) {
  std::vector<SourceDocument> corpus;
  query::DocIdSet seen;
  for (const Entry& entry : entries) {
    for (size_t i = 0; i < entry.haystack_session_ids.size(); ++i) {
      const std::string& id = entry.haystack_session_ids[i];
      // Questions can share sessions. The first occurrence supplies the turns and fixes the place
      // in the list, and later ones are passed over; that order decides which sessions a given
      // size includes.
      if (!seen.insert(id).second) continue;
      // Ids and turns are parallel lists matched by index. An id beyond the end of the turns list
      // becomes a document with empty content instead of reading out of range.
      const std::span<const Turn> turns = i < entry.haystack_sessions.size()
                                              ? std::span<const Turn>(entry.haystack_sessions[i])
                                              : std::span<const Turn>();
      corpus.push_back(session_document(id, turns));
    }
  }
  return corpus;
}

std::vector<std::uint64_t> measured_sizes(std::vector<std::uint64_t> sizes) {
  // Rows come out in ascending order, one per requested size: {500, 100, 500} becomes {100, 500}.
  // Sizes above the corpus length stay, and measure_size caps them.
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

void sort_latencies(std::span<double> latencies) {
  // strong_order is a total order over doubles, NaN included, whereas a plain < would break the
  // ordering that std::sort requires if a NaN appeared.
  std::sort(latencies.begin(), latencies.end(),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
}

double nearest_rank_percentile(std::span<const double> sorted, double q) {
  if (sorted.empty()) return 0.0;
  // The input must be sorted in ascending order. With 5 values, q = 0.5 gives ceil(2.5) = 3, the
  // third value, and q = 0.95 gives ceil(4.75) = 5, the largest. The result is a measured value,
  // without interpolation.
  const double rank = std::ceil(static_cast<double>(sorted.size()) * q);
  // A rank below 1 (q at or under 0) takes the smallest value, one past n the largest.
  if (!(rank >= 1.0)) return sorted.front();
  if (rank >= static_cast<double>(sorted.size())) return sorted.back();
  return sorted[static_cast<size_t>(rank) - 1];
}

bool found_answer_session(std::span<const index::model::SearchResult> hits,
                          std::span<const std::string> answer_session_ids) {
  std::vector<std::string> sessions;
  sessions.reserve(hits.size());
  for (const index::model::SearchResult& hit : hits)
    sessions.push_back(hit.group_id.value_or(hit.doc_id));
  const bench_support::RelevantSet relevant(answer_session_ids.begin(), answer_session_ids.end());
  return bench_support::recall_any_at_k(sessions, relevant, sessions.size()) > 0.0;
}

std::vector<const Entry*> eligible_entries(std::span<const Entry> entries,
                                           const query::DocIdSet& subset_ids, std::uint64_t limit) {
  std::vector<const Entry*> eligible;
  for (const Entry& entry : entries) {
    // Tested before an entry is looked at, so a limit of 0 selects nothing. The first matching
    // entries in dataset order are taken, and the returned pointers refer into the caller's
    // entries, which must outlive them.
    if (eligible.size() >= limit) break;
    // all_of is true for an empty list, so without this test a question with no answer sessions
    // would be asked and could never count as a hit.
    if (entry.answer_session_ids.empty()) continue;
    const bool all_present =
        std::all_of(entry.answer_session_ids.begin(), entry.answer_session_ids.end(),
                    [&](const std::string& id) { return subset_ids.contains(id); });
    if (all_present) eligible.push_back(&entry);
  }
  return eligible;
}

std::string format_row(const SizeRow& row) {
  // The field order has to match the columns of kCsvHeader, which main prints first.
  return fmt::format("{},{},{:.2f},{:.3f},{:.3f},{:.4f}\n", row.size, row.eligible_queries,
                     row.build_ms, row.query_p50_ms, row.query_p95_ms, row.recall_any_at_k);
}

Result<SizeRow> measure_size(std::span<const SourceDocument> corpus, std::span<const Entry> entries,
                             std::uint64_t size, std::uint64_t queries, std::uint64_t top_k) {
  const size_t count = static_cast<size_t>(std::min<std::uint64_t>(size, corpus.size()));
  const std::vector<SourceDocument> subset(corpus.begin(), corpus.begin() + count);
  query::DocIdSet subset_ids;
  subset_ids.reserve(subset.size());
  for (const SourceDocument& doc : subset)
    subset_ids.insert(doc.doc_id);
  // Chosen before the build timer starts, as is the copy of the documents, so neither adds to
  // build_ms.
  const std::vector<const Entry*> eligible = eligible_entries(entries, subset_ids, queries);

  const auto build_started = std::chrono::steady_clock::now();
  KELVARIN_ASSIGN_OR_RETURN(
      const index::model::MemoryIndex index,
      pipeline::build::build_query_snapshot(subset, pipeline::config::PipelineOptions{}));
  SizeRow row;
  // The number of sessions indexed, not the number asked for: a size of 1000 on a corpus of 600 is
  // reported as 600.
  row.size = subset.size();
  row.eligible_queries = eligible.size();
  row.build_ms = bench_support::elapsed_ms(build_started);

  std::vector<double> latencies;
  latencies.reserve(eligible.size());
  std::uint64_t hits = 0;
  for (const Entry* entry : eligible) {
    // The clock starts before the allowed set is filled, so preparing the filter counts towards
    // the latency. Checking the hits comes after the clock is read and does not.
    const auto started = std::chrono::steady_clock::now();
    query::DocIdSet allowed;
    for (const std::string& id : entry->haystack_session_ids) {
      if (subset_ids.contains(id)) allowed.insert(id);
    }
    // The plain query's settings with the question's own haystack as the allowed set, which
    // both the full-text channel and the scorer keep to.
    query::TemporalQueryContext context;
    // The context keeps a pointer to the set, so allowed must stay alive until the query returns.
    context.allowed_doc_ids = &allowed;
    const index::model::QueryOutput output = index.query(
        {.query = entry->question, .top_k = static_cast<size_t>(top_k), .context = &context});
    latencies.push_back(bench_support::elapsed_ms(started));
    if (found_answer_session(output.results, entry->answer_session_ids)) ++hits;
  }

  // The percentile function picks by position and needs sorted input. With no eligible question
  // both percentiles are 0.
  sort_latencies(latencies);
  row.query_p50_ms = nearest_rank_percentile(latencies, 0.5);
  row.query_p95_ms = nearest_rank_percentile(latencies, 0.95);
  // With no eligible question the division would be 0 by 0, so the rate keeps the initial value of
  // SizeRow.
  if (!eligible.empty()) {
    row.recall_any_at_k = static_cast<double>(hits) / static_cast<double>(eligible.size());
  }
  return row;
}

ProgramResult main() {
  std::variant<Args, ParseExit> parsed = parse_args(common::process_arguments::get());
  if (const ParseExit* exit = std::get_if<ParseExit>(&parsed)) {
    return bench_command_line::finish(*exit);
  }
  const Args& args = std::get<Args>(parsed);
  KELVARIN_ASSIGN_OR_RETURN(const std::vector<Entry> entries,
                            longmemeval_dataset::corpus_scale::load(args.longmemeval));
  const std::vector<SourceDocument> corpus = build_corpus(entries);
  engine::support::warn(
      fmt::format("loaded {} unique sessions from {} questions\n", corpus.size(), entries.size()));

  KELVARIN_TRY_STATUS(engine::support::print(kCsvHeader));
  for (const std::uint64_t size : measured_sizes(args.sizes)) {
    KELVARIN_ASSIGN_OR_RETURN(const SizeRow row,
                              measure_size(corpus, entries, size, args.queries, args.top_k));
    // Each row is flushed as soon as it is measured, so rows already printed remain if a later
    // size fails and ends the run.
    KELVARIN_TRY_STATUS(engine::support::print(format_row(row)));
  }
  return 0;
}

}  // namespace kelvarin::evaluation::corpus_scale_benchmark
