/*
 * Supplies the working parts of an interactive console that indexes one question's haystack: the
 * command line, the conversion of an entry into add requests, and two diagnostic printouts.
 * `add_requests` gives each request its session id, and the printouts look for the answer session
 * ids among the evidence groups and the search results to show how far each one got. The print
 * functions only append to the caller's string, so the caller decides when and where the text
 * appears.
 */
#include "evaluation/query_console.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "common/date.hpp"
#include "common/unicode.hpp"
#include "index/model/search_results.hpp"
#include "query/query_semantics/temporal_anchors.hpp"

namespace kelvarin::evaluation::query_console {

namespace memory_api = records::memory_api;
using index::model::EvidenceGroupDiagnostics;

namespace {

// Evidence groups past this rank are printed only when they are answer sessions.
constexpr std::size_t kListedGroups = 15;
constexpr std::int64_t kMillisPerDay = 86'400'000;

// `parse_args` reads the values by the position of each option in this list, so a new option
// belongs at the end, or the indices there must move with it.
const bench_command_line::CommandSpec& console_command() {
  using bench_command_line::ValueKind;
  static const bench_command_line::CommandSpec kCommand = {
      .name = "query-repl",
      .about = "Index a haystack once, then interactively query it",
      .options =
          {
              {.name = "--longmemeval", .value_name = "LONGMEMEVAL", .required = true},
              {.name = "--question-id", .value_name = "QUESTION_ID", .required = true},
              {.name = "--tovrin", .kind = ValueKind::kFlag},
              {.name = "--show-native-claims",
               .help = "Print native event and temporal claims stored for the answer sessions",
               .kind = ValueKind::kFlag},
              {.name = "--top-k", .value_name = "TOP_K", .kind = ValueKind::kDecimal},
          },
      .column_width = 30};
  return kCommand;
}

// Higher final score first; NaN after every number; equal (or unordered) finals by group id.
bool console_group_before(const EvidenceGroupDiagnostics& a, const EvidenceGroupDiagnostics& b) {
  // NaN compares false with every number, so using the scores directly would make it look equal to
  // all of them and break the strict weak ordering that the sort requires.
  const bool a_nan = std::isnan(a.final_score);
  const bool b_nan = std::isnan(b.final_score);
  // Exactly one score is NaN here, and `a` goes first when that one is `b`.
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.final_score != b.final_score) return a.final_score > b.final_score;
  return a.group_key < b.group_key;
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  auto parsed = bench_command_line::parse(console_command(), argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  const bench_command_line::Values& values = std::get<bench_command_line::Values>(parsed);
  Args args;
  // `back()` needs no check for these two because both options are marked required, so a command
  // line without them has already left through the exit above.
  args.longmemeval = values[0].back();
  args.question_id = values[1].back();
  args.tovrin = !values[2].empty();
  args.show_native_claims = !values[3].empty();
  // Without --top-k the default held by Args stays.
  if (!values[4].empty()) args.top_k = bench_command_line::decimal_value(values[4].back());
  return args;
}

std::vector<memory_api::AddRequest> add_requests(const Entry& entry) {
  std::vector<memory_api::AddRequest> requests;
  std::set<std::string, std::less<>> seen;
  // The two lists are parallel but may differ in length; with three ids and two sessions, only the
  // first two pairs are used.
  const std::size_t sessions =
      std::min(entry.haystack_session_ids.size(), entry.haystack_sessions.size());
  for (std::size_t i = 0; i < sessions; ++i) {
    const std::string& session_id = entry.haystack_session_ids[i];
    const std::vector<Turn>& turns = entry.haystack_sessions[i];
    // This test comes before the id is marked as seen, so an id whose first session is an empty
    // list can still be taken from a later position.
    if (turns.empty()) continue;
    if (!seen.insert(session_id).second) continue;
    // The date list may be shorter than the others or missing altogether; sessions beyond its end
    // take the question's date.
    const std::string& date =
        i < entry.haystack_dates.size() ? entry.haystack_dates[i] : entry.question_date;
    std::optional<std::int64_t> timestamp;
    // A date that can't be read leaves the timestamp unset, and the session is still added.
    if (const auto day = query::query_semantics::parse_reference_date(date)) {
      // Whole days only, so day number 2 becomes 172,800,000 ms, and all messages of a session
      // share that one value.
      timestamp = day->day_number() * kMillisPerDay;
    }
    memory_api::AddRequest request;
    for (const Turn& turn : turns) {
      // Trimming only decides whether a turn is blank; a turn that is kept is stored with its
      // original white space.
      if (common::unicode::trim_white_space(turn.content).empty()) continue;
      request.messages.push_back({.role = turn.role,
                                  .timestamp = timestamp,
                                  .content = turn.content,
                                  .expires_at_ms = std::nullopt,
                                  .supersedes_id = std::nullopt});
    }
    if (request.messages.empty()) continue;
    // Question "q1" with session "s1" gives "q1-s1". As repeated session ids were skipped above,
    // no two requests of one entry share an id.
    request.request_id = fmt::format("{}-{}", entry.question_id, session_id);
    request.user_id = std::string(kUser);
    request.session_id = session_id;
    requests.push_back(std::move(request));
  }
  return requests;
}

void print_evidence_diagnostics(std::string& out, std::uint64_t raw_index_results,
                                std::uint64_t service_results,
                                const index::model::QueryTimings& timings,
                                const index::model::QueryDiagnostics& diagnostics,
                                std::span<const std::string> answer_session_ids) {
  // The set holds views into the caller's strings, which is enough because it does not outlive
  // this call.
  const std::set<std::string_view> answers(answer_session_ids.begin(), answer_session_ids.end());
  // Sorted as a copy, since the diagnostics are const and their own order must stay as it is.
  std::vector<EvidenceGroupDiagnostics> groups = diagnostics.evidence_groups;
  std::stable_sort(groups.begin(), groups.end(), console_group_before);
  out += fmt::format(
      "Retrieval stages: MemoryService results={} raw index results={} lexical_hits={} "
      "candidates={} evidence_groups={} evidence_ms={:.2f}\n",
      service_results, raw_index_results, diagnostics.lexical_hits, diagnostics.candidates,
      groups.size(), timings.evidence_ms);
  out += "  post-evidence group ranking (top 15 plus answer sessions):\n";
  // These views point into `groups`, so that vector must not be changed or sorted again from here
  // on.
  std::set<std::string_view> grouped;
  for (std::size_t r = 1; r <= groups.size(); ++r) {
    const EvidenceGroupDiagnostics& g = groups[r - 1];
    // Recorded before the rank test, so a group that is not printed still counts as present in the
    // check for absent answers below.
    grouped.insert(g.group_key);
    const bool answer = answers.contains(g.group_key);
    // Rank 16 is left out unless it is an answer session; an answer at rank 40 is still printed,
    // under its true rank.
    if (r > kListedGroups && !answer) continue;
    out += fmt::format(
        "  {:>3}. {} base={:.3f} evidence={:.3f} boost={:.3f} final={:.3f} pre={} support={} "
        "terms={} num={} unit={} date={} pred={} required_relation_docs={} penalty={:.3f}{}\n",
        r, g.group_key, static_cast<double>(g.base_score), static_cast<double>(g.evidence_score),
        static_cast<double>(g.boost), static_cast<double>(g.final_score), g.pre_rank, g.support,
        g.term_matches, g.number_matches, g.unit_matches, g.date_matches, g.predicate_matches,
        g.required_relation_docs, static_cast<double>(g.penalty), answer ? " ANSWER" : "");
  }
  for (const std::string& id : answer_session_ids) {
    if (grouped.contains(id)) continue;
    out += fmt::format(
        "  ANSWER {}: absent from index evidence groups; the evidence stage had no candidates\n",
        id);
  }
  out += "\n";
}

void print_answer_index_presence(std::string& out,
                                 std::span<const index::model::SearchResult> results,
                                 std::span<const std::string> answer_session_ids,
                                 std::string_view label) {
  out += fmt::format("  {} gold-session presence:\n", label);
  for (const std::string& id : answer_session_ids) {
    // Finds the first hit of the session, so later hits from the same one are not reported. The
    // optional group id is tested before it is read, and a result without one never matches.
    const auto found = std::find_if(
        results.begin(), results.end(),
        [&id](const index::model::SearchResult& r) { return r.group_id && *r.group_id == id; });
    if (found == results.end()) {
      out += fmt::format("    {}: absent from {} results\n", id, label);
      continue;
    }
    // The rank is the position in the given results counted from 1, so it means best first only if
    // the caller passes them in that order.
    out +=
        fmt::format("    {}: candidate rank={} score={:.3f} doc_id={}\n", id,
                    found - results.begin() + 1, static_cast<double>(found->score), found->doc_id);
  }
  out += "\n";
}

}  // namespace kelvarin::evaluation::query_console
