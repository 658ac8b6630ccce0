/*
 * Loads labelled decisions from the bank files, indexes them in a new memory service, and predicts
 * the label of each test case from the votes of its retrieved neighbours. Bank loading, indexing
 * and the single batch insert have to finish before the first search, because the test cases query
 * that same service under the same user. Each case yields an optional prediction, which feeds the
 * overall and per-type aggregates as well as the report text. The summary is printed once all
 * cases are done, and the report file is written last.
 */
#include "evaluation/kopbench_case_classifier.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/process_arguments.hpp"
#include "evaluation/bench_support.hpp"
#include "evaluation/kopbench_cases.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::evaluation::kopbench_case_classifier {

namespace memory_api = records::memory_api;

namespace {

using bench_command_line::ParseExit;
using kopbench_cases::Agg;
using kopbench_cases::Args;
using kopbench_cases::bank_index;
using kopbench_cases::bank_requests;
using kopbench_cases::BankIndex;
using kopbench_cases::Decision;
using kopbench_cases::load_jsonl;
using kopbench_cases::Neighbour;
using kopbench_cases::parse_args;
using kopbench_cases::Prediction;
using kopbench_cases::query_text;
using kopbench_cases::report_line;
using kopbench_cases::select_neighbours;
using kopbench_cases::store_options;
using kopbench_cases::summarize;
using kopbench_cases::vote;
using kopbench_cases::vote_weights;

// How many classified cases print their neighbours on standard error.
constexpr int kTraceCases = 2;

// The comma-separated pieces of "--bank", white space around each trimmed.
std::vector<std::string> kop_bank_paths(std::string_view bank) {
  // Splits at each comma and keeps empty pieces, so the result has at least one entry: "a.jsonl,
  // b.jsonl" gives two paths, and an empty argument gives one empty path.
  std::vector<std::string> paths;
  for (;;) {
    const std::size_t comma = bank.find(',');
    std::string_view piece = bank.substr(0, comma);
    // The cast is needed because std::isspace is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front())))
      piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back())))
      piece.remove_suffix(1);
    paths.emplace_back(piece);
    if (comma == std::string_view::npos) return paths;
    bank.remove_prefix(comma + 1);
  }
}

// Replaces any existing file at the path. A failure can leave a partly written file behind.
Status kop_write_file(const std::string& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return Error::from_errno(errno, fmt::format("writing {}", path));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved before fclose, which may overwrite errno.
  const int saved = errno;
  // fclose stands first in the condition so that the file is closed even after a short write. It
  // also flushes buffered data, so an error such as a full disk may show up only here.
  if (std::fclose(file) != 0 || !written) {
    return Error::from_errno(written ? errno : saved, fmt::format("writing {}", path));
  }
  return {};
}

}  // namespace

