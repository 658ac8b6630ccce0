/*
 * Measures how well an index finds the conversation sessions that hold the evidence for LoCoMo
 * questions. main parses the arguments, loads the dataset, builds one index per conversation with
 * a document for each dialogue turn, and runs that conversation's questions against it. Hits are
 * turns but scoring is by session, so the document ids made while building must keep the shape
 * that evaluation_group_id cuts back to a session id. The per-question records are then averaged
 * by build_report and turned into JSON by report_json, and the same k list has to be used from
 * scoring through averaging.
 */
#include "executables/locomo_benchmark.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include "common/json.hpp"
#include "common/process_arguments.hpp"
#include "executables/bench_support.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/build.hpp"
#include "query/query_semantics/analysis.hpp"
#include "query/temporal_context.hpp"

namespace kelvarin::executables::locomo_benchmark {

namespace json = common::json;
using pipeline::config::Tier1NerProvider;
using records::source::SourceDocument;

namespace {

constexpr std::string_view kCommandName = "locomo-benchmark";
constexpr std::string_view kAbout = "Run the LoCoMo retrieval benchmark against Kelvarin";
// Never fewer hits than this per question, whatever the k list.
constexpr size_t kMinimumTopK = 10;

// ---- command line ---------------------------------------------------------------------------

// The help layout of the kelvarin command line: about text, usage line, the options.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    std::string out = app->get_description() + "\n\nUsage: " + name + " [OPTIONS]\n\nOptions:\n";
    for (const CLI::Option* opt : app->get_options()) {
      std::string line = make_option(opt, false);
      // Whatever line breaks or blanks the base formatter leaves at the end are cut, so that one
      // line break separates the options.
      while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
      out += line + "\n";
    }
    return out;
  }
};

// Strict decimal, as the kelvarin command line reads numbers: an optional "+" and then only the
// digits 0-9.
std::string decimal_problem(const std::string& value) {
  // CLI11 validators answer with a message, and an empty string means the value is accepted.
  if (locomo_dataset::parse_unsigned(value)) return {};
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fmt::format("'{}' is not a decimal number", value);
  // The value was refused although just digits are left, so it is reported as out of range:
  // 18446744073709551616 ends here, a lone "+" ends above, and "-5" falls through to the last
  // message.
  if (digits.find_first_not_of("0123456789") == std::string_view::npos) {
    return fmt::format("'{}' is too large (the largest value is {})", value,
                       std::numeric_limits<std::uint64_t>::max());
  }
  return fmt::format("'{}' is not a decimal number (digits 0-9, optionally after '+')", value);
}

// Validator for --ner-provider: an empty string accepts the value. The comparison is exact, so
// "Spacy" is refused.
std::string provider_problem(const std::string& value) {
  if (value == "heuristic" || value == "spacy") return {};
  return fmt::format("invalid value '{}'; possible values: heuristic, spacy", value);
}

// The option pointers refer to objects owned by `app`, so they must not outlive it. The App lives
// on the heap, so moving a Parser leaves them valid.
struct Parser {
  std::unique_ptr<CLI::App> app;
  CLI::Option* locomo = nullptr;
  CLI::Option* ks = nullptr;
  CLI::Option* limit_conversations = nullptr;
  CLI::Option* out = nullptr;
  CLI::Option* ner_provider = nullptr;
};

Parser build_parser() {
  Parser p;
  p.app = std::make_unique<CLI::App>(std::string(kAbout), std::string(kCommandName));
  CLI::App& app = *p.app;
  app.set_help_flag("-h,--help", "Print help");
  app.formatter(std::make_shared<HelpFormatter>());
  app.get_formatter()->column_width(44);
  // The empty description keeps the validator from adding text to the type name shown in the help.
  const CLI::Validator decimal(decimal_problem, "", "decimal");
  p.locomo = app.add_option("--locomo", "Path to locomo10.json from snap-research/locomo")
                 ->type_name("LOCOMO")
                 ->required();
  // Each --k takes one value and repeats accumulate: "--k 5 --k 20" yields both, while "--k 5 20"
  // leaves 20 as a stray argument and fails.
  p.ks = app.add_option("--k", "Top-K values to evaluate. Repeat the flag to add multiple K values")
             ->type_name("KS")
             ->expected(1)
             ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
             ->check(decimal);
  p.limit_conversations = app.add_option("--limit-conversations",
                                         "Only process the first N conversations (smoke testing)")
                              ->type_name("LIMIT_CONVERSATIONS")
                              ->check(decimal);
  p.out = app.add_option("--out", "Optional output path for JSON results")->type_name("OUT");
  p.ner_provider =
      app.add_option("--ner-provider",
                     "Tier1 NER backend. `heuristic` reproduces the published docs/benchmark.md "
                     "numbers; `spacy` is the current default")
          ->type_name("NER_PROVIDER")
          ->check(CLI::Validator(provider_problem, "", "choice"));
  return p;
}

