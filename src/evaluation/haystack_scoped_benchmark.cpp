/*
 * Measures how well a memory service holding one question's chat sessions ranks the sessions that
 * answer it. main turns the arguments into Args, then RunSettings, and hands these with the loaded
 * dataset to run_scoped_benchmark. That loop indexes each question's haystack in its own store,
 * times one search path and reduces the hits to a scored session list. build_report averages these
 * records and report_json prints them. The cut-offs must be cleaned and the process-wide toVRIN
 * switch set before the loop starts, and the tables of option names must stay in step with the
 * enums that index them.
 */
#include "evaluation/haystack_scoped_benchmark.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include "common/json.hpp"
#include "common/process_arguments.hpp"
#include "common/unicode.hpp"
#include "pipeline/store/index_store.hpp"
#include "query/query_semantics/temporal_anchors.hpp"
#include "services/memory_service.hpp"
#include "text/quiset_query.hpp"

namespace kelvarin::evaluation::haystack_scoped_benchmark {

namespace json = common::json;
using pipeline::config::Tier1NerProvider;
using records::memory_api::Message;
using segments::routing::SegmentRoutingStrategy;

namespace {

constexpr std::string_view kCommandName = "haystack-scoped-benchmark";
constexpr std::string_view kAbout =
    "Run a question-scoped LongMemEval haystack benchmark against Kelvarin";
// Never fewer ranked sessions than this, so that NDCG@10 always sees ten positions.
constexpr std::uint64_t kMinimumDepth = 10;
// Several hits can come from the same session and score_question keeps one rank for each session,
// so a search asks for more hits than the ranking has places: a depth of 10 asks for 40.
constexpr std::uint64_t kFetchPerSession = 4;
constexpr std::int64_t kMillisecondsPerDay = 86'400'000;

// ---- command line ---------------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kRouterValues = {"sparse", "kl", "local",
                                                           "typed-evidence-multiplicative"};
// The order here and in kRouterValues must match the enumerators of IndexModeArg and
// SegmentRouterArg, since parse_args casts a position straight to the enum: "segmented" is at
// position 1 and becomes Segmented. Reordering one side alone would select another mode without
// any error.
constexpr std::array<std::string_view, 3> kIndexModeValues = {"single", "segmented", "adaptive"};

// Positions of the options in the option table, which is also the order of the fields of Args.
enum Option : std::size_t {
  kLongmemeval,
  kK,
  kLimit,
  kQuestionType,
  kTovrin,
  kStructuredFactRetrieval,
  kNoStructuredFactRetrieval,
  kCombsum,
  kRrf,
  kPrf,
  kRm3,
  kBo1,
  kOut,
  kTextRerankNgram,
  kTextRerankLcs,
  kSegmentCompare,
  kSegmentTopN,
  kSegmentRouter,
  kNerProvider,
  kIndexMode,
};

// The entries stand in the order of Option, because parse_args picks an option's values by
// position: kOut is 12 and "--out" is the thirteenth entry. An option added to only one of the two
// shifts the ones after it, so their values would be read under the wrong names.
const bench_command_line::CommandSpec& command() {
  using bench_command_line::ValueKind;
  // Being static, the table is built on the first call and lives until the program ends, which is
  // what lets the function hand out a reference.
  static const bench_command_line::CommandSpec kCommand = {
      .name = kCommandName,
      .about = kAbout,
      .options =
          {
              {.name = "--longmemeval",
               .value_name = "LONGMEMEVAL",
               .help = "Path to the raw LongMemEval-S dataset",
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
               .help = "Only evaluate one question type, for example `multi-session`"},
              {.name = "--tovrin",
               .help = "Enable toVRIN semantic tags (occupation/activity hypernyms)",
               .kind = ValueKind::kFlag},
              {.name = "--structured-fact-retrieval",
               .help = "Enable structured-fact retrieval, including native participation claims "
                       "(default)",
               .kind = ValueKind::kFlag},
              {.name = "--no-structured-fact-retrieval",
               .help = "Disable structured-fact retrieval for a lexical-only baseline",
               .kind = ValueKind::kFlag},
              {.name = "--combsum",
               .help = "Enable CombSUM fusion: run multiple query variants and sum scores",
               .kind = ValueKind::kFlag},
              {.name = "--rrf",
               .help = "Enable RRF fusion: Reciprocal Rank Fusion across query variants",
               .kind = ValueKind::kFlag},
              {.name = "--prf",
               .help = "Enable PRF: Pseudo-Relevance Feedback query expansion",
               .kind = ValueKind::kFlag},
              {.name = "--rm3",
               .help = "Enable RM3: Relevance Model 3 query expansion",
               .kind = ValueKind::kFlag},
              {.name = "--bo1",
               .help = "Enable Bo1: DFR Bose-Einstein query expansion",
               .kind = ValueKind::kFlag},
              {.name = "--out",
               .value_name = "OUT",
               .help = "Optional output path for JSON results"},
              {.name = "--text-rerank-ngram",
               .help = "Enable n-gram text reranking on the top rerank window",
               .kind = ValueKind::kFlag},
              {.name = "--text-rerank-lcs",
               .help = "Enable LCS text reranking on the top rerank window",
               .kind = ValueKind::kFlag},
              // Both "-h" and "--help" print the full help, so the long text stands here.
              {.name = "--segment-compare",
               .help = "Include experimental segmented MemoryIndex comparison metrics.\n\n"
                       "NOTE: Segment comparison requires the direct index API "
                       "(SegmentedMemoryIndex over a separately built IndexStore) and does not "
                       "apply to the MemoryService production flow. This flag is accepted for "
                       "CLI compatibility but the comparison is not produced; "
                       "`segment_comparison` is always null in the report.",
               .kind = ValueKind::kFlag},
              {.name = "--segment-top-n",
               .value_name = "SEGMENT_TOP_N",
               .help = "Number of routed segments to query for the top-N segmented variant "
                       "[default: 3]",
               .kind = ValueKind::kDecimal},
              {.name = "--segment-router",
               .value_name = "SEGMENT_ROUTER",
               .help = "Segment routing strategy to use for segmented comparison modes [default: "
                       "typed-evidence-multiplicative] [possible values: sparse, kl, local, "
                       "typed-evidence-multiplicative]",
               .kind = ValueKind::kChoice,
               .choices = {kRouterValues.begin(), kRouterValues.end()}},
              {.name = "--ner-provider",
               .value_name = "NER_PROVIDER",
               .help = "Tier1 NER backend. `heuristic` reproduces the published "
                       "docs/benchmark.md numbers; `spacy` is the current default [default: "
                       "spacy] [possible values: heuristic, spacy]",
               .kind = ValueKind::kChoice,
               .choices = {"heuristic", "spacy"}},
              {.name = "--index-mode",
               .value_name = "INDEX_MODE",
               .help = "Index layout: `single` uses one global full-text index, `segmented` "
                       "routes across per-session segments, `adaptive` starts routed and "
                       "expands when evidence is thin [default: single] [possible values: "
                       "single, segmented, adaptive]",
               .kind = ValueKind::kChoice,
               .choices = {kIndexModeValues.begin(), kIndexModeValues.end()}},
          },
      .column_width = 40};
  return kCommand;
}

// The position of `value` in `names` (the parser has already refused any other value).
template <std::size_t N>
std::size_t choice_index(const std::array<std::string_view, N>& names, std::string_view value) {
  // A value that is not in the list would give N, one past the last enumerator, so callers depend
  // on the parser's check of the choices before they cast the result.
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), value) - names.begin());
}

