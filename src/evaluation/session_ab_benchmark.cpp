/*
 * Drives the benchmark from the argument vector to the printed or written report. parse_args turns
 * the option values into Args, and main loads the dataset and takes one conversation at a time:
 * index it, open its two services, build a pair from each question that qualifies. A pair goes
 * either to the tuning path or through the six arms, and its outcome is gathered across
 * conversations. JSON is made only after the last conversation, so an error on the way ends the
 * run without a report.
 */
#include "evaluation/session_ab_benchmark.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "common/process_arguments.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::evaluation::session_ab_benchmark {

using pipeline::config::Tier1NerProvider;

namespace {

// The order of the options is a contract with parse_args, which reads them by position: 0 is
// --locomo and 4 is --ner-provider. An option added in the middle shifts each later index there.
const bench_command_line::CommandSpec& command() {
  using bench_command_line::ValueKind;
  static const bench_command_line::CommandSpec kCommand = {
      .name = "session-ab-benchmark",
      .about = "A/B: session-aware vs stateless retrieval on LoCoMo follow-ups",
      .options =
          {
              {.name = "--locomo",
               .value_name = "LOCOMO",
               .help = "Path to locomo10.json from snap-research/locomo",
               .required = true},
              {.name = "--limit-conversations",
               .value_name = "LIMIT_CONVERSATIONS",
               .help = "Only process the first N conversations (smoke testing)",
               .kind = ValueKind::kDecimal},
              {.name = "--out",
               .value_name = "OUT",
               .help = "Optional output path for the JSON report"},
              {.name = "--tune",
               .help = "Weight-tuning mode: skip the fixed arms, build stage-2 candidates per "
                       "pair once, then grid-search the conversational-rerank weights with 5-fold "
                       "cross-validation. Prints a JSON tune report to stdout",
               .kind = ValueKind::kFlag},
              {.name = "--ner-provider",
               .value_name = "NER_PROVIDER",
               .help = "Tier1 NER backend. `heuristic` reproduces the published "
                       "docs/benchmark.md numbers; `spacy` is the current default",
               .kind = ValueKind::kChoice,
               .choices = {"heuristic", "spacy"}},
          },
      .column_width = 44};
  return kCommand;
}

}  // namespace

// Values are lists of texts, one list per option in command() order. An empty list means the
// option was not given, and the default in Args then stands.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  auto parsed = bench_command_line::parse(command(), argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  const bench_command_line::Values& values = std::get<bench_command_line::Values>(parsed);
  Args args;
  // Read without an emptiness test, which relies on --locomo being marked required in command().
  // back() on an empty list would be undefined behaviour.
  args.locomo = values[0].back();
  if (!values[1].empty()) {
    args.limit_conversations = bench_command_line::decimal_value(values[1].back());
  }
  if (!values[2].empty()) args.out = values[2].back();
  // A flag carries no text to read, so its presence alone is the value.
  args.tune = !values[3].empty();
  // Everything but "heuristic" becomes Spacy, so a further entry in the choices needs its own case
  // here.
  if (!values[4].empty()) {
    args.ner_provider =
        values[4].back() == "heuristic" ? Tier1NerProvider::Heuristic : Tier1NerProvider::Spacy;
  }
  return args;
}

ProgramResult main() {
  std::variant<Args, ParseExit> parsed = parse_args(common::process_arguments::get());
  if (const ParseExit* exit = std::get_if<ParseExit>(&parsed)) {
    return bench_command_line::finish(*exit);
  }
  // A reference into `parsed`, which therefore has to outlive the whole run.
  const Args& args = std::get<Args>(parsed);

  KELVARIN_ASSIGN_OR_RETURN(
      locomo_dataset::Dataset<LocomoConversation> dataset,
      locomo_dataset::load_conversations(args.locomo, args.limit_conversations));
  std::vector<LocomoConversation>& conversations = dataset.conversations;
  bench_support::progress(fmt::format("processing {} conversations...\n", conversations.size()));

  // Shared by both services of each conversation; open_services sets the rerank switch itself on
  // its own copies.
  pipeline::config::PipelineOptions options;
  options.tier1_ner_provider = args.ner_provider;

  // Only one of the two vectors fills in a run, depending on args.tune.
  std::vector<PairResult> results;
  std::vector<TunePair> tune_pairs;
  for (const LocomoConversation& conversation : conversations) {
    KELVARIN_ASSIGN_OR_RETURN(const ConversationIndex index, index_conversation(conversation));
    // Opened inside the loop and destroyed with the iteration, so a search can only meet memories
    // of its own conversation.
    KELVARIN_ASSIGN_OR_RETURN(ConversationServices opened, open_services(index, options));
    bench_support::progress(fmt::format("conversation {} indexed ({} sessions)\n",
                                        conversation.sample_id, index.session_count));
    // qi counts skipped questions too, which keeps a pair's id tied to the question's position in
    // the dataset.
    for (size_t qi = 0; qi < conversation.qa.size(); ++qi) {
      const std::optional<Pair> pair = build_pair(conversation.sample_id, qi, conversation.qa[qi],
                                                  index.speaker_a, index.speaker_b);
      if (!pair) continue;
      if (args.tune) {
        // Tuning searches the local service only, as its candidates feed the local rerank.
        KELVARIN_ASSIGN_OR_RETURN(TunePair tune_pair,
                                  collect_tune_pair(*opened.local, index, *pair));
        tune_pairs.push_back(std::move(tune_pair));
      } else {
        KELVARIN_ASSIGN_OR_RETURN(const ArmRuns runs, run_arms(opened, index, *pair));
        results.push_back(make_pair_result(*pair, runs));
      }
    }
    bench_support::progress(fmt::format("conversation {} done ({} pairs so far)\n",
                                        conversation.sample_id,
                                        args.tune ? tune_pairs.size() : results.size()));
  }

  // Returns before the A/B report is built, so args.out is not read in this mode.
  if (args.tune) {
    KELVARIN_ASSIGN_OR_RETURN(const std::string json, tune_report_json(run_tune(tune_pairs)));
    std::fwrite(json.data(), 1, json.size(), stdout);
    // The JSON comes without a final line end, so it is added here.
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
  }
  // The report names the ranker that built the entities, which is the heuristic one when spaCy
  // could not run here.
  const Report report =
      build_report(std::move(results), bench_support::ner_provider_that_ran(args.ner_provider),
                   conversations.size());
  KELVARIN_TRY_STATUS(bench_support::write_report(report_json(report), args.out, "session A/B"));
  return 0;
}

}  // namespace kelvarin::evaluation::session_ab_benchmark