// Turns a message into an exit with status 2 whose text goes to standard error; the standard
// output part stays empty.
ParseExit usage_error(std::string_view message) {
  return ParseExit{2, "", fmt::format("{}\nRun with --help for more information.\n", message)};
}

// Builds a parser of its own just to render the help, then trims it to end in exactly one line
// break.
std::string help_text() {
  std::string help = build_parser().app->help();
  while (!help.empty() && help.back() == '\n')
    help.pop_back();
  return help + "\n";
}

// ---- documents and questions ------------------------------------------------------------------

std::string session_id(std::string_view sample_id, std::uint64_t n) {
  // This key joins the two sides of the scoring: documents carry it as a prefix of their id and
  // evidence sessions are turned into it, so both must go through here. Sample "conv-1" and
  // session 3 give "conv-1::session_3".
  return fmt::format("{}::session_{}", sample_id, n);
}

// ---- report ---------------------------------------------------------------------------------

void write_k_map(json::Writer& w, std::string_view name, const std::map<std::uint64_t, double>& m) {
  // JSON keys are text, so each k is formatted; the map is ordered by number, which puts 5 before
  // 10.
  w.key(name).begin_object();
  for (const auto& [k, value] : m)
    w.key(fmt::format("{}", k)).f64(value);
  w.end_object();
}

void write_aggregate(json::Writer& w, const Aggregate& a) {
  w.begin_object();
  w.field("question_count", a.question_count);
  write_k_map(w, "recall_at_k", a.recall_at_k);
  write_k_map(w, "recall_any_at_k", a.recall_any_at_k);
  w.field("mrr", a.mrr);
  w.field("ndcg_at_10", a.ndcg_at_10);
  w.field("mean_latency_ms", a.mean_latency_ms);
  w.field("p50_latency_ms", a.p50_latency_ms);
  w.field("p95_latency_ms", a.p95_latency_ms);
  w.end_object();
}

void write_query(json::Writer& w, const QueryMetrics& q) {
  w.begin_object();
  w.field("id", q.id);
  w.field("conversation", q.conversation);
  w.field("question", q.question);
  w.field("category", static_cast<std::uint64_t>(q.category));
  w.field("category_label", q.category_label);
  w.field("retrieved_session_ids", q.retrieved_session_ids);
  w.field("relevant_session_ids", q.relevant_session_ids);
  write_k_map(w, "recall_at_k", q.recall_at_k);
  write_k_map(w, "recall_any_at_k", q.recall_any_at_k);
  w.field("mrr", q.mrr);
  w.field("ndcg_at_10", q.ndcg_at_10);
  w.field("analysis_ms", q.analysis_ms);
  w.field("total_ms", q.total_ms);
  w.end_object();
}