ProgramResult main() {
  std::variant<Args, ParseExit> parsed = parse_args(common::process_arguments::get());
  if (const ParseExit* exit = std::get_if<ParseExit>(&parsed)) {
    return bench_command_line::finish(*exit);
  }
  const Args& args = std::get<Args>(parsed);

  std::vector<Decision> bank;
  // Files are joined in the order given on the command line, which decides which of two decisions
  // with the same id counts as the later one.
  for (const std::string& path : kop_bank_paths(args.bank)) {
    KELVARIN_ASSIGN_OR_RETURN(std::vector<Decision> loaded, load_jsonl(path));
    bench_support::progress(fmt::format("bank {}: {} items\n", path, loaded.size()));
    for (Decision& d : loaded)
      bank.push_back(std::move(d));
  }
  KELVARIN_ASSIGN_OR_RETURN(const std::vector<Decision> tests, load_jsonl(args.test));
  bench_support::progress(fmt::format("test {}: {} items\n", args.test, tests.size()));
  // Built only after the last file has been appended, so that it covers the complete bank.
  const BankIndex index = bank_index(bank);

  services::MemoryService service =
      services::MemoryService::new_(pipeline::store::IndexStore::new_(store_options()));
  std::vector<std::string> repeated;
  const std::vector<memory_api::AddRequest> requests = bank_requests(bank, args.user, repeated);
  for (const std::string& id : repeated) {
    bench_support::progress(fmt::format(
        "warning: bank decision id {} appears more than once; the later one is used\n", id));
  }
  KELVARIN_ASSIGN_OR_RETURN(const std::vector<memory_api::AddResponse> added,
                            service.add_batch(requests));
  bench_support::progress(fmt::format("indexed {} bank decisions\n", added.size()));

  Agg overall;
  std::map<std::string, Agg> by_qtype;
  std::string report;
  // Counts traces across the whole run, not per question type.
  int traced = 0;
  for (const Decision& test_case : tests) {
    memory_api::SearchRequest request;
    request.query = query_text(test_case, args.no_options);
    request.user_id = args.user;
    // Retrieval depth is separate from vote_k: select_neighbours narrows these hits down, so fewer
    // may be left to vote than were fetched.
    request.top_k = args.retrieve_k;
    // A failed search ends the program here, before any summary or report is output.
    KELVARIN_ASSIGN_OR_RETURN(const std::vector<memory_api::SearchMemory> hits,
                              service.search(request));
    const std::vector<Neighbour> neighbours =
        select_neighbours(test_case, hits, index, args.vote_k);
    // Stays empty when the case abstains, either because too few neighbours remain or because vote
    // returns nothing.
    std::optional<Prediction> prediction;
    if (neighbours.size() >= args.min_votes) {
      // Runs parallel to neighbours: weights[i] belongs to neighbours[i], as the trace below
      // assumes.
      const std::vector<double> weights = vote_weights(neighbours);
      prediction = vote(test_case, neighbours, weights, args.min_votes);
      // A case without labels abstains, and abstaining cases are not traced.
      if (prediction && traced < kTraceCases) {
        ++traced;
        std::string trace =
            fmt::format("--- trace {} (expected {})\n", test_case.id, test_case.decided);
        for (std::size_t i = 0; i < neighbours.size(); ++i) {
          trace += fmt::format("    retr {} score={:.3f} w={:.3f} label={}\n",
                               neighbours[i].decision->id, static_cast<double>(neighbours[i].score),
                               weights[i], neighbours[i].decision->decided);
        }
        trace += fmt::format("    predicted={} conf={:.3f}\n", prediction->label,
                             prediction->confidence);
        bench_support::progress(trace);
      }
    }
    // Abstentions are recorded too, since coverage needs the cases without a prediction.
    overall.record(prediction, test_case.decided);
    // The first case of a question type creates its aggregate here, so only types present in the
    // test file appear in the summary.
    by_qtype[test_case.qtype].record(prediction, test_case.decided);
    report += report_line(test_case, prediction);
    report += '\n';
  }

  nlohmann::json summary = nlohmann::json::object();
  summary["bank_items"] = bank.size();
  nlohmann::json types = nlohmann::json::object();
  for (const auto& [qtype, agg] : by_qtype)
    types[qtype] = summarize(agg);
  summary["by_qtype"] = std::move(types);
  summary["min_votes"] = args.min_votes;
  summary["overall"] = summarize(overall);
  summary["test_items"] = tests.size();
  summary["vote_k"] = args.vote_k;
  std::string printed = summary.dump(2) + "\n";
  std::fwrite(printed.data(), 1, printed.size(), stdout);
  // Flushed before the report is written, so the summary is already out if writing that file
  // fails.
  std::fflush(stdout);

  if (!args.out.empty()) {
    // Only an empty test set leaves the report empty, as each case adds at least a newline; the
    // file then holds a single newline.
    if (report.empty()) report = "\n";
    KELVARIN_TRY_STATUS(kop_write_file(args.out, report));
    bench_support::progress(fmt::format("per-item report -> {}\n", args.out));
  }
  return 0;
}

}  // namespace kelvarin::evaluation::kopbench_case_classifier