// Maps the command-line router to the strategy the store understands; the names differ, as "kl"
// stands for DistributionDivergence and "local" for LocalDistinctiveness.
// TypedEvidenceMultiplicative leaves the switch and takes the final return, so a value is returned
// on every path, and without a default label a compiler can warn about an enumerator that is not
// handled.
SegmentRoutingStrategy routing_strategy(SegmentRouterArg router) {
  switch (router) {
    case SegmentRouterArg::Sparse:
      return SegmentRoutingStrategy::Sparse;
    case SegmentRouterArg::Kl:
      return SegmentRoutingStrategy::DistributionDivergence;
    case SegmentRouterArg::Local:
      return SegmentRoutingStrategy::LocalDistinctiveness;
    case SegmentRouterArg::TypedEvidenceMultiplicative:
      break;
  }
  return SegmentRoutingStrategy::TypedEvidenceMultiplicative;
}

// ---- selection ------------------------------------------------------------------------------

// The midnight (UTC) of a session's date in milliseconds; none when the text holds no date.
std::optional<std::int64_t> session_timestamp_ms(std::string_view date_text) {
  const std::optional<query::query_semantics::Date> date =
      query::query_semantics::parse_reference_date(date_text);
  if (!date) return std::nullopt;
  // The constant is 64 bits wide, so the multiplication is too: day number 20,000 gives
  // 1,728,000,000,000, which would not fit in 32 bits.
  return date->day_number() * kMillisecondsPerDay;
}

