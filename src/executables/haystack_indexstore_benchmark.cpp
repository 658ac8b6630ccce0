/*
 * Scores session retrieval on LongMemEval-S by building a separate index store from each
 * question's own haystack and running one query against it. `run_benchmark` picks the questions,
 * indexes their turns as single documents and times the query, and `score_question` folds the turn
 * hits into a ranked list of sessions. The per-question records are then averaged, overall and by
 * question type, and written out as one JSON report. A build or query that fails ends the run
 * before any report is written. The k list must be ascending by the time it reaches
 * `run_benchmark`, which takes the last value as the largest.
 */
#include "executables/haystack_indexstore_benchmark.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "common/process_arguments.hpp"
#include "executables/bench_support.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/store/index_store.hpp"
#include "query/query_plan.hpp"
#include "tier1/ner_daemon.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::executables::haystack_indexstore_benchmark {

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

// The question types of abstention questions, whose answer is not in the haystack.
constexpr std::array<std::string_view, 4> kAbstentionTypes = {
    "single-session-user_abs", "multi-session_abs", "knowledge-update_abs",
    "temporal-reasoning_abs"};
constexpr std::string_view kAbstentionIdSuffix = "_abs";

// ---- command line ---------------------------------------------------------------------------

// The help layout of the kelvarin command line: about text, usage line, the options.
class HelpFormatter : public CLI::Formatter {
 public:
  // Trailing blanks and newlines are cut from each option's text before one newline is added, so
  // the spacing does not depend on how `make_option` ends it.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    std::string out = app->get_description() + "\n\nUsage: " + name + " [OPTIONS]\n\nOptions:\n";
    for (const CLI::Option* opt : app->get_options()) {
      std::string line = make_option(opt, false);
      while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
      out += line + "\n";
    }
    return out;
  }
};

// Strict decimal, as the kelvarin command line reads numbers: an optional "+" and then only the
// digits 0-9, within the unsigned 64-bit range.
Result<std::uint64_t> parse_decimal(std::string_view text) {
  // `digits` loses the sign while `text` stays whole for the messages. Only one "+" is removed:
  // "+7" gives 7, but "++7" fails at the second sign and "+" alone fails as empty.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error::format("'{}' is not a decimal number", text);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return Error::format("'{}' is not a decimal number (digits 0-9, optionally after '+')", text);
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because an unsigned product would wrap unnoticed. With
    // 1844674407370955161 read so far, a digit 5 gives a bound of 1844674407370955161 and passes
    // as the largest value, while a digit 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (value > (kMax - digit) / 10) {
      return Error::format("'{}' is too large (the largest value is {})", text, kMax);
    }
    value = value * 10 + digit;
  }
  return value;
}

// Adapts `parse_decimal` to CLI11, where an empty text accepts the value and anything else is the
// error message.
std::string decimal_problem(const std::string& value) {
  Result<std::uint64_t> parsed = parse_decimal(value);
  return parsed.ok() ? std::string() : parsed.error().message();
}

// The comparison is exact, including case. `parse_args` relies on it, since it reads every value
// other than "heuristic" as spaCy.
std::string provider_problem(const std::string& value) {
  if (value == "heuristic" || value == "spacy") return {};
  return fmt::format("invalid value '{}'; possible values: heuristic, spacy", value);
}

// `app` owns the options behind the raw pointers, so they must not be used after it is gone. The
// app sits on the heap and keeps its address when a Parser is returned or moved.
struct Parser {
  std::unique_ptr<CLI::App> app;
  CLI::Option* longmemeval = nullptr;
  CLI::Option* ks = nullptr;
  CLI::Option* limit = nullptr;
  CLI::Option* question_type = nullptr;
  CLI::Option* out = nullptr;
  CLI::Option* ner_provider = nullptr;
};

