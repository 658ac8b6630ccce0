/*
 * Turns parsed command-line options into a JSON report on how well and how fast questions are
 * answered from their own haystacks. Control runs in one line from main: options are parsed, the
 * cut-offs cleaned, the dataset loaded and handed to run_benchmark, which builds a fresh store per
 * question, queries it, and turns the hits into one record. No state passes between questions
 * except the growing list of records, and the averages are taken once that list is complete. Two
 * conventions tie separate steps together: option values are read back by their position in the
 * command table, and a document carries its session both in its group id and in its doc id, from
 * which scoring recovers it.
 */
#include "evaluation/haystack_indexstore_benchmark.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "common/process_arguments.hpp"
#include "evaluation/bench_support.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/store/index_store.hpp"
#include "query/query_plan.hpp"
#include "tier1/ner_daemon.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::evaluation::haystack_indexstore_benchmark {

namespace json = common::json;
using index::model::SearchResult;
using pipeline::config::Tier1NerProvider;
using records::source::SourceDocument;

namespace {

constexpr std::string_view kCommandName = "haystack-indexstore-benchmark";
constexpr std::string_view kAbout =
    "Run LongMemEval-S through Kelvarin's normal IndexStore query path";
// Never fewer hits than this per question, whatever the k list; hits are turns, not sessions.
constexpr std::uint64_t kMinimumTopK = 10;

// ---- command line ---------------------------------------------------------------------------

// The options in the order of their fields.
const bench_command_line::CommandSpec& command() {
  using bench_command_line::ValueKind;
  // The position of an option in this list is its index into the parsed values, and parse_args
  // reads those indexes as plain numbers 0 to 5. Inserting or moving an option therefore means
  // renumbering parse_args as well. The defaults named in the help texts are plain words; the
  // values that take effect are the initializers of Args.
  static const bench_command_line::CommandSpec kCommand = {
      .name = kCommandName,
      .about = kAbout,
      .options =
          {
              {.name = "--longmemeval",
               .value_name = "LONGMEMEVAL",
               .help = "Path to the cleaned LongMemEval-S dataset",
               .required = true},
              {.name = "--k",
               .value_name = "KS",
               .help = "Top-K values to evaluate. Repeat the flag to add multiple K values "
                       "[default: 1 3 5 10]",
               .kind = ValueKind::kDecimal,
               .repeatable = true},
              {.name = "--limit",
               .value_name = "LIMIT",
               .help = "Limit the number of queries to evaluate",
               .kind = ValueKind::kDecimal},
              {.name = "--question-type",
               .value_name = "QUESTION_TYPE",
               .help = "Only evaluate one question type, for example `knowledge-update`"},
              {.name = "--out",
               .value_name = "OUT",
               .help = "Optional output path for JSON results"},
              {.name = "--ner-provider",
               .value_name = "NER_PROVIDER",
               .help = "Tier1 NER backend. `heuristic` reproduces the published "
                       "docs/benchmark.md numbers; `spacy` is the current default [default: "
                       "spacy] [possible values: heuristic, spacy]",
               .kind = ValueKind::kChoice,
               .choices = {"heuristic", "spacy"}},
          },
      .column_width = 37};
  return kCommand;
}

// ---- aggregates -----------------------------------------------------------------------------

using KMap = bench_support::KMetrics;

// The mean of the values the records hold for k under `member`; a record without k is left out.
double average_k_metric(std::span<const QueryMetrics* const> records, KMap QueryMetrics::*member,
                        std::uint64_t k) {
  // The divisor is the number of records that hold k, not the number of records. With values 1.0
  // and 0.5 for k = 5 and a third record without k = 5, the mean is 1.5 / 2 = 0.75.
  double sum = 0.0;
  std::uint64_t count = 0;
  for (const QueryMetrics* q : records) {
    const KMap& values = q->*member;
    if (const auto found = values.find(k); found != values.end()) {
      sum += found->second;
      ++count;
    }
  }
  // When no record holds k the count is zero, and the early 0.0 avoids 0 / 0, which would put a
  // NaN in the report.
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

// Unlike average_k_metric, this divides by all records, because a plain double field has no absent
// state: a question that scored 0 pulls the mean down. An empty set yields 0.0 instead of a NaN.
double average(std::span<const QueryMetrics* const> records, double QueryMetrics::*member) {
  if (records.empty()) return 0.0;
  double sum = 0.0;
  for (const QueryMetrics* q : records)
    sum += q->*member;
  return sum / static_cast<double>(records.size());
}

// Works on pointers so that the overall figures and the figures per question type come from the
// same code without copying records. The pointed-to records must stay in place until it returns;
// the result holds plain numbers and keeps no pointer.
AggregateMetrics aggregate_refs(std::span<const QueryMetrics* const> records,
                                std::span<const std::uint64_t> ks) {
  AggregateMetrics a;
  a.query_count = records.size();
  for (const std::uint64_t k : ks) {
    // Each k gets an entry even when there are no records, so the maps have the same keys for
    // every group. A repeated k would just overwrite its entry with the same mean.
    a.recall_at_k[k] = average_k_metric(records, &QueryMetrics::recall_at_k, k);
    a.recall_any_at_k[k] = average_k_metric(records, &QueryMetrics::recall_any_at_k, k);
  }
  a.mrr = average(records, &QueryMetrics::mrr);
  a.ndcg_at_10 = average(records, &QueryMetrics::ndcg_at_10);
  a.average_query_ms = average(records, &QueryMetrics::query_ms);
  return a;
}

// ---- report ---------------------------------------------------------------------------------

void write_aggregate(json::Writer& w, const AggregateMetrics& a) {
  // Writes one complete object as a value, so the caller has to write the key first. It serves
  // both the overall aggregate and each question type, which keeps the two shapes identical.
  w.begin_object();
  w.field("query_count", a.query_count);
  bench_support::write_k_map(w, "recall_at_k", a.recall_at_k);
  bench_support::write_k_map(w, "recall_any_at_k", a.recall_any_at_k);
  w.field("mrr", a.mrr);
  w.field("ndcg_at_10", a.ndcg_at_10);
  w.field("average_query_ms", a.average_query_ms);
  w.end_object();
}

// Used for the elements of the "per_query" array, where no key comes first. The order of the calls
// is the order of the fields in the output.
void write_query(json::Writer& w, const QueryMetrics& q) {
  w.begin_object();
  w.field("id", q.id);
  w.field("query", q.query);
  w.field("question_type", q.question_type);
  w.field("question_date", q.question_date);
  w.field("candidate_session_ids", q.candidate_session_ids);
  w.field("relevant_session_ids", q.relevant_session_ids);
  w.field("retrieved_session_ids", q.retrieved_session_ids);
  bench_support::write_k_map(w, "recall_at_k", q.recall_at_k);
  bench_support::write_k_map(w, "recall_any_at_k", q.recall_any_at_k);
  w.field("mrr", q.mrr);
  w.field("ndcg_at_10", q.ndcg_at_10);
  w.field("query_ms", q.query_ms);
  w.end_object();
}

// Starts the spaCy helper before the file is read, whichever provider was asked for, so that its
// start-up is paid ahead of the first store. A helper that cannot start is no failure of the run
// (entity extraction falls back without it) and goes unmentioned: the daemon would announce an
// interpreter it cannot find, so none is asked to start one.
void prewarm_spacy_helper() {
  const std::shared_ptr<const tier1::ner_daemon::NerDaemon> daemon =
      tier1::ner_daemon::NerDaemon::global();
  const std::optional<tier1::InterpreterIdentity> interpreter =
      tier1::interpreter_identity(daemon->interpreter());
  // The test for an interpreter comes first because the path is read through the optional. access
  // returns 0 when this process may execute the file, so any other result skips the prewarm.
  if (!interpreter || ::access(interpreter->path.c_str(), X_OK) != 0) return;
  (void)daemon->prewarm();
}

}  // namespace

// Converts the parsed strings into typed fields. An option that was not given has an empty value
// list and leaves the default from Args in place; where a single value is wanted, back() takes the
// last one.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  auto parsed = bench_command_line::parse(command(), argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  const bench_command_line::Values& values = std::get<bench_command_line::Values>(parsed);
  Args args;
  // Calling back() without an emptiness check relies on the option being marked required in the
  // command table. If that mark is dropped, this line needs a check like the others.
  args.longmemeval = values[0].back();
  if (!values[1].empty()) {
    // Given values replace the defaults instead of adding to them: "--k 5 --k 20" yields {5, 20},
    // not {1, 3, 5, 10, 5, 20}.
    args.ks.clear();
    for (const std::string& value : values[1])
      args.ks.push_back(bench_command_line::decimal_value(value));
  }
  if (!values[2].empty()) args.limit = bench_command_line::decimal_value(values[2].back());
  if (!values[3].empty()) args.question_type = values[3].back();
  if (!values[4].empty()) args.out = values[4].back();
  if (!values[5].empty()) {
    // Everything except "heuristic" maps to spaCy, which is exact while the table lists two
    // choices. A third choice added there would silently select spaCy until this line handles it.
    args.ner_provider =
        values[5].back() == "heuristic" ? Tier1NerProvider::Heuristic : Tier1NerProvider::Spacy;
  }
  return args;
}