// ---- aggregates -----------------------------------------------------------------------------

using KMap = bench_support::KMetrics;

// The twenty timing fields, in their JSON order, for sums and means.
constexpr std::array<double index::model::QueryTimings::*, 20> kTimingFields = {
    &index::model::QueryTimings::total_ms,
    &index::model::QueryTimings::refresh_ms,
    &index::model::QueryTimings::lexical_bm25_ms,
    &index::model::QueryTimings::snapshot_query_ms,
    &index::model::QueryTimings::rerank_ms,
    &index::model::QueryTimings::parse_ms,
    &index::model::QueryTimings::sparse_scoring_ms,
    &index::model::QueryTimings::lexical_merge_ms,
    &index::model::QueryTimings::posting_scoring_ms,
    &index::model::QueryTimings::routing_seed_ms,
    &index::model::QueryTimings::candidate_accumulation_ms,
    &index::model::QueryTimings::candidate_rank_ms,
    &index::model::QueryTimings::metadata_ms,
    &index::model::QueryTimings::graph_ms,
    &index::model::QueryTimings::entity_graph_ms,
    &index::model::QueryTimings::sequence_rerank_ms,
    &index::model::QueryTimings::evidence_ms,
    &index::model::QueryTimings::group_build_ms,
    &index::model::QueryTimings::group_sort_ms,
    &index::model::QueryTimings::ranking_ms,
};

// The means of the first six report keys over `records`; zeros at every k for none.
TypeMetrics mean_metrics(std::span<const QueryMetrics* const> records,
                         std::span<const std::uint64_t> ks) {
  TypeMetrics m;
  m.query_count = records.size();
  // Every requested k gets its entry before any record is read, so the report shows the same
  // cut-offs even when there is nothing to average.
  for (const std::uint64_t k : ks) {
    m.recall_at_k[k] = 0.0;
    m.recall_any_at_k[k] = 0.0;
  }
  // Leaves before the divisions below, which would turn 0 / 0 into NaN.
  if (records.empty()) return m;
  const double n = static_cast<double>(records.size());
  for (const QueryMetrics* q : records) {
    for (const std::uint64_t k : ks) {
      // A record without this k adds nothing but still counts in n, so it weighs as zero: with
      // values 1.0 and none over two records the mean is 0.5.
      if (const auto found = q->recall_at_k.find(k); found != q->recall_at_k.end()) {
        m.recall_at_k[k] += found->second;
      }
      if (const auto found = q->recall_any_at_k.find(k); found != q->recall_any_at_k.end()) {
        m.recall_any_at_k[k] += found->second;
      }
    }
    m.analysis_ms += q->analysis_ms;
    m.mrr += q->mrr;
    m.ndcg_at_10 += q->ndcg_at_10;
  }
  for (auto& [k, value] : m.recall_at_k)
    value /= n;
  for (auto& [k, value] : m.recall_any_at_k)
    value /= n;
  m.analysis_ms /= n;
  m.mrr /= n;
  m.ndcg_at_10 /= n;
  return m;
}

// ---- report ---------------------------------------------------------------------------------

void write_type_fields(json::Writer& w, const TypeMetrics& m) {
  // Writes into an object that the caller has opened and must close. This lets report_json add the
  // timings after these fields for the aggregate while the groups by question type end here.
  w.field("query_count", m.query_count);
  w.field("analysis_ms", m.analysis_ms);
  bench_support::write_k_map(w, "recall_at_k", m.recall_at_k);
  bench_support::write_k_map(w, "recall_any_at_k", m.recall_any_at_k);
  w.field("mrr", m.mrr);
  w.field("ndcg_at_10", m.ndcg_at_10);
}

// The diagnostics form with its shard completeness always written, null when absent.
void write_diagnostics(json::Writer& w, const index::model::QueryDiagnostics& d) {
  // Opens and closes its own object, so the caller must have written the key, or be inside an
  // array, before the call.
  w.begin_object();
  w.field("query_terms", d.query_terms);
  w.field("expanded_terms", d.expanded_terms);
  w.field("lexical_hits", d.lexical_hits);
  w.field("candidates", d.candidates);
  w.field("snapshot_generation", d.snapshot_generation);
  w.key("shard_completeness");
  if (d.shard_completeness) {
    write_json(w, *d.shard_completeness);
  } else {
    w.null();
  }
  w.end_object();
}

