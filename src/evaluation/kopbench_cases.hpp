// The pieces of the case classifier (kopbench_case_classifier): the labelled-decision records and
// their JSON Lines files, the text a past decision is stored as, the neighbour vote and the
// calibration figures. The program body itself is in kopbench_case_classifier.cpp.
//
// A file holds one decision per line:
//   {"id": "d1", "family": "f", "state": {...}, "question": {"type": "t", "instructions": "...",
//    "criteria": [...]}, "labels": ["no", "yes"], "expected": "yes"}
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "evaluation/bench_command_line.hpp"
#include "pipeline/config.hpp"
#include "records/memory_api/search.hpp"
#include "records/memory_api/write.hpp"

namespace kelvarin::evaluation::kopbench_cases {

// ---- command line ---------------------------------------------------------------------------

struct Args {
  std::string bank;  // comma-separated file paths
  std::string test;
  std::string user = "kopbench";
  std::uint64_t retrieve_k = 30;
  std::uint64_t vote_k = 10;
  std::uint64_t min_votes = 3;
  std::string out;  // empty: no per-item report
  bool no_options = false;
};

using bench_command_line::ParseExit;

// Parses the argument vector (element 0 the program path).
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

// ---- records --------------------------------------------------------------------------------

// The "question" object of a line.
struct RawQuestion {
  std::string type;
  std::string instructions;
  nlohmann::json criteria;  // null when absent
};

// One line as written.
struct RawDecision {
  std::string id;
  std::string family;
  nlohmann::json state;
  RawQuestion question;
  std::vector<std::string> labels;
  nlohmann::json expected;
};

// A decision normalised for storing, querying and scoring.
struct Decision {
  std::string id;
  std::string family;
  std::string qtype;
  std::vector<std::string> options;  // the label list as given, order and repeats kept
  std::string decided;               // the text of "expected"
  std::string situation;             // the text of "state"
  std::string rubric;                // the instructions, then the rendered criteria

  static Decision from_raw(RawDecision raw);

  // "Past decision (labeled example).\nSituation: ...\nRubric: ...\nOptions: a, b\nDecided: ..."
  std::string bank_text() const;
};

// The text of a JSON value: empty for null, a string's content, otherwise compact JSON with keys
// in byte order.
std::string value_text(const nlohmann::json& value);

// One line's record, or the reader's error ("missing field `family`", a repeated key, text after
// the object, ...).
Result<RawDecision> parse_line(std::string_view line);

// The decisions of a JSON Lines file in file order. Lines end at line feeds (a carriage return
// before one is dropped); blank lines are skipped. Errors: "failed to read {path}" and "bad line
// in {path}", each with its cause; nothing is returned after a bad line.
Result<std::vector<Decision>> load_jsonl(const std::string& path);

// ---- the bank -------------------------------------------------------------------------------

// Bank decisions by id; of decisions sharing an id the later one is kept.
using BankIndex = std::unordered_map<std::string, const Decision*>;
BankIndex bank_index(std::span<const Decision> bank);

// The add requests of a bank, one per distinct id at the position of its first occurrence,
// carrying the later decision of a repeated id; each repeated id is listed once in `repeated`, in
// order of first occurrence.
std::vector<records::memory_api::AddRequest> bank_requests(std::span<const Decision> bank,
                                                           std::string_view user,
                                                           std::vector<std::string>& repeated);

// The store of a run: segmented by session, routed to the 5 best segments by
// "gated-coverage-local", no corpus-wide arm, with the conversational rerank of follow-ups.
pipeline::config::PipelineOptions store_options();

// ---- voting ---------------------------------------------------------------------------------

// "Situation: {}\nRubric: {}" and, unless `no_options`, "\nOptions: a, b".
std::string query_text(const Decision& test_case, bool no_options);

// A bank decision found for a case, with the best score of its hits.
struct Neighbour {
  const Decision* decision = nullptr;
  float score = 0.0f;
};

// The bank decisions among the hits whose label list equals the case's, by best score (highest
// first; equal scores by decision id bytes; NaN last), at most `vote_k` of them.
std::vector<Neighbour> select_neighbours(const Decision& test_case,
                                         std::span<const records::memory_api::SearchMemory> hits,
                                         const BankIndex& bank, std::uint64_t vote_k);

// Softmax weights of the neighbours' scores: exp(s_i - max) over their sum (floored at 1e-12).
std::vector<double> vote_weights(std::span<const Neighbour> neighbours);

struct Prediction {
  std::string label;
  double confidence = 0.0;
  std::map<std::string, double> votes;  // every label of the case, byte order
};

// The weighted vote, or none when fewer than `min_votes` neighbours remain or the case has no
// labels. Equal totals go to the label that comes last in byte order.
std::optional<Prediction> vote(const Decision& test_case, std::span<const Neighbour> neighbours,
                               std::span<const double> weights, std::uint64_t min_votes);

// ---- scoring --------------------------------------------------------------------------------

struct Agg {
  std::array<std::uint64_t, 10> bin_count{};
  std::array<std::uint64_t, 10> bin_correct{};
  std::array<double, 10> bin_confidence{};
  std::uint64_t n = 0;
  std::uint64_t covered = 0;
  std::uint64_t correct = 0;
  double brier_sum = 0.0;

  void record(const std::optional<Prediction>& prediction, const std::string& expected);
};

// {"accuracy_covered", "brier", "coverage", "covered", "ece", "n"}.
nlohmann::json summarize(const Agg& agg);

// One report line (compact, keys in byte order).
std::string report_line(const Decision& test_case, const std::optional<Prediction>& prediction);

}  // namespace kelvarin::evaluation::kopbench_cases