std::vector<LongMemEvalEntry> select_entries(std::vector<LongMemEvalEntry> entries,
                                             std::optional<std::uint64_t> limit,
                                             const std::optional<std::string>& question_type) {
  std::vector<LongMemEvalEntry> kept;
  for (LongMemEvalEntry& entry : entries) {
    // The limit counts entries kept, not entries looked at, so it is tested before the filters
    // run. With limit 2, type "a" and entries of types a, b, a, a, the first and third are kept
    // and the loop stops at the fourth. A limit of 0 keeps nothing.
    if (limit && kept.size() >= *limit) break;
    if (longmemeval_dataset::is_abstention(entry)) continue;
    if (question_type && entry.question_type != *question_type) continue;
    // The vector was taken by value, so its entries can be moved out; this spares copying whole
    // haystacks of text.
    kept.push_back(std::move(entry));
  }
  return kept;
}

// Flattens the haystack into one document per turn. A session without turns adds no document, and
// its id then cannot be retrieved.
std::vector<SourceDocument> question_documents(const LongMemEvalEntry& entry) {
  std::vector<SourceDocument> docs;
  // The shorter list decides, so indexing both lists below stays in range: three ids with two turn
  // lists give two sessions.
  const size_t sessions =
      std::min(entry.haystack_session_ids.size(), entry.haystack_sessions.size());
  for (size_t i = 0; i < sessions; ++i) {
    const std::string& session = entry.haystack_session_ids[i];
    // The date list may be shorter than the other two, so it has its own bounds check. All turns
    // of a session share the one date.
    const std::string date = longmemeval_dataset::normalize_slash_date(
        i < entry.haystack_dates.size() ? entry.haystack_dates[i] : entry.question_date);
    const std::vector<LongMemEvalTurn>& turns = entry.haystack_sessions[i];
    for (size_t j = 0; j < turns.size(); ++j) {
      SourceDocument doc;
      // The "::turn" mark is the one evaluation_group_id cuts at, so the two must change together.
      // Turn numbers start at 0: the second turn of session "s1" becomes "s1::turn1".
      doc.doc_id = fmt::format("{}::turn{}", session, j);
      doc.source = fmt::format("longmemeval/session/{}/turn/{}", session, j);
      doc.content = fmt::format("{}: {}", turns[j].role, turns[j].content);
      doc.concept_ = "longmemeval-turn";
      doc.headings = {fmt::format("session:{}", session)};
      // Scoring reads the session back from this id first, so it has to equal the haystack's
      // session id exactly to match an answer session.
      doc.group_id = session;
      doc.timestamp = date;
      doc.doc_length = turns[j].content.size();
      docs.push_back(std::move(doc));
    }
  }
  return docs;
}