// Writes one whole object, as an element of the per_query array. The order of the calls is the
// order of the fields in the output, and each bare key must be followed at once by its value, as
// the diagnostics key is by the object that write_diagnostics opens.
void write_query(json::Writer& w, const QueryMetrics& q) {
  w.begin_object();
  w.field("id", q.id);
  w.field("query", q.query);
  w.field("question_type", q.question_type);
  w.field("question_date", q.question_date);
  w.field("analysis_ms", q.analysis_ms);
  w.field("candidate_session_ids", q.candidate_session_ids);
  w.field("retrieved_session_ids", q.retrieved_session_ids);
  w.key("aggregation").null();
  bench_support::write_k_map(w, "recall_at_k", q.recall_at_k);
  bench_support::write_k_map(w, "recall_any_at_k", q.recall_any_at_k);
  w.field("mrr", q.mrr);
  w.field("ndcg_at_10", q.ndcg_at_10);
  w.field("timings", q.timings);
  w.key("diagnostics");
  write_diagnostics(w, q.diagnostics);
  w.key("segment_comparison").null();
  w.end_object();
}

}  // namespace

std::string_view index_mode_name(IndexModeArg mode) {
  // The reverse of the cast in parse_args: the enumerator's number is the position in the table,
  // so Adaptive reads entry 2. The index is not checked, so a new enumerator needs its name in the
  // table at the same position.
  return kIndexModeValues[static_cast<std::size_t>(mode)];
}

// Starts from the defaults of Args and overwrites what the command line gives. The parser returns
// either a ParseExit, which is passed on for main to finish with, or one list of texts per option;
// where a single value is wanted, the last one in the list is used.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  auto parsed = bench_command_line::parse(command(), argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  const bench_command_line::Values& values = std::get<bench_command_line::Values>(parsed);
  // An empty list means the option was absent. Flags are read by the same test, so their list is
  // only checked for being non-empty.
  const auto given = [&values](Option option) { return !values[option].empty(); };
  Args args;
  // Needs no test first because the option is marked as required in the table; back() on an empty
  // list would be undefined behaviour.
  args.longmemeval = values[kLongmemeval].back();
  if (given(kK)) {
    // Drops the default cut-offs first, so that given values replace them instead of joining them:
    // "--k 5 --k 1" leaves 5, 1 in that order, and main sorts out the list later.
    args.ks.clear();
    for (const std::string& value : values[kK])
      args.ks.push_back(bench_command_line::decimal_value(value));
  }
  if (given(kLimit)) args.limit = bench_command_line::decimal_value(values[kLimit].back());
  if (given(kQuestionType)) args.question_type = values[kQuestionType].back();
  args.tovrin = given(kTovrin);
  // Stays true whether or not the flag is given, since that is the default. Turning the feature
  // off goes through the negative flag alone, and run_settings combines the two.
  args.structured_fact_retrieval = true;
  args.no_structured_fact_retrieval = given(kNoStructuredFactRetrieval);
  args.combsum = given(kCombsum);
  args.rrf = given(kRrf);
  args.prf = given(kPrf);
  args.rm3 = given(kRm3);
  args.bo1 = given(kBo1);
  if (given(kOut)) args.out = values[kOut].back();
  args.text_rerank_ngram = given(kTextRerankNgram);
  args.text_rerank_lcs = given(kTextRerankLcs);
  args.segment_compare = given(kSegmentCompare);
  if (given(kSegmentTopN)) {
    args.segment_top_n = bench_command_line::decimal_value(values[kSegmentTopN].back());
  }
  if (given(kSegmentRouter)) {
    // The cast holds only because the parser limits the value to kRouterValues; "local" is at
    // position 2 and becomes SegmentRouterArg::Local.
    args.segment_router =
        static_cast<SegmentRouterArg>(choice_index(kRouterValues, values[kSegmentRouter].back()));
  }
  if (given(kNerProvider)) {
    // Any text other than "heuristic" means spaCy here, which is exact as long as the option table
    // offers just these two choices. A third provider needs its own branch.
    args.ner_provider = values[kNerProvider].back() == "heuristic" ? Tier1NerProvider::Heuristic
                                                                   : Tier1NerProvider::Spacy;
  }
  if (given(kIndexMode)) {
    args.index_mode =
        static_cast<IndexModeArg>(choice_index(kIndexModeValues, values[kIndexMode].back()));
  }
  return args;
}

