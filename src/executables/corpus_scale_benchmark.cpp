/*
 * Measures how index build time, query latency and answer recall change as the corpus grows,
 * giving one CSV row per corpus size. `build_corpus` flattens the haystacks of the loaded
 * questions into one list of unique sessions, and `measure_size` indexes a prefix of that list for
 * each size, so a larger size contains all the sessions of a smaller one. A question takes part
 * only when its answer sessions all lie in the prefix, and it is searched within its own haystack.
 * The order of the corpus must therefore stay fixed between sizes. `main` hands over each row
 * before it starts the next size, and the first failure ends the run.
 */
#include "executables/corpus_scale_benchmark.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>

#include "common/process_arguments.hpp"
#include "engine/support.hpp"
#include "executables/bench_support.hpp"
#include "executables/locomo_dataset.hpp"
#include "index/model/memory_index.hpp"
#include "pipeline/build.hpp"
#include "pipeline/config.hpp"

namespace kelvarin::executables::corpus_scale_benchmark {

using records::source::SourceDocument;

namespace {

constexpr std::string_view kCommandName = "kelvarin";
constexpr std::string_view kAbout = "Measure Kelvarin retrieval scaling on LongMemEval-S";

// ---- command line ---------------------------------------------------------------------------

// The help layout of the kelvarin command line: about text, usage line, the options.
class HelpFormatter : public CLI::Formatter {
 public:
  // Whatever newlines or blanks `make_option` leaves at the end are cut, so each option ends in
  // exactly one newline.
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
// digits 0-9.
std::string decimal_problem(std::string_view value) {
  // `parse_unsigned` alone decides validity; the rest only finds the reason for a refusal. A lone
  // "+" leaves no digits, "12a" holds a foreign character, and a text of digits only, such as
  // 18446744073709551616, must have failed for its size.
  if (locomo_dataset::parse_unsigned(value)) return {};
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fmt::format("'{}' is not a decimal number", value);
  if (digits.find_first_not_of("0123456789") == std::string_view::npos) {
    return fmt::format("'{}' is too large (the largest value is {})", value,
                       std::numeric_limits<std::uint64_t>::max());
  }
  return fmt::format("'{}' is not a decimal number (digits 0-9, optionally after '+')", value);
}

// The comma-separated pieces of one "--sizes" value; an empty piece is an empty text.
std::vector<std::string_view> size_pieces(std::string_view value) {
  // The pieces are views into the caller's text, which must outlive them. "500,,1000" gives "500",
  // "" and "1000", and an empty value gives one empty piece.
  std::vector<std::string_view> pieces;
  while (true) {
    const size_t comma = value.find(',');
    pieces.push_back(value.substr(0, comma));
    // The last piece is already stored here, because `substr(0, npos)` takes the whole remainder.
    if (comma == std::string_view::npos) return pieces;
    value.remove_prefix(comma + 1);
  }
}

// The first bad piece decides the message, and an empty result tells CLI11 that the value is
// accepted. An empty piece is refused too, so "500," fails as a whole.
std::string sizes_problem(const std::string& value) {
  for (const std::string_view piece : size_pieces(value)) {
    std::string problem = decimal_problem(piece);
    if (!problem.empty()) return problem;
  }
  return {};
}

// The option pointers belong to `app` and are valid only while it lives. Holding the app by
// pointer keeps its address unchanged when a Parser is moved.
struct Parser {
  std::unique_ptr<CLI::App> app;
  CLI::Option* longmemeval = nullptr;
  CLI::Option* sizes = nullptr;
  CLI::Option* queries = nullptr;
  CLI::Option* top_k = nullptr;
};

Parser build_parser() {
  Parser p;
  p.app = std::make_unique<CLI::App>(std::string(kAbout), std::string(kCommandName));
  CLI::App& app = *p.app;
  app.set_help_flag("-h,--help", "Print help");
  app.formatter(std::make_shared<HelpFormatter>());
  app.get_formatter()->column_width(37);
  const CLI::Validator decimal([](const std::string& value) { return decimal_problem(value); }, "",
                               "decimal");
  p.longmemeval = app.add_option("--longmemeval")->type_name("LONGMEMEVAL")->required();
  // Each flag takes one value and repeated flags accumulate, so `--sizes 100,200 --sizes 500`
  // yields the two results "100,200" and "500", which `parse_args` splits further.
  p.sizes = app.add_option("--sizes", "Corpus sizes (unique sessions) to benchmark")
                ->type_name("SIZES")
                ->expected(1)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                ->check(CLI::Validator(sizes_problem, "", "decimal list"));
  p.queries = app.add_option("--queries")->type_name("QUERIES")->check(decimal);
  p.top_k = app.add_option("--top-k")->type_name("TOP_K")->check(decimal);
  return p;
}

// A usage error leaves the standard output text empty and ends with status 2, so it can be told
// from a help request, which ends with 0.
ParseExit usage_error(std::string_view message) {
  return ParseExit{2, "", fmt::format("{}\nRun with --help for more information.\n", message)};
}

// Builds a parser of its own, so help can be produced before or after a failed parse.
std::string help_text() {
  std::string help = build_parser().app->help();
  while (!help.empty() && help.back() == '\n')
    help.pop_back();
  return help + "\n";
}

// Dereferences without a check, so the text must already have passed `decimal_problem` during the
// parse.
std::uint64_t decimal_value(std::string_view text) {
  return *locomo_dataset::parse_unsigned(text);
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  // Help wins over every problem of the command line.
  for (size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
    // This scan runs before CLI11 validates anything: `--sizes abc --help` prints help with status
    // 0, although abc is no number and `--longmemeval` is missing. Arguments from "--" onwards are
    // not scanned.
    if (argv[i] == "-h" || argv[i] == "--help") return ParseExit{0, help_text(), ""};
  }
  Parser parser = build_parser();
  // The pointers refer to the strings in `argv`, which outlive the parse. An empty `argv` still
  // needs an element 0, since CLI11 reads that as the program name.
  std::vector<const char*> raw;
  raw.reserve(argv.size() + 1);
  raw.push_back(argv.empty() ? "corpus_scale_benchmark" : argv[0].c_str());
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
  // Given sizes replace the defaults of Args instead of adding to them; with no `--sizes` the
  // defaults stay.
  if (!parser.sizes->results().empty()) {
    args.sizes.clear();
    for (const std::string& value : parser.sizes->results()) {
      for (const std::string_view piece : size_pieces(value))
        args.sizes.push_back(decimal_value(piece));
    }
  }
  if (!parser.queries->results().empty()) {
    args.queries = decimal_value(parser.queries->results().back());
  }
  if (!parser.top_k->results().empty()) args.top_k = decimal_value(parser.top_k->results().back());
  return args;
}

// Joins the turns into one text: a user turn "Hi" and an assistant turn "Hello" become "user: Hi",
// a newline and "assistant: Hello", with a `doc_length` of 25 bytes. The session id serves as both
// document id and group id, so a hit leads straight back to its session.
SourceDocument session_document(std::string_view session_id, std::span<const Turn> turns) {
  SourceDocument doc;
  doc.doc_id = std::string(session_id);
  doc.source = fmt::format("longmemeval://{}", session_id);
  for (size_t i = 0; i < turns.size(); ++i) {
    if (i > 0) doc.content += '\n';
    doc.content += turns[i].role;
    doc.content += ": ";
    doc.content += turns[i].content;
  }
  doc.concept_ = "conversation";
  doc.headings = {"Conversation"};
  doc.group_id = std::string(session_id);
  doc.doc_length = doc.content.size();
  return doc;
}

// Keeps sessions in the order of first appearance, and the first copy of a repeated id wins.
std::vector<SourceDocument> build_corpus(std::span<const Entry> entries) {
  std::vector<SourceDocument> corpus;
  query::DocIdSet seen;
  for (const Entry& entry : entries) {
    for (size_t i = 0; i < entry.haystack_session_ids.size(); ++i) {
      const std::string& id = entry.haystack_session_ids[i];
      if (!seen.insert(id).second) continue;
      // An id with no matching turn list still becomes a document, with empty content, so reading
      // past the end of `haystack_sessions` is avoided.
      const std::span<const Turn> turns = i < entry.haystack_sessions.size()
                                              ? std::span<const Turn>(entry.haystack_sessions[i])
                                              : std::span<const Turn>();
      corpus.push_back(session_document(id, turns));
    }
  }
  return corpus;
}

// Sorting has to come first because `std::unique` only drops equal neighbours: 1000, 500, 500
// becomes 500, 1000.
std::vector<std::uint64_t> measured_sizes(std::vector<std::uint64_t> sizes) {
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

// `std::strong_order` ranks even NaN values, whereas a plain `<` would break the ordering that
// `std::sort` requires if one occurred.
void sort_latencies(std::span<double> latencies) {
  std::sort(latencies.begin(), latencies.end(),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
}

// Expects ascending input. With five values, q = 0.5 gives ceil(2.5) = 3 and so the third value,
// while q = 0.95 gives ceil(4.75) = 5, the last. A NaN rank fails the `>= 1.0` test and takes the
// first value, before any cast to an integer.
double nearest_rank_percentile(std::span<const double> sorted, double q) {
  if (sorted.empty()) return 0.0;
  const double rank = std::ceil(static_cast<double>(sorted.size()) * q);
  // A rank below 1 (q at or under 0) takes the smallest value, one past n the largest.
  if (!(rank >= 1.0)) return sorted.front();
  if (rank >= static_cast<double>(sorted.size())) return sorted.back();
  return sorted[static_cast<size_t>(rank) - 1];
}

// Looks at the whole hit list, since k is its own length. A hit without a group counts under its
// document id, which `session_document` sets to the same session id.
bool found_answer_session(std::span<const index::model::SearchResult> hits,
                          std::span<const std::string> answer_session_ids) {
  std::vector<std::string> sessions;
  sessions.reserve(hits.size());
  for (const index::model::SearchResult& hit : hits)
    sessions.push_back(hit.group_id.value_or(hit.doc_id));
  const bench_support::RelevantSet relevant(answer_session_ids.begin(), answer_session_ids.end());
  return bench_support::recall_any_at_k(sessions, relevant, sessions.size()) > 0.0;
}

// Returns pointers into `entries`, which must outlive the result. The limit counts accepted
// questions, taken in file order, and a limit of 0 accepts none.
std::vector<const Entry*> eligible_entries(std::span<const Entry> entries,
                                           const query::DocIdSet& subset_ids, std::uint64_t limit) {
  std::vector<const Entry*> eligible;
  for (const Entry& entry : entries) {
    if (eligible.size() >= limit) break;
    // `all_of` is true for an empty range, so a question without answer sessions would otherwise
    // be accepted.
    if (entry.answer_session_ids.empty()) continue;
    // One answer session outside the prefix rules the question out, so recall is not lowered by a
    // session that was never indexed.
    const bool all_present =
        std::all_of(entry.answer_session_ids.begin(), entry.answer_session_ids.end(),
                    [&](const std::string& id) { return subset_ids.contains(id); });
    if (all_present) eligible.push_back(&entry);
  }
  return eligible;
}

std::string format_row(const SizeRow& row) {
  return fmt::format("{},{},{:.2f},{:.3f},{:.3f},{:.4f}\n", row.size, row.eligible_queries,
                     row.build_ms, row.query_p50_ms, row.query_p95_ms, row.recall_any_at_k);
}

Result<SizeRow> measure_size(std::span<const SourceDocument> corpus, std::span<const Entry> entries,
                             std::uint64_t size, std::uint64_t queries, std::uint64_t top_k) {
  // Capping in 64 bits before the cast keeps the count within the corpus, so the iterator
  // arithmetic below cannot run past its end.
  const size_t count = static_cast<size_t>(std::min<std::uint64_t>(size, corpus.size()));
  const std::vector<SourceDocument> subset(corpus.begin(), corpus.begin() + count);
  query::DocIdSet subset_ids;
  subset_ids.reserve(subset.size());
  for (const SourceDocument& doc : subset)
    subset_ids.insert(doc.doc_id);
  const std::vector<const Entry*> eligible = eligible_entries(entries, subset_ids, queries);

  // The copy of the prefix and the choice of questions are done by now, so `build_ms` leaves them
  // out.
  const auto build_started = std::chrono::steady_clock::now();
  KELVARIN_ASSIGN_OR_RETURN(
      const index::model::MemoryIndex index,
      pipeline::build::build_query_snapshot(subset, pipeline::config::PipelineOptions{}));
  SizeRow row;
  // Reports the capped size, which is smaller than the requested one when the corpus runs out.
  row.size = subset.size();
  row.eligible_queries = eligible.size();
  row.build_ms = bench_support::elapsed_ms(build_started);

  std::vector<double> latencies;
  latencies.reserve(eligible.size());
  std::uint64_t hits = 0;
  for (const Entry* entry : eligible) {
    // The clock starts before the allowed set is filled, so each latency covers that work as well
    // as the search.
    const auto started = std::chrono::steady_clock::now();
    query::DocIdSet allowed;
    for (const std::string& id : entry->haystack_session_ids) {
      if (subset_ids.contains(id)) allowed.insert(id);
    }
    // The plain query's settings with the question's own haystack as the allowed set, which
    // both the full-text channel and the scorer keep to.
    query::TemporalQueryContext context;
    // The context only points to `allowed`, which therefore has to live until the query returns.
    context.allowed_doc_ids = &allowed;
    const index::model::QueryOutput output =
        index.query_with_temporal_context_at_and_statistics_with_local_terms(
            entry->question, static_cast<size_t>(top_k), context, std::nullopt, nullptr, {});
    // Read before the answer check, which keeps scoring out of the latency.
    latencies.push_back(bench_support::elapsed_ms(started));
    if (found_answer_session(output.results, entry->answer_session_ids)) ++hits;
  }

  sort_latencies(latencies);
  row.query_p50_ms = nearest_rank_percentile(latencies, 0.5);
  row.query_p95_ms = nearest_rank_percentile(latencies, 0.95);
  // Avoids dividing zero by zero; with no eligible question the recall keeps its default and both
  // percentiles are 0.
  if (!eligible.empty()) {
    row.recall_any_at_k = static_cast<double>(hits) / static_cast<double>(eligible.size());
  }
  return row;
}

ProgramResult main() {
  std::variant<Args, ParseExit> parsed = parse_args(common::process_arguments::get());
  // Help and usage errors end here with their own status, before the dataset is touched.
  if (const ParseExit* exit = std::get_if<ParseExit>(&parsed)) {
    std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
    std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
    std::fflush(stdout);
    return exit->status;
  }
  const Args& args = std::get<Args>(parsed);
  KELVARIN_ASSIGN_OR_RETURN(const std::vector<Entry> entries,
                            longmemeval_dataset::corpus_scale::load(args.longmemeval));
  const std::vector<SourceDocument> corpus = build_corpus(entries);
  // Sent through `warn`, apart from the `print` calls that carry the CSV.
  engine::support::warn(
      fmt::format("loaded {} unique sessions from {} questions\n", corpus.size(), entries.size()));

  KELVARIN_TRY_STATUS(engine::support::print(kCsvHeader));
  // Sizes run in ascending order, and each builds its index from scratch.
  for (const std::uint64_t size : measured_sizes(args.sizes)) {
    KELVARIN_ASSIGN_OR_RETURN(const SizeRow row,
                              measure_size(corpus, entries, size, args.queries, args.top_k));
    KELVARIN_TRY_STATUS(engine::support::print(format_row(row)));
  }
  return 0;
}

}  // namespace kelvarin::executables::corpus_scale_benchmark