// Without a group id and without "::turn" in the doc id, find returns npos, and substr(0, npos)
// yields the whole id.
std::string evaluation_group_id(const SearchResult& hit) {
  if (hit.group_id) return *hit.group_id;
  return hit.doc_id.substr(0, hit.doc_id.find("::turn"));
}

QueryMetrics score_question(const LongMemEvalEntry& entry, std::span<const SearchResult> hits,
                            std::span<const std::uint64_t> ks, double query_ms) {
  QueryMetrics q;
  q.id = entry.question_id;
  q.query = entry.question;
  q.question_type = entry.question_type;
  q.question_date = entry.question_date;
  q.candidate_session_ids = entry.haystack_session_ids;
  // Hits are turns while scoring ranks sessions, so a session counts once, at the place of its
  // best turn. Hits from s2, s2, s1 become [s2, s1], which puts s1 at rank 2, not 3.
  for (const SearchResult& hit : hits)
    bench_support::add_distinct(q.retrieved_session_ids, evaluation_group_id(hit));
  // An answer id that the haystack does not list can never be found, so it does not count.
  bench_support::RelevantSet relevant;
  for (const std::string& id : entry.answer_session_ids) {
    if (std::find(entry.haystack_session_ids.begin(), entry.haystack_session_ids.end(), id) !=
        entry.haystack_session_ids.end()) {
      relevant.insert(id);
    }
  }
  q.relevant_session_ids.assign(relevant.begin(), relevant.end());
  bench_support::RankingScores scores =
      bench_support::score_ranking(q.retrieved_session_ids, relevant, ks);
  // The two maps are moved out of the scores, which are not needed afterwards; the plain numbers
  // are copied.
  q.recall_at_k = std::move(scores.recall_at_k);
  q.recall_any_at_k = std::move(scores.recall_any_at_k);
  q.mrr = scores.mrr;
  q.ndcg_at_10 = scores.ndcg_at_10;
  q.query_ms = query_ms;
  return q;
}