// Takes the cut-offs as a separate argument because args.ks still holds them as typed, while the
// scoring and the averages work from the cleaned list. The dataset path, the output path and the
// toVRIN switch are not carried over, as main acts on them itself.
RunSettings run_settings(const Args& args, std::vector<std::uint64_t> ks) {
  RunSettings s;
  s.limit = args.limit;
  s.question_type = args.question_type;
  s.ks = std::move(ks);
  s.segment_top_n = args.segment_top_n;
  s.segment_router = args.segment_router;
  s.ner_provider = args.ner_provider;
  s.index_mode = args.index_mode;
  s.combsum = args.combsum;
  s.rrf = args.rrf;
  s.prf = args.prf;
  s.rm3 = args.rm3;
  s.bo1 = args.bo1;
  s.text_rerank_ngram = args.text_rerank_ngram;
  s.text_rerank_lcs = args.text_rerank_lcs;
  // The negative flag wins: with both flags given the result is true && !true, so retrieval is
  // off.
  s.structured_fact_retrieval =
      args.structured_fact_retrieval && !args.no_structured_fact_retrieval;
  return s;
}

// Begins with the pipeline's defaults and overrides only what the benchmark controls, so settings
// not named here follow the defaults. The fusion and expansion switches are absent because they
// change how a question is searched, not how its store is built.
pipeline::config::PipelineOptions store_options(const RunSettings& settings) {
  pipeline::config::PipelineOptions options = pipeline::config::PipelineOptions::defaults();
  const SegmentRoutingStrategy routing = routing_strategy(settings.segment_router);
  const std::uint64_t top_n = settings.segment_top_n;
  // Raising the count to at least 1 first keeps the adaptive maximum above zero: a top count of 3
  // gives 6, and 0 gives 2.
  const std::uint64_t adaptive_max = std::max<std::uint64_t>(top_n, 1) * 2;
  options.index_mode = pipeline::config::IndexMode{
      .segment_routing = routing, .segment_top_n = top_n, .adaptive_segment_max_n = adaptive_max};
  // Only the kind depends on the chosen layout. It is set after the assignment above, which
  // replaces the whole index mode and would otherwise reset it.
  switch (settings.index_mode) {
    case IndexModeArg::Single:
      options.index_mode.kind = pipeline::config::IndexMode::Kind::Single;
      break;
    case IndexModeArg::Segmented:
      options.index_mode.kind = pipeline::config::IndexMode::Kind::Segmented;
      break;
    case IndexModeArg::Adaptive:
      options.index_mode.kind = pipeline::config::IndexMode::Kind::Adaptive;
      break;
  }
  options.tier1_ner_provider = settings.ner_provider;
  options.text_rerank_ngram = settings.text_rerank_ngram;
  options.text_rerank_lcs = settings.text_rerank_lcs;
  options.structured_fact_retrieval = settings.structured_fact_retrieval;
  return options;
}

std::uint64_t ranking_depth(std::span<const std::uint64_t> ks) {
  // An empty list has no largest element and max_element would return the end, which must not be
  // dereferenced, so it counts as 0. The minimum then applies: {1, 3, 5} and an empty list both
  // give 10, while {5, 20} gives 20.
  const std::uint64_t largest = ks.empty() ? 0 : *std::max_element(ks.begin(), ks.end());
  return std::max(largest, kMinimumDepth);
}

std::uint64_t fetch_count(std::uint64_t depth) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares by division because the product itself would already have wrapped. A depth of 10
  // gives 40, and a depth above a quarter of the range gives the largest value instead of a small
  // wrapped one.
  return depth > kMax / kFetchPerSession ? kMax : depth * kFetchPerSession;
}