// Progress lines go to standard error, which keeps them out of anything read from standard output.
void progress(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// Yields either the arguments or an exit with its status and texts. Nothing is printed here; main
// writes the texts.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  // Help wins over every problem of the command line.
  for (size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
    // Scanning first means "--k x --help" prints the help instead of complaining about x or the
    // missing --locomo. The scan stops at "--", after which arguments are no longer options.
    if (argv[i] == "-h" || argv[i] == "--help") return ParseExit{0, help_text(), ""};
  }
  Parser parser = build_parser();
  // These pointers borrow the strings in `argv`, which must stay unchanged until parsing is done.
  // The first entry is the program name, so one is supplied when `argv` is empty.
  std::vector<const char*> raw;
  raw.reserve(argv.size() + 1);
  raw.push_back(argv.empty() ? "locomo_benchmark" : argv[0].c_str());
  for (size_t i = 1; i < argv.size(); ++i)
    raw.push_back(argv[i].c_str());
  try {
    // CallForHelp derives from ParseError, so its handler has to come first or a help request
    // would end as a usage error.
    parser.app->parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, help_text(), ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  Args args;
  // --locomo is required, so a successful parse guarantees at least one result here.
  args.locomo = parser.locomo->results().back();
  if (!parser.ks->results().empty()) {
    // Values given on the command line replace the list Args starts with rather than adding to it.
    // Dereferencing the parsed number relies on the decimal validator, which accepts a value just
    // when the same parse_unsigned succeeds.
    args.ks.clear();
    for (const std::string& value : parser.ks->results())
      args.ks.push_back(*locomo_dataset::parse_unsigned(value));
  }
  if (!parser.limit_conversations->results().empty()) {
    args.limit_conversations =
        *locomo_dataset::parse_unsigned(parser.limit_conversations->results().back());
  }
  if (!parser.out->results().empty()) args.out = parser.out->results().back();
  if (!parser.ner_provider->results().empty()) {
    // The validator admits two names, so anything other than "heuristic" is "spacy" here.
    args.ner_provider = parser.ner_provider->results().back() == "heuristic"
                            ? Tier1NerProvider::Heuristic
                            : Tier1NerProvider::Spacy;
  }
  return args;
}

// Produces one document per turn, following the order of session_numbers. Turns that cannot be
// read in one session fail the whole conversation, and the documents gathered so far are dropped.
Result<std::vector<SourceDocument>> build_conversation_docs(
    const LocomoConversation& conversation) {
  std::vector<SourceDocument> docs;
  for (const std::uint64_t n : locomo_dataset::session_numbers(conversation.conversation)) {
    const std::optional<std::string> date =
        locomo_dataset::session_date(conversation.conversation, n);
    KELVARIN_ASSIGN_OR_RETURN(std::vector<LocomoTurn> turns,
                              locomo_dataset::session_turns(conversation.conversation, n));
    const std::string session = session_id(conversation.sample_id, n);
    for (size_t i = 0; i < turns.size(); ++i) {
      const LocomoTurn& turn = turns[i];
      SourceDocument doc;
      // The turn index counts from 0 within its session, as in "conv-1::session_3::turn0".
      // evaluation_group_id depends on the "::turn" marker, so the two must change together.
      doc.doc_id = fmt::format("{}::turn{}", session, i);
      doc.source = fmt::format("locomo/{}/session/{}/turn/{}", conversation.sample_id, n, i);
      doc.content = fmt::format("{}: {}", turn.speaker, turn.text);
      doc.concept_ = "locomo-turn";
      doc.headings = {fmt::format("session:{}", session)};
      doc.group_id = session;
      // The date belongs to the session, so all its turns share it; it stays absent when the
      // session has none.
      doc.timestamp = date;
      // Counts the bytes of the spoken text without the speaker prefix: for "Ann: hi" the length
      // is 2, not 7.
      doc.doc_length = turn.text.size();
      docs.push_back(std::move(doc));
    }
  }
  return docs;
}

// Cuts a document id back to its session: "conv-1::session_3::turn0" becomes "conv-1::session_3".
// Without the marker, find returns npos and the whole id is kept. The result is a view into the
// argument and must not outlive it.
std::string_view evaluation_group_id(std::string_view doc_id) {
  return doc_id.substr(0, doc_id.find("::turn"));
}

// Analyses and runs one question, then scores its ranking by session. `position` is the question's
// index within its conversation and becomes part of the record's id, and `top_k` limits the hits
// asked of the index, which are turns rather than sessions.
QueryMetrics run_question(const index::model::MemoryIndex& index, std::string_view sample_id,
                          size_t position, const LocomoQa& qa, std::span<const std::uint64_t> ks,
                          size_t top_k) {
  const auto started = std::chrono::steady_clock::now();
  const query::query_semantics::QueryAnalysis analysis =
      query::query_semantics::analyze_query(qa.question);
  // Covers the analysis alone, before the index is queried; the total stored below comes from the
  // query's own timings.
  const double analysis_ms = bench_support::elapsed_ms(started);

  // The plain query's options, except that the analysis's routing intent rides along, absent or
  // not, which widens the candidate pool.
  query::TemporalQueryContext context;
  context.query_routing_intent = analysis.query_routing_intent;
  context.routing_intent_analysed = true;
  const index::model::QueryOutput output =
      index.query_with_temporal_context_at_and_statistics_with_local_terms(
          analysis.augmented_query, top_k, context, std::nullopt, nullptr, {});

  QueryMetrics q;
  q.id = fmt::format("{}_q{}", sample_id, position);
  q.conversation = std::string(sample_id);
  q.question = qa.question;
  q.category = qa.category;
  q.category_label = std::string(locomo_dataset::category_label(qa.category));
  for (const index::model::SearchResult& hit : output.results) {
    const std::string_view session = evaluation_group_id(hit.doc_id);
    // Several turns of one session count once, at the rank of the best one: hits from sessions 2,
    // 2, 5, 2 leave 2, 5. A cutoff k therefore counts distinct sessions, and the list may be
    // shorter than `top_k`.
    if (std::find(q.retrieved_session_ids.begin(), q.retrieved_session_ids.end(), session) ==
        q.retrieved_session_ids.end()) {
      q.retrieved_session_ids.emplace_back(session);
    }
  }
  // Evidence is given as session numbers, which are turned into the same ids that were cut from
  // the hits so that the two can be compared.
  bench_support::RelevantSet relevant;
  for (const std::uint64_t n : locomo_dataset::evidence_sessions(qa.evidence))
    relevant.insert(session_id(sample_id, n));
  q.relevant_session_ids.assign(relevant.begin(), relevant.end());
  for (const std::uint64_t k : ks) {
    // Recall is stored under its k, and aggregate_metrics looks up the same keys later.
    q.recall_at_k[k] = bench_support::recall_at_k(q.retrieved_session_ids, relevant, k);
    q.recall_any_at_k[k] = bench_support::recall_any_at_k(q.retrieved_session_ids, relevant, k);
  }
  q.mrr = bench_support::mrr(q.retrieved_session_ids, relevant);
  q.ndcg_at_10 = bench_support::ndcg_at_10(q.retrieved_session_ids, relevant);
  q.analysis_ms = analysis_ms;
  q.total_ms = output.timings.total_ms;
  return q;
}

// Picks the nearest element without interpolating; `sorted` must be ascending. With ten values, p
// = 0.5 gives position 4.5, which rounds up to index 5, and p = 0.95 gives 8.55, which rounds to
// index 9, the largest.
double latency_percentile(std::span<const double> sorted, double p) {
  if (sorted.empty()) return 0.0;
  const size_t last = sorted.size() - 1;
  const auto position = static_cast<size_t>(std::round(static_cast<double>(last) * p));
  return sorted[std::min(last, position)];
}

// Averages the records with equal weight per question. Each record must hold an entry for each k
// in `ks`, since at() throws on a missing one.
Aggregate aggregate_metrics(std::span<const QueryMetrics> records,
                            std::span<const std::uint64_t> ks) {
  Aggregate a;
  // Returning early avoids dividing by zero; the recall maps get no entries in that case.
  if (records.empty()) return a;
  const auto n = static_cast<double>(records.size());
  a.question_count = records.size();
  for (const std::uint64_t k : ks) {
    double recall = 0.0;
    double recall_any = 0.0;
    for (const QueryMetrics& q : records) {
      recall += q.recall_at_k.at(k);
      recall_any += q.recall_any_at_k.at(k);
    }
    a.recall_at_k[k] = recall / n;
    a.recall_any_at_k[k] = recall_any / n;
  }
  double mrr = 0.0;
  double ndcg = 0.0;
  std::vector<double> latencies;
  latencies.reserve(records.size());
  for (const QueryMetrics& q : records) {
    mrr += q.mrr;
    ndcg += q.ndcg_at_10;
    latencies.push_back(q.total_ms);
  }
  a.mrr = mrr / n;
  a.ndcg_at_10 = ndcg / n;
  // latency_percentile needs ascending input. Summing after the sort also makes the mean
  // independent of the order of the records.
  std::sort(latencies.begin(), latencies.end());
  double total = 0.0;
  for (const double ms : latencies)
    total += ms;
  a.mean_latency_ms = total / n;
  a.p50_latency_ms = latency_percentile(latencies, 0.5);
  a.p95_latency_ms = latency_percentile(latencies, 0.95);
  return a;
}

// Takes the records by value because it reorders them and finally moves them into the report. The
// category groups are copies made before the sort, so they keep the order in which the questions
// ran.
Report build_report(std::vector<QueryMetrics> records, std::span<const std::uint64_t> ks,
                    Tier1NerProvider ner_provider, std::uint64_t conversations) {
  Report report;
  report.ner_provider = ner_provider;
  report.conversations = conversations;
  std::map<std::string, std::vector<QueryMetrics>> groups;
  for (const QueryMetrics& q : records)
    groups[q.category_label].push_back(q);
  for (const auto& [label, group] : groups)
    report.by_category[label] = aggregate_metrics(group, ks);
  // Ids compare as text, so "conv-1_q10" comes before "conv-1_q2" in the per-query list.
  std::stable_sort(records.begin(), records.end(),
                   [](const QueryMetrics& a, const QueryMetrics& b) { return a.id < b.id; });
  report.aggregate = aggregate_metrics(records, ks);
  // A second overall figure leaves out the adversarial category; if no other question exists, it
  // is the empty aggregate.
  std::vector<QueryMetrics> no_adversarial;
  for (const QueryMetrics& q : records) {
    if (q.category != locomo_dataset::kAdversarialCategory) no_adversarial.push_back(q);
  }
  report.aggregate_no_adversarial = aggregate_metrics(no_adversarial, ks);
  // The move has to come last, since both overall aggregates are computed from `records`.
  report.per_query = std::move(records);
  return report;
}

std::string report_json(const Report& report) {
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  w.begin_object();
  w.field("ner_provider", pipeline::config::tier1_ner_provider_name(report.ner_provider));
  w.field("dataset", report.dataset);
  w.field("conversations", report.conversations);
  // Without any question there are no categories and the key is left out, while both overall
  // aggregates are still written.
  if (!report.by_category.empty()) {
    w.key("by_category").begin_object();
    for (const auto& [label, aggregate] : report.by_category) {
      w.key(label);
      write_aggregate(w, aggregate);
    }
    w.end_object();
  }
  w.key("aggregate");
  write_aggregate(w, report.aggregate);
  w.key("aggregate_no_adversarial");
  write_aggregate(w, report.aggregate_no_adversarial);
  w.key("per_query").begin_array();
  for (const QueryMetrics& q : report.per_query)
    write_query(w, q);
  w.end_array();
  w.end_object();
  return out;
}

// A parse exit supplies its own status, a failure in any later step is returned as an error, and 0
// is returned once the report has been written.
ProgramResult main() {
  std::variant<Args, ParseExit> parsed = parse_args(common::process_arguments::get());
  if (const ParseExit* exit = std::get_if<ParseExit>(&parsed)) {
    std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
    std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
    std::fflush(stdout);
    return exit->status;
  }
  const Args& args = std::get<Args>(parsed);
  KELVARIN_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> ks, bench_support::clean_ks(args.ks));
  // Taking the last k as the largest relies on clean_ks returning a non-empty ascending list. For
  // 5 and 20 the index is asked for 20 hits, for 1 and 5 it is still asked for 10.
  const size_t top_k = static_cast<size_t>(std::max<std::uint64_t>(ks.back(), kMinimumTopK));

  progress("loading LoCoMo data...\n");
  Result<std::string> text = bench_support::read_dataset_text(args.locomo);
  if (!text.ok()) {
    return std::move(text).error().context(fmt::format("failed to read {}", args.locomo));
  }
  Result<locomo_dataset::Dataset<LocomoConversation>> dataset =
      locomo_dataset::read_conversations(std::move(text).value());
  if (!dataset.ok()) return std::move(dataset).error().context("failed to parse LoCoMo JSON");
  std::vector<LocomoConversation>& conversations = dataset->conversations;
  // The comparison lets resize shrink the list but never pad it with blank conversations. A limit
  // of 0 leaves none, and a limit beyond the dataset changes nothing.
  if (args.limit_conversations && *args.limit_conversations < conversations.size()) {
    conversations.resize(static_cast<size_t>(*args.limit_conversations));
  }
  progress(fmt::format("processing {} conversations...\n", conversations.size()));

  pipeline::config::PipelineOptions options;
  // The NER provider is the one option taken from the command line; the others passed to the build
  // keep their defaults.
  options.tier1_ner_provider = args.ner_provider;

  std::vector<QueryMetrics> records;
  // Each conversation gets an index of its own, so a question cannot retrieve sessions of another
  // conversation. The index is released before the next one is built, and building it is not part
  // of the recorded latencies.
  for (const LocomoConversation& conversation : conversations) {
    KELVARIN_ASSIGN_OR_RETURN(std::vector<SourceDocument> docs,
                              build_conversation_docs(conversation));
    KELVARIN_ASSIGN_OR_RETURN(
        const index::model::MemoryIndex index,
        pipeline::build::build_query_snapshot_from_source_documents(
            docs, options.tier1_ner_provider, options.spacy_model, options.tier1_term_ranker,
            options.chunk_strategy, options.chunk_lines, options.chunk_overlap,
            options.chunk_target_tokens, options.chunk_max_tokens, options.text_rerank_ngram,
            options.text_rerank_lcs));
    for (size_t j = 0; j < conversation.qa.size(); ++j) {
      records.push_back(
          run_question(index, conversation.sample_id, j, conversation.qa[j], ks, top_k));
    }
    progress(fmt::format("conversation {} done ({} questions)\n", conversation.sample_id,
                         conversation.qa.size()));
  }

  // The conversation count is taken after the limit was applied, so it tells how many were
  // processed.
  const Report report =
      build_report(std::move(records), ks, args.ner_provider, conversations.size());
  KELVARIN_TRY_STATUS(bench_support::write_report(report_json(report), args.out, "LoCoMo"));
  return 0;
}

}  // namespace kelvarin::executables::locomo_benchmark