AggregateMetrics aggregate_metrics(std::span<const QueryMetrics> records,
                                   std::span<const std::uint64_t> ks) {
  std::vector<const QueryMetrics*> refs;
  refs.reserve(records.size());
  for (const QueryMetrics& q : records)
    refs.push_back(&q);
  // The pointers refer to the caller's records, which outlive this call.
  return aggregate_refs(refs, ks);
}

std::map<std::string, TypeMetrics> aggregate_by_question_type(std::span<const QueryMetrics> records,
                                                              std::span<const std::uint64_t> ks) {
  // Groups hold pointers into the records, so no question is copied. A group comes into being with
  // its first question and is therefore not empty.
  std::map<std::string, std::vector<const QueryMetrics*>> groups;
  for (const QueryMetrics& q : records)
    groups[q.question_type].push_back(&q);
  std::map<std::string, TypeMetrics> by_type;
  for (const auto& [type, group] : groups)
    by_type.emplace(type, aggregate_refs(group, ks));
  return by_type;
}

BenchmarkReport build_report(std::vector<QueryMetrics> records, std::span<const std::uint64_t> ks,
                             Tier1NerProvider ner_provider) {
  BenchmarkReport report;
  report.ner_provider = ner_provider;
  report.aggregate = aggregate_metrics(records, ks);
  report.by_question_type = aggregate_by_question_type(records, ks);
  // This move has to come last, because both aggregations above read the records.
  report.per_query = std::move(records);
  return report;
}