std::vector<LongMemEvalEntry> select_entries(std::vector<LongMemEvalEntry> entries,
                                             std::optional<std::uint64_t> limit,
                                             const std::optional<std::string>& question_type) {
  std::vector<LongMemEvalEntry> kept;
  for (LongMemEvalEntry& entry : entries) {
    // Counts kept entries, not entries read, so skipped questions do not use up the limit: with a
    // limit of 2 and an abstention question first, the second and third entries are kept if they
    // pass the filters. A limit of 0 keeps none.
    if (limit && kept.size() >= *limit) break;
    if (longmemeval_dataset::is_abstention(entry)) continue;
    if (question_type && entry.question_type != *question_type) continue;
    // Moves the entry with its whole haystack instead of copying it. The function owns the list it
    // was given, so the emptied entries left behind are not read again.
    kept.push_back(std::move(entry));
  }
  return kept;
}

std::vector<AddRequest> haystack_requests(const LongMemEvalEntry& entry) {
  std::vector<AddRequest> requests;
  // The views point into the ids of entry, which outlives this set, so no id is copied.
  std::set<std::string_view> seen;  // ids of the positions with turns so far
  // Stops at the end of the shorter list, so both lookups by p stay in range: three ids with two
  // sessions give two positions.
  const std::size_t sessions =
      std::min(entry.haystack_session_ids.size(), entry.haystack_sessions.size());
  for (std::size_t p = 0; p < sessions; ++p) {
    const std::vector<LongMemEvalTurn>& turns = entry.haystack_sessions[p];
    // Comes before the id is recorded, so a session without turns does not claim its id: if "a"
    // appears first empty and then with turns, the second one is written.
    if (turns.empty()) continue;
    const std::string& session_id = entry.haystack_session_ids[p];
    // insert reports false for an id already present, so the first session with turns keeps the
    // id. The id is claimed before the turns are checked for blank content, so a session of blank
    // turns also blocks later ones with the same id.
    if (!seen.insert(session_id).second) continue;
    // Only a missing position falls back to the question date. A date that is present but cannot
    // be read gives messages without a timestamp.
    const std::string& date =
        p < entry.haystack_dates.size() ? entry.haystack_dates[p] : entry.question_date;
    const std::optional<std::int64_t> timestamp = session_timestamp_ms(date);
    AddRequest request;
    for (const LongMemEvalTurn& turn : turns) {
      // The trimmed text serves this test alone; the message stores the content with its white
      // space as it was.
      if (common::unicode::trim_white_space(turn.content).empty()) continue;
      Message& message = request.messages.emplace_back();
      message.role = turn.role;
      // All messages of a session share one timestamp, so the order of the turns is carried by
      // their order in the request, not by time.
      message.timestamp = timestamp;
      message.content = turn.content;
    }
    // Reached with no messages when every turn was blank; the request is dropped before it gets
    // its ids.
    if (request.messages.empty()) continue;
    // Built from the session id, which occurs once per haystack here, so the request ids of one
    // question differ from each other: session "s1" gives "bench-s1". Questions may share
    // sessions, but each has its own store.
    request.request_id = fmt::format("bench-{}", session_id);
    request.user_id = std::string(kBenchmarkUser);
    request.session_id = session_id;
    requests.push_back(std::move(request));
  }
  return requests;
}

// Turns hits on single memories into a ranking of sessions and scores that. The hits must come
// best first, because a session's place is fixed by its first hit and the scores of the hits are
// not looked at again.
QueryMetrics score_question(const LongMemEvalEntry& entry, std::span<const SearchMemory> hits,
                            std::span<const std::uint64_t> ks, std::uint64_t depth,
                            double search_ms) {
  QueryMetrics q;
  q.id = entry.question_id;
  q.query = entry.question;
  q.question_type = entry.question_type;
  q.question_date = entry.question_date;
  q.candidate_session_ids = entry.haystack_session_ids;
  for (const SearchMemory& hit : hits) {
    // Limits sessions, not hits, and is tested before each addition, so the list cannot grow past
    // depth. Hits from s1, s1, s2 give the ranking s1, s2 and use two places.
    if (q.retrieved_session_ids.size() >= depth) break;
    // A hit without a session id is passed over and takes no place in the ranking.
    if (hit.session_id) bench_support::add_distinct(q.retrieved_session_ids, *hit.session_id);
  }
  // An answer id that the haystack does not list can never be found, so it does not count.
  bench_support::RelevantSet relevant;
  // Walks the haystack and keeps the ids that are also answers: with haystack a, b, c and answers
  // b, x the relevant set is b alone, so finding b is enough for full recall.
  for (const std::string& id : entry.haystack_session_ids) {
    if (std::find(entry.answer_session_ids.begin(), entry.answer_session_ids.end(), id) !=
        entry.answer_session_ids.end()) {
      relevant.insert(id);
    }
  }
  bench_support::RankingScores scores =
      bench_support::score_ranking(q.retrieved_session_ids, relevant, ks);
  q.recall_at_k = std::move(scores.recall_at_k);
  q.recall_any_at_k = std::move(scores.recall_any_at_k);
  q.mrr = scores.mrr;
  q.ndcg_at_10 = scores.ndcg_at_10;
  // Sets the total alone; the single measured time covers the whole search path and is not split
  // into stages.
  q.timings.total_ms = search_ms;
  return q;
}

