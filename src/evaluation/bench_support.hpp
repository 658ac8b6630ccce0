// What the retrieval benchmarks share: the cut-offs they score at, the four ranking metrics, how
// they time a step and how they hand over their report. Each harness keeps its own percentile
// rule: they differ on purpose, so that every report stays comparable with its own history.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "tier1/kinds.hpp"

namespace kelvarin::common::json {
class Writer;
}  // namespace kelvarin::common::json

namespace kelvarin::evaluation::bench_support {

// The ids a ranked list is scored against.
using RelevantSet = std::set<std::string, std::less<>>;

// A metric per cut-off k, ascending.
using KMetrics = std::map<std::uint64_t, double>;

// The "--k" values as a run uses them: zeros removed, ascending, without repeats. Fails with "at
// least one positive --k value is required" when nothing is left.
Result<std::vector<std::uint64_t>> clean_ks(std::vector<std::uint64_t> ks);

// The share of `relevant` among the first min(k, |ranked|) ids of `ranked`; 0 when `relevant` is
// empty. `ranked` holds distinct ids, best first.
double recall_at_k(std::span<const std::string> ranked, const RelevantSet& relevant,
                   std::uint64_t k);
// 1 when one of the first min(k, |ranked|) ids is relevant, else 0.
double recall_any_at_k(std::span<const std::string> ranked, const RelevantSet& relevant,
                       std::uint64_t k);
// 1 / (1 + i) for the first relevant position i (from 0) of the whole list; 0 when there is none.
double mrr(std::span<const std::string> ranked, const RelevantSet& relevant);
// DCG / IDCG over the first 10 positions with binary gains and the discount 1 / log2(i + 2) of
// position i (from 0); 0 when `relevant` is empty.
double ndcg_at_10(std::span<const std::string> ranked, const RelevantSet& relevant);

// The whole dataset file at `path` as text, links followed (the user named it). Errors: the
// operating system's, and "stream did not contain valid UTF-8" for a file that is not UTF-8. The
// caller names the file.
Result<std::string> read_dataset_text(const std::string& path);

// The four metrics of one ranked list: recall and recall-any at every k of `ks`, MRR, NDCG@10.
struct RankingScores {
  KMetrics recall_at_k;
  KMetrics recall_any_at_k;
  double mrr = 0.0;
  double ndcg_at_10 = 0.0;
};
RankingScores score_ranking(std::span<const std::string> ranked, const RelevantSet& relevant,
                            std::span<const std::uint64_t> ks);

// Appends `id` to a ranked list of distinct ids unless it is there already.
void add_distinct(std::vector<std::string>& ranked, std::string_view id);

// A k map as a report member: an object whose member names are the k values in decimal, ascending.
void write_k_map(common::json::Writer& w, std::string_view name, const KMetrics& metrics);

// The entity provider whose ranker built a run's entities, for its report: the one asked for,
// except that a spaCy run whose helper cannot run here at all (no interpreter, no spaCy, a script
// refused) had every document ranked by the heuristic ranker instead. Asked after the run, when
// its stores have tried the helper; a run whose helper failed only now and then stays spaCy.
tier1::Tier1NerProvider ner_provider_that_ran(tier1::Tier1NerProvider asked);

// A progress line on standard error, as it is.
void progress(std::string_view line);

// Milliseconds since `start` on the monotonic clock: (whole seconds + nanoseconds / 10^9) x 1000.
double elapsed_ms(std::chrono::steady_clock::time_point start);

// Hands over a finished JSON report. Without `out`: the text and a line end on standard output.
// With `out`: the text, without a final line end, into that file (created, or emptied first; no
// folder is made), then "wrote {report_name} report to {out}" and a line end on standard output.
// A write or close that fails is "{failure} {out}" with the system's error as its cause, and
// nothing goes to standard output.
Status write_report(std::string_view json_text, const std::optional<std::string>& out,
                    std::string_view report_name,
                    std::string_view failure = "failed to write report to");

}  // namespace kelvarin::evaluation::bench_support

// ---- debug forms ----------------------------------------------------------------------------
//
// The diagnostic programs print values in a debug form: texts quoted with escapes, optionals as
// Some(x) or None, lists as "[a, b]", enumeration values by variant name and records as
// "Name { field: value, ... }" in declaration order. Each function returns the form of one value.
namespace kelvarin::evaluation::bench_support::debug_form {

// Between double quotes; \" \\ \n \r \t \0 escaped, other control, format and unassigned
// characters as \u{hex}; printable non-ASCII characters as they are.
std::string quote_text(std::string_view text);

// The shortest form that reads back to the same value, with ".0" when integral; NaN, inf, -inf.
std::string real(double value);
std::string real(float value);

// Some(form) or None.
template <typename T, typename F>
std::string optional(const std::optional<T>& value, F&& form) {
  return value ? "Some(" + form(*value) + ")" : std::string("None");
}
std::string optional_text(const std::optional<std::string>& value);

// "[a, b]", "[]" when empty.
template <typename Range, typename F>
std::string list(const Range& values, F&& form) {
  std::string out = "[";
  bool first = true;
  for (const auto& value : values) {
    if (!first) out += ", ";
    first = false;
    out += form(value);
  }
  return out + "]";
}
std::string text_list(std::span<const std::string> values);

// "Name { a: 1, b: \"x\" }" from (field, form) pairs in declaration order; "Name" without fields.
std::string record(std::string_view name,
                   std::initializer_list<std::pair<std::string_view, std::string>> fields);

}  // namespace kelvarin::evaluation::bench_support::debug_form