Parser build_parser() {
  Parser p;
  p.app = std::make_unique<CLI::App>(std::string(kAbout), std::string(kCommandName));
  CLI::App& app = *p.app;
  app.set_help_flag("-h,--help", "Print help");
  app.formatter(std::make_shared<HelpFormatter>());
  app.get_formatter()->column_width(37);
  const CLI::Validator decimal(decimal_problem, "", "decimal");
  p.longmemeval = app.add_option("--longmemeval", "Path to the cleaned LongMemEval-S dataset")
                      ->type_name("LONGMEMEVAL")
                      ->required();
  // Each flag takes one value and repeats accumulate, so several values are written as `--k 1 --k
  // 5`. The default named in the help is only text: the values used come from Args, and the two
  // must be changed together. The same holds for `--ner-provider`.
  p.ks = app.add_option("--k",
                        "Top-K values to evaluate. Repeat the flag to add multiple K values "
                        "[default: 1 3 5 10]")
             ->type_name("KS")
             ->expected(1)
             ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
             ->check(decimal);
  p.limit = app.add_option("--limit", "Limit the number of queries to evaluate")
                ->type_name("LIMIT")
                ->check(decimal);
  p.question_type =
      app.add_option("--question-type",
                     "Only evaluate one question type, for example `knowledge-update`")
          ->type_name("QUESTION_TYPE");
  p.out = app.add_option("--out", "Optional output path for JSON results")->type_name("OUT");
  p.ner_provider =
      app.add_option("--ner-provider",
                     "Tier1 NER backend. `heuristic` reproduces the published docs/benchmark.md "
                     "numbers; `spacy` is the current default [default: spacy] [possible values: "
                     "heuristic, spacy]")
          ->type_name("NER_PROVIDER")
          ->check(CLI::Validator(provider_problem, "", "choice"));
  return p;
}

// Status 2 and an empty standard output text set a usage error apart from help, which ends with 0.
ParseExit usage_error(std::string_view message) {
  return ParseExit{2, "", fmt::format("{}\nRun with --help for more information.\n", message)};
}

// Uses a fresh parser, so it does not depend on the state of one that has just failed.
std::string help_text() {
  std::string help = build_parser().app->help();
  while (!help.empty() && help.back() == '\n')
    help.pop_back();
  return help + "\n";
}

// ---- selection ------------------------------------------------------------------------------

// The public file marks its abstention questions by a question id ending in "_abs" and never
// gives them an abstention type, so the type rule alone would let them into every mean.
bool is_abstention(const LongMemEvalEntry& entry) {
  // Either mark is enough: a question with an id ending in "_abs" and the type "multi-session" is
  // excluded by its id alone.
  return entry.question_id.ends_with(kAbstentionIdSuffix) ||
         std::find(kAbstentionTypes.begin(), kAbstentionTypes.end(), entry.question_type) !=
             kAbstentionTypes.end();
}

// ---- aggregates -----------------------------------------------------------------------------

using KMap = std::map<std::uint64_t, double>;