// Takes the records by value, computes the overall and per-type means from them and then moves
// them into the report. The settings are copied in so that the output tells how its numbers were
// made.
BenchmarkReport build_report(std::vector<QueryMetrics> records, const RunSettings& settings) {
  BenchmarkReport report;
  report.ner_provider = settings.ner_provider;
  report.index_mode = settings.index_mode;
  report.structured_fact_retrieval = settings.structured_fact_retrieval;
  report.combsum = settings.combsum;
  report.rrf = settings.rrf;
  report.prf = settings.prf;
  report.rm3 = settings.rm3;
  report.bo1 = settings.bo1;
  report.text_rerank_ngram = settings.text_rerank_ngram;
  report.text_rerank_lcs = settings.text_rerank_lcs;

  // These lists hold pointers into records, so records must not grow, shrink or be moved away
  // until the last mean is taken.
  std::vector<const QueryMetrics*> all;
  std::map<std::string, std::vector<const QueryMetrics*>> groups;
  for (const QueryMetrics& q : records) {
    all.push_back(&q);
    groups[q.question_type].push_back(&q);
  }
  AggregateMetrics& a = report.aggregate;
  // Assigns only the base part of the aggregate, which leaves its timings for the loop below to
  // fill.
  static_cast<TypeMetrics&>(a) = mean_metrics(all, settings.ks);
  // Guards the division by the record count; without records the timings keep their initial
  // values.
  if (!records.empty()) {
    // Each entry is a pointer to a member, so one loop averages all the timing fields: totals of 4
    // ms and 8 ms give a mean of 6 ms. A timing field missing from kTimingFields would not be
    // averaged.
    for (double index::model::QueryTimings::*field : kTimingFields) {
      double sum = 0.0;
      for (const QueryMetrics& q : records)
        sum += q.timings.*field;
      a.timings.*field = sum / static_cast<double>(records.size());
    }
  }
  // A group exists only because a record was added to it, so none of these means is taken over an
  // empty list.
  for (const auto& [type, group] : groups)
    report.by_question_type.emplace(type, mean_metrics(group, settings.ks));
  // Has to come last, since the aggregate loops above still read records.
  report.per_query = std::move(records);
  return report;
}

// Depth, fetch count, search path and store options are worked out once, so all questions run
// under the same conditions. The questions run one after another, and the records keep that order
// in the report.
Result<BenchmarkReport> run_scoped_benchmark(std::vector<LongMemEvalEntry> entries,
                                             const RunSettings& settings) {
  const std::uint64_t depth = ranking_depth(settings.ks);
  const std::uint64_t fetch = fetch_count(depth);
  const SearchPath path = search_path(settings);
  const std::vector<LongMemEvalEntry> selected =
      select_entries(std::move(entries), settings.limit, settings.question_type);
  if (settings.question_type) {
    bench_support::progress(fmt::format("running {} scoped questions for question_type={}...\n",
                                        selected.size(), *settings.question_type));
  } else {
    bench_support::progress(fmt::format("running {} scoped questions...\n", selected.size()));
  }

  const pipeline::config::PipelineOptions options = store_options(settings);
  std::vector<QueryMetrics> records;
  records.reserve(selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const LongMemEvalEntry& entry = selected[i];
    // A fresh store per question, dropped at the end of the iteration.
    services::MemoryService service =
        services::MemoryService::new_(pipeline::store::IndexStore::new_(options));
    const std::vector<AddRequest> requests = haystack_requests(entry);
    // A question whose haystack yields no writes skips the batch but is still searched and scored,
    // so it counts in the means.
    if (!requests.empty()) {
      auto written = service.add_batch(requests);
      if (!written.ok()) {
        // Ends the whole run and drops the records gathered so far, because means over part of the
        // questions would look like a full result. The context names the question whose write
        // failed.
        return std::move(written).error().context(
            fmt::format("failed to index haystack for {}", entry.question_id));
      }
    }
    // Starts after the haystack is written, so indexing is left out of the time. A variant's time
    // covers all the searches it makes. The steady clock does not jump when the system time is
    // set.
    const auto started = std::chrono::steady_clock::now();
    Result<std::vector<SearchMemory>> hits = run_search_path(entry, path, service, fetch);
    // Read straight after the search, before the error check and the scoring, so that neither adds
    // to the measured time.
    const double search_ms = bench_support::elapsed_ms(started);
    if (!hits.ok()) return std::move(hits).error();
    records.push_back(score_question(entry, *hits, settings.ks, depth, search_ms));
    // Refers to the element just added and is used only within this iteration; the reserve above
    // also keeps later additions from moving it.
    const QueryMetrics& q = records.back();
    bench_support::progress(
        fmt::format("[{}/{}] {} candidates={} retrieved={} search={:.2f}ms mrr={:.3f}\n", i + 1,
                    selected.size(), entry.question_id, q.candidate_session_ids.size(),
                    q.retrieved_session_ids.size(), search_ms, q.mrr));
  }
  return build_report(std::move(records), settings);
}