Result<BenchmarkReport> run_benchmark(std::vector<LongMemEvalEntry> entries,
                                      std::span<const std::uint64_t> ks,
                                      std::optional<std::uint64_t> limit,
                                      const std::optional<std::string>& question_type,
                                      Tier1NerProvider ner_provider) {
  // Taking back() as the largest k holds because the cut-offs arrive in ascending order. The
  // cut-offs {1, 3, 5} fetch 10 turns, {5, 20} fetch 20, and an empty list fetches 10.
  const std::uint64_t top_k = std::max(ks.empty() ? 0 : ks.back(), kMinimumTopK);
  const std::vector<LongMemEvalEntry> selected =
      select_entries(std::move(entries), limit, question_type);
  bench_support::progress(fmt::format("running {} LongMemEval-S questions through {}...\n",
                                      selected.size(), kQueryPath));

  pipeline::config::PipelineOptions options;
  options.tier1_ner_provider = ner_provider;
  const pipeline::store::IndexStore::FilterMap no_filters;

  std::vector<QueryMetrics> records;
  records.reserve(selected.size());
  for (size_t n = 0; n < selected.size(); ++n) {
    const LongMemEvalEntry& entry = selected[n];
    // The store lives for one pass of the loop, so a question cannot match another question's
    // haystack. A build error returns from the function at once, and the records gathered so far
    // are dropped.
    KELVARIN_ASSIGN_OR_RETURN(
        pipeline::store::IndexStore store,
        pipeline::store::build_index_store(question_documents(entry), options));
    // The question date goes through the same normalization as the session dates in
    // question_documents, so both sides use one date form.
    const query::query_plan::PreparedQuery prepared = query::query_plan::PreparedQuery::new_at(
        entry.question, longmemeval_dataset::normalize_slash_date(entry.question_date));
    // Only the store query is timed: not the build, not the analysis.
    const auto started = std::chrono::steady_clock::now();
    Result<std::vector<SearchResult>> hits = store.query_prepared(prepared, top_k, no_filters);
    // The time is read before the error check and the scoring, so neither is counted in it.
    const double query_ms = bench_support::elapsed_ms(started);
    if (!hits.ok()) return std::move(hits).error();
    records.push_back(score_question(entry, *hits, ks, query_ms));
    bench_support::progress(fmt::format("[{}/{}] {} type={} query={:.2f}ms retrieved_sessions={}\n",
                                        n + 1, selected.size(), entry.question_id,
                                        entry.question_type, query_ms,
                                        records.back().retrieved_session_ids.size()));
  }
  // The records are in the order of the selected entries, which is file order, and the
  // per-question list of the report keeps it.
  return build_report(std::move(records), ks, ner_provider);
}

// Builds the whole text in memory through a writer that appends to the local string. Inside an
// object each nested value needs its key written just before it, which is why the key calls
// precede the helper calls.
std::string report_json(const BenchmarkReport& report) {
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  w.begin_object();
  w.field("ner_provider", pipeline::config::tier1_ner_provider_name(report.ner_provider));
  w.field("query_path", report.query_path);
  w.key("aggregate");
  write_aggregate(w, report.aggregate);
  w.key("by_question_type").begin_object();
  // The map iterates in byte order of the type, so the order of types in the output does not
  // depend on the order of the questions.
  for (const auto& [type, metrics] : report.by_question_type) {
    w.key(type);
    write_aggregate(w, metrics);
  }
  w.end_object();
  w.key("per_query").begin_array();
  for (const QueryMetrics& q : report.per_query)
    write_query(w, q);
  w.end_array();
  w.end_object();
  return out;
}

// Runs the steps in order of cost: options and cut-offs are checked before the helper is started
// and the dataset is read, so a bad command line ends the run early. A failing step returns its
// error from here.
ProgramResult main() {
  std::variant<Args, ParseExit> parsed = parse_args(common::process_arguments::get());
  if (const ParseExit* exit = std::get_if<ParseExit>(&parsed)) {
    return bench_command_line::finish(*exit);
  }
  Args& args = std::get<Args>(parsed);
  KELVARIN_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> ks, bench_support::clean_ks(args.ks));

  prewarm_spacy_helper();

  KELVARIN_ASSIGN_OR_RETURN(std::vector<LongMemEvalEntry> entries,
                            longmemeval_dataset::indexstore::load(args.longmemeval));
  KELVARIN_ASSIGN_OR_RETURN(
      BenchmarkReport report,
      run_benchmark(std::move(entries), ks, args.limit, args.question_type, args.ner_provider));
  // The report names the ranker that built the entities, which is the heuristic one when spaCy
  // could not run here.
  report.ner_provider = bench_support::ner_provider_that_ran(report.ner_provider);
  // The result 0 below is reached only after the report was written; a failed write becomes the
  // program's error.
  KELVARIN_TRY_STATUS(
      bench_support::write_report(report_json(report), args.out, "benchmark", "failed to write"));
  return 0;
}

}  // namespace kelvarin::evaluation::haystack_indexstore_benchmark