// The mean of the values the records hold for k under `member`; a record without k is left out.
double average_k_metric(std::span<const QueryMetrics* const> records, KMap QueryMetrics::*member,
                        std::uint64_t k) {
  // Divides by the number of records that hold k, not by all of them: values of 1.0 and 0.5 beside
  // a record without k average to 0.75. If no record holds k the result is 0.
  double sum = 0.0;
  std::uint64_t count = 0;
  for (const QueryMetrics* q : records) {
    const KMap& values = q->*member;
    if (const auto found = values.find(k); found != values.end()) {
      sum += found->second;
      ++count;
    }
  }
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

// Unlike `average_k_metric`, this counts every record, because a plain member always has a value.
// The empty case returns early to avoid a division by zero.
double average(std::span<const QueryMetrics* const> records, double QueryMetrics::*member) {
  if (records.empty()) return 0.0;
  double sum = 0.0;
  for (const QueryMetrics* q : records)
    sum += q->*member;
  return sum / static_cast<double>(records.size());
}

// Works on pointers so that the full run and each question type share one calculation without
// copying records. With no records, each k still gets an entry of 0.
AggregateMetrics aggregate_refs(std::span<const QueryMetrics* const> records,
                                std::span<const std::uint64_t> ks) {
  AggregateMetrics a;
  a.query_count = records.size();
  for (const std::uint64_t k : ks) {
    a.recall_at_k[k] = average_k_metric(records, &QueryMetrics::recall_at_k, k);
    a.recall_any_at_k[k] = average_k_metric(records, &QueryMetrics::recall_any_at_k, k);
  }
  a.mrr = average(records, &QueryMetrics::mrr);
  a.ndcg_at_10 = average(records, &QueryMetrics::ndcg_at_10);
  a.average_query_ms = average(records, &QueryMetrics::query_ms);
  return a;
}

// ---- report ---------------------------------------------------------------------------------

void write_k_map(json::Writer& w, std::string_view name, const KMap& m) {
  // JSON keys must be strings, so 5 is written as "5". The map is ordered by number, which puts 10
  // after 5 where a text order would put it first.
  w.key(name).begin_object();
  for (const auto& [k, value] : m)
    w.key(fmt::format("{}", k)).f64(value);
  w.end_object();
}

// Writes a bare object, so inside an object the caller must have written the key first, as
// `report_json` does.
void write_aggregate(json::Writer& w, const AggregateMetrics& a) {
  w.begin_object();
  w.field("query_count", a.query_count);
  write_k_map(w, "recall_at_k", a.recall_at_k);
  write_k_map(w, "recall_any_at_k", a.recall_any_at_k);
  w.field("mrr", a.mrr);
  w.field("ndcg_at_10", a.ndcg_at_10);
  w.field("average_query_ms", a.average_query_ms);
  w.end_object();
}

// Written as an array element, hence without a key. The calls fix the order of the fields in the
// report.
void write_query(json::Writer& w, const QueryMetrics& q) {
  w.begin_object();
  w.field("id", q.id);
  w.field("query", q.query);
  w.field("question_type", q.question_type);
  w.field("question_date", q.question_date);
  w.field("candidate_session_ids", q.candidate_session_ids);
  w.field("relevant_session_ids", q.relevant_session_ids);
  w.field("retrieved_session_ids", q.retrieved_session_ids);
  write_k_map(w, "recall_at_k", q.recall_at_k);
  write_k_map(w, "recall_any_at_k", q.recall_any_at_k);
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
  // The local shared pointer keeps the daemon alive until the prewarm call has returned.
  const std::shared_ptr<const tier1::ner_daemon::NerDaemon> daemon =
      tier1::ner_daemon::NerDaemon::global();
  const std::optional<tier1::InterpreterIdentity> interpreter =
      tier1::interpreter_identity(daemon->interpreter());
  // Both conditions are needed: the interpreter must be identified, and its path must be
  // executable by this process.
  if (!interpreter || ::access(interpreter->path.c_str(), X_OK) != 0) return;
  (void)daemon->prewarm();
}

// Progress goes to stderr so that it does not mix with anything written to stdout.
void progress(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  // Help wins over every problem of the command line.
  for (size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
    // Runs ahead of the real parse, so `--k abc --help` prints help with status 0 even though the
    // value is wrong and the required dataset path is missing. The scan stops at "--".
    if (argv[i] == "-h" || argv[i] == "--help") return ParseExit{0, help_text(), ""};
  }
  Parser parser = build_parser();
  // Holds pointers into `argv`, which outlives the parse. A name is supplied when `argv` is empty
  // because CLI11 takes element 0 as the program name.
  std::vector<const char*> raw;
  raw.reserve(argv.size() + 1);
  raw.push_back(argv.empty() ? "haystack_indexstore_benchmark" : argv[0].c_str());
  for (size_t i = 1; i < argv.size(); ++i)
    raw.push_back(argv[i].c_str());
  try {
    parser.app->parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, help_text(), ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  Args args;
  args.longmemeval = parser.longmemeval->results().back();
  // Given values replace the default list instead of extending it. The unchecked dereference
  // depends on the `decimal` validator having accepted each value during the parse.
  if (!parser.ks->results().empty()) {
    args.ks.clear();
    for (const std::string& value : parser.ks->results())
      args.ks.push_back(*parse_decimal(value));
  }
  if (!parser.limit->results().empty()) args.limit = *parse_decimal(parser.limit->results().back());
  if (!parser.question_type->results().empty()) {
    args.question_type = parser.question_type->results().back();
  }
  if (!parser.out->results().empty()) args.out = parser.out->results().back();
  if (!parser.ner_provider->results().empty()) {
    // Two outcomes suffice here, since `provider_problem` has already refused any other name.
    args.ner_provider = parser.ner_provider->results().back() == "heuristic"
                            ? Tier1NerProvider::Heuristic
                            : Tier1NerProvider::Spacy;
  }
  return args;
}

// Takes the entries by value and moves the kept ones out, preserving file order.
std::vector<LongMemEvalEntry> select_entries(std::vector<LongMemEvalEntry> entries,
                                             std::optional<std::uint64_t> limit,
                                             const std::optional<std::string>& question_type) {
  std::vector<LongMemEvalEntry> kept;
  for (LongMemEvalEntry& entry : entries) {
    // The limit counts kept questions, not scanned ones: a limit of 2 with a question type gives
    // the first two of that type. A limit of 0 keeps none.
    if (limit && kept.size() >= *limit) break;
    if (is_abstention(entry)) continue;
    if (question_type && entry.question_type != *question_type) continue;
    kept.push_back(std::move(entry));
  }
  return kept;
}

// Makes one document per turn, so the index ranks turns and the sessions are recovered later in
// `score_question`.
std::vector<SourceDocument> question_documents(const LongMemEvalEntry& entry) {
  std::vector<SourceDocument> docs;
  // Only positions present in both lists are used, so an id without turns, or turns without an id,
  // yield no document.
  const size_t sessions =
      std::min(entry.haystack_session_ids.size(), entry.haystack_sessions.size());
  for (size_t i = 0; i < sessions; ++i) {
    const std::string& session = entry.haystack_session_ids[i];
    // A session without a date of its own takes the question's date. Both go through the same
    // normalisation as the date given to the query in `run_benchmark`.
    const std::string date = longmemeval_dataset::normalize_slash_date(
        i < entry.haystack_dates.size() ? entry.haystack_dates[i] : entry.question_date);
    const std::vector<LongMemEvalTurn>& turns = entry.haystack_sessions[i];
    for (size_t j = 0; j < turns.size(); ++j) {
      SourceDocument doc;
      // Turn 0 of session s1 becomes "s1::turn0". `evaluation_group_id` cuts at the "::turn" part,
      // so the two must change together.
      doc.doc_id = fmt::format("{}::turn{}", session, j);
      doc.source = fmt::format("longmemeval/session/{}/turn/{}", session, j);
      doc.content = fmt::format("{}: {}", turns[j].role, turns[j].content);
      doc.concept_ = "longmemeval-turn";
      doc.headings = {fmt::format("session:{}", session)};
      doc.group_id = session;
      doc.timestamp = date;
      // Counts the bytes of the turn alone, without the role prefix that `content` carries: "user:
      // Hi" has a `doc_length` of 2.
      doc.doc_length = turns[j].content.size();
      docs.push_back(std::move(doc));
    }
  }
  return docs;
}

// The stored group wins; otherwise the session is cut out of the document id, so "s1::turn12"
// gives "s1". An id without the marker comes back whole, because `find` then returns `npos`.
std::string evaluation_group_id(const SearchResult& hit) {
  if (hit.group_id) return *hit.group_id;
  return hit.doc_id.substr(0, hit.doc_id.find("::turn"));
}

// Expects the hits best first, since the order of the sessions built from them is the ranking that
// gets scored.
QueryMetrics score_question(const LongMemEvalEntry& entry, std::span<const SearchResult> hits,
                            std::span<const std::uint64_t> ks, double query_ms) {
  QueryMetrics q;
  q.id = entry.question_id;
  q.query = entry.question;
  q.question_type = entry.question_type;
  q.question_date = entry.question_date;
  q.candidate_session_ids = entry.haystack_session_ids;
  // Keeps each session at the place of its best turn. Hits from A, A, B, A become A, B, so B ranks
  // second, not third, and ten turn hits may leave far fewer than ten sessions.
  for (const SearchResult& hit : hits) {
    std::string session = evaluation_group_id(hit);
    if (std::find(q.retrieved_session_ids.begin(), q.retrieved_session_ids.end(), session) ==
        q.retrieved_session_ids.end()) {
      q.retrieved_session_ids.push_back(std::move(session));
    }
  }
  // An answer id that the haystack does not list can never be found, so it does not count.
  bench_support::RelevantSet relevant;
  for (const std::string& id : entry.answer_session_ids) {
    if (std::find(entry.haystack_session_ids.begin(), entry.haystack_session_ids.end(), id) !=
        entry.haystack_session_ids.end()) {
      relevant.insert(id);
    }
  }
  // Stores the filtered answer ids, so the report shows the set that the metrics were computed
  // against.
  q.relevant_session_ids.assign(relevant.begin(), relevant.end());
  // Here k counts distinct sessions, while the `top_k` of the store query counts turns.
  for (const std::uint64_t k : ks) {
    q.recall_at_k[k] = bench_support::recall_at_k(q.retrieved_session_ids, relevant, k);
    q.recall_any_at_k[k] = bench_support::recall_any_at_k(q.retrieved_session_ids, relevant, k);
  }
  // These two take no k from the list: they work on the full list of retrieved sessions, whatever
  // values were asked for.
  q.mrr = bench_support::mrr(q.retrieved_session_ids, relevant);
  q.ndcg_at_10 = bench_support::ndcg_at_10(q.retrieved_session_ids, relevant);
  q.query_ms = query_ms;
  return q;
}

// The pointers refer to the caller's records and are used only during this call.
AggregateMetrics aggregate_metrics(std::span<const QueryMetrics> records,
                                   std::span<const std::uint64_t> ks) {
  std::vector<const QueryMetrics*> refs;
  refs.reserve(records.size());
  for (const QueryMetrics& q : records)
    refs.push_back(&q);
  return aggregate_refs(refs, ks);
}

// Groups the records by the exact type text. Only types that occur get an entry, and the ordered
// map lists them by name, which is also their order in the report.
std::map<std::string, TypeMetrics> aggregate_by_question_type(std::span<const QueryMetrics> records,
                                                              std::span<const std::uint64_t> ks) {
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
  // The move comes last because both aggregates above still read the records.
  report.per_query = std::move(records);
  return report;
}

Result<BenchmarkReport> run_benchmark(std::vector<LongMemEvalEntry> entries,
                                      std::span<const std::uint64_t> ks,
                                      std::optional<std::uint64_t> limit,
                                      const std::optional<std::string>& question_type,
                                      Tier1NerProvider ner_provider) {
  // Takes the last k as the largest, so `ks` must be ascending. The list 1, 3, 5 still asks for 10
  // hits, while 1, 20 asks for 20.
  const std::uint64_t top_k = std::max(ks.empty() ? 0 : ks.back(), kMinimumTopK);
  const std::vector<LongMemEvalEntry> selected =
      select_entries(std::move(entries), limit, question_type);
  progress(fmt::format("running {} LongMemEval-S questions through {}...\n", selected.size(),
                       kQueryPath));

  // The same options serve every question, so the stores differ only in their documents.
  pipeline::config::PipelineOptions options;
  options.tier1_ner_provider = ner_provider;
  const pipeline::store::IndexStore::FilterMap no_filters;

  std::vector<QueryMetrics> records;
  records.reserve(selected.size());
  for (size_t n = 0; n < selected.size(); ++n) {
    const LongMemEvalEntry& entry = selected[n];
    // A fresh store per question means that a query can find only turns of its own haystack. If
    // the build fails, the macro returns the error and the records collected so far are dropped.
    KELVARIN_ASSIGN_OR_RETURN(
        pipeline::store::IndexStore store,
        pipeline::build::build_index_store(question_documents(entry), options));
    // Prepared with the question's own date, in the same normalised form as the document
    // timestamps.
    const query::query_plan::PreparedQuery prepared = query::query_plan::PreparedQuery::new_at(
        entry.question, longmemeval_dataset::normalize_slash_date(entry.question_date));
    // Only the store query is timed: not the build, not the analysis.
    const auto started = std::chrono::steady_clock::now();
    Result<std::vector<SearchResult>> hits = store.query_prepared(prepared, top_k, no_filters);
    // Read straight after the query, so neither the error check nor the scoring adds to the time.
    const double query_ms = bench_support::elapsed_ms(started);
    if (!hits.ok()) return std::move(hits).error();
    // `score_question` copies what it needs from the entry, so the record does not depend on
    // `selected`.
    records.push_back(score_question(entry, *hits, ks, query_ms));
    progress(fmt::format("[{}/{}] {} type={} query={:.2f}ms retrieved_sessions={}\n", n + 1,
                         selected.size(), entry.question_id, entry.question_type, query_ms,
                         records.back().retrieved_session_ids.size()));
  }
  return build_report(std::move(records), ks, ner_provider);
}

// The writer appends to `out`, which must therefore be declared first. A run without questions
// still gives a complete report, with a `query_count` of 0 and empty type and query lists.
std::string report_json(const BenchmarkReport& report) {
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  w.begin_object();
  w.field("ner_provider", pipeline::config::tier1_ner_provider_name(report.ner_provider));
  w.field("query_path", report.query_path);
  w.key("aggregate");
  write_aggregate(w, report.aggregate);
  w.key("by_question_type").begin_object();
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

ProgramResult main() {
  std::variant<Args, ParseExit> parsed = parse_args(common::process_arguments::get());
  // Help and usage errors return their status here, before the helper is started or the dataset
  // read.
  if (const ParseExit* exit = std::get_if<ParseExit>(&parsed)) {
    std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
    std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
    std::fflush(stdout);
    return exit->status;
  }
  Args& args = std::get<Args>(parsed);
  // Checked ahead of the slow steps, so a k list that `clean_ks` refuses ends the run before
  // anything is loaded.
  KELVARIN_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> ks, bench_support::clean_ks(args.ks));

  prewarm_spacy_helper();

  // Left non-const so that the entries can be moved into `run_benchmark`; a const vector would be
  // copied instead.
  KELVARIN_ASSIGN_OR_RETURN(std::vector<LongMemEvalEntry> entries,
                            longmemeval_dataset::indexstore::load(args.longmemeval));
  KELVARIN_ASSIGN_OR_RETURN(
      const BenchmarkReport report,
      run_benchmark(std::move(entries), ks, args.limit, args.question_type, args.ner_provider));
  // Reached only when every selected question has been scored, so a report never covers part of a
  // run.
  KELVARIN_TRY_STATUS(bench_support::write_report(report_json(report), args.out, "benchmark"));
  return 0;
}

}  // namespace kelvarin::executables::haystack_indexstore_benchmark