// The writer appends to out as the calls are made, so each begin must have its matching end before
// the text is returned.
std::string report_json(const BenchmarkReport& report) {
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  w.begin_object();
  w.field("ner_provider", pipeline::config::tier1_ner_provider_name(report.ner_provider));
  w.field("index_mode", index_mode_name(report.index_mode));
  w.field("structured_fact_retrieval", report.structured_fact_retrieval);
  w.field("combsum", report.combsum);
  w.field("rrf", report.rrf);
  w.field("prf", report.prf);
  w.field("rm3", report.rm3);
  w.field("bo1", report.bo1);
  w.field("text_rerank_ngram", report.text_rerank_ngram);
  w.field("text_rerank_lcs", report.text_rerank_lcs);
  w.key("aggregate").begin_object();
  const AggregateMetrics& a = report.aggregate;
  // Passes the aggregate as its TypeMetrics base, so it has the same leading fields as each
  // question type; the timings follow in the same object.
  write_type_fields(w, a);
  w.field("timings", a.timings);
  w.end_object();
  w.key("by_question_type").begin_object();
  // The map is sorted by type, so the order of the groups does not depend on the order in which
  // the questions ran.
  for (const auto& [type, metrics] : report.by_question_type) {
    w.key(type).begin_object();
    write_type_fields(w, metrics);
    w.end_object();
  }
  w.end_object();
  w.key("per_query").begin_array();
  for (const QueryMetrics& q : report.per_query)
    write_query(w, q);
  w.end_array();
  w.end_object();
  return out;
}

ProgramResult main() {
  std::variant<Args, ParseExit> parsed = parse_args(common::process_arguments::get());
  if (const ParseExit* exit = std::get_if<ParseExit>(&parsed)) {
    return bench_command_line::finish(*exit);
  }
  // A reference into parsed, which stays alive to the end of main; the output path is read through
  // it after the run.
  const Args& args = std::get<Args>(parsed);
  // Set once, before anything is read, stored or searched.
  if (args.tovrin) text::quiset_query::TOVRIN_ENABLED.store(true);
  // Checked before the dataset is loaded, so a cut-off list that is refused ends the program
  // without reading the file. The macros here return the error from main at once.
  KELVARIN_ASSIGN_OR_RETURN(std::vector<std::uint64_t> ks, bench_support::clean_ks(args.ks));
  KELVARIN_ASSIGN_OR_RETURN(std::vector<LongMemEvalEntry> entries,
                            longmemeval_dataset::scoped::load(args.longmemeval));
  KELVARIN_ASSIGN_OR_RETURN(
      BenchmarkReport report,
      run_scoped_benchmark(std::move(entries), run_settings(args, std::move(ks))));
  // The report names the ranker that built the entities, which is the heuristic one when spaCy
  // could not run here.
  report.ner_provider = bench_support::ner_provider_that_ran(report.ner_provider);
  // The JSON is built only after the provider name has been replaced, so the written report names
  // the one that ran and not the one asked for.
  KELVARIN_TRY_STATUS(bench_support::write_report(report_json(report), args.out, "benchmark",
                                                  "failed to write benchmark report to"));
  return 0;
}

}  // namespace kelvarin::evaluation::haystack_scoped_benchmark
