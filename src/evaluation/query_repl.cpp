/*
 * Runs an interactive retrieval inspector over one benchmark question. main picks the question
 * from the dataset and stores its haystack in a new memory service before the prompt loop starts,
 * because the loop and the print helpers read what that step stored. Each query line becomes one
 * run_query call, which searches once through the service and twice directly on the same store, so
 * the outputs can be compared. The print helpers defined here return strings, and text reaches the
 * terminal through repl_print, whose errors travel up as a Status and end the program. The
 * reference date is loop state that carries over from one query to the next.
 */
#include "evaluation/query_repl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/process_arguments.hpp"
#include "common/unicode.hpp"
#include "evaluation/bench_support.hpp"
#include "evaluation/query_console.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/config.hpp"
#include "pipeline/persistence.hpp"
#include "pipeline/store/index_store.hpp"
#include "query/query_plan.hpp"
#include "query/query_semantics/records.hpp"
#include "records/document.hpp"
#include "services/memory_service.hpp"
#include "text/quiset_query.hpp"

namespace kelvarin::evaluation::query_repl {

namespace memory_api = records::memory_api;
namespace debug = bench_support::debug_form;
namespace quiset = text::quiset_query;
using query::query_plan::PreparedQuery;

namespace {

using bench_command_line::ParseExit;
using longmemeval_dataset::query_repl::Entry;
using query_console::add_requests;
using query_console::Args;
using query_console::kUser;
using query_console::parse_args;
using query_console::print_answer_index_presence;
using query_console::print_evidence_diagnostics;

// The first index run's depth, well past what the service asks for.
constexpr std::uint64_t kDeepRun = 200;
// Shown once, before the first prompt. The words have to match the tests in interactive_loop,
// because a non-empty line that matches none of them is run as a query.
constexpr std::string_view kCommandsLine = "Commands: !ref <date>  !quit\n";

// A short count from fwrite becomes an error built from errno; empty text passes, since zero bytes
// written equals its size. Success means only that the C library accepted the bytes. They may
// still sit in the stdout buffer, which is why interactive_loop and main flush separately.
Status repl_print(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return Error::from_errno(errno, "writing standard output");
  }
  return {};
}

std::string repl_quoted(const std::string& text) {
  return debug::quote_text(text);
}

// The store's documents of one session, in source-document order, with their records.
std::vector<const records::DocRecord*> repl_session_records(
    const pipeline::store::IndexStore& store,
    const std::vector<const records::source::SourceDocument*>& documents,
    std::string_view session_id) {
  // Holds pointers, not copies, so the list is usable only while the store keeps these records in
  // place.
  std::vector<const records::DocRecord*> found;
  for (const records::source::SourceDocument* doc : documents) {
    // A document without a group belongs to no session. The optional is tested first because the
    // comparison dereferences it.
    if (!doc->group_id || *doc->group_id != session_id) continue;
    // A document whose id has no record is left out rather than added as null, so callers
    // dereference every entry without a check.
    if (const records::DocRecord* record = store.record_by_id(doc->doc_id)) {
      found.push_back(record);
    }
  }
  return found;
}

// Formats one signal for debug::list, which takes this function as its element printer. Strings
// are quoted, while the optional status and event time go through optional_text so that an absent
// value can be printed too.
std::string repl_signal(const quiset::GroundedEvidenceSignal& s) {
  return debug::record("GroundedEvidenceSignal",
                       {{"schema_version", std::to_string(s.schema_version)},
                        {"kind", repl_quoted(s.kind)},
                        {"predicate", repl_quoted(s.predicate)},
                        {"subject", repl_quoted(s.subject)},
                        {"object", repl_quoted(s.object)},
                        {"status", debug::optional_text(s.status)},
                        {"event_time", debug::optional_text(s.event_time)},
                        {"evidence_text", repl_quoted(s.evidence_text)},
                        {"start_byte", std::to_string(s.start_byte)},
                        {"end_byte", std::to_string(s.end_byte)},
                        {"polarity", repl_quoted(s.polarity)},
                        {"confidence", debug::real(s.confidence)}});
}

std::string repl_time_hint(query::TemporalQueryHint hint) {
  switch (hint) {
    case query::TemporalQueryHint::Past:
      return "Past";
    case query::TemporalQueryHint::Present:
      return "Present";
    case query::TemporalQueryHint::Ongoing:
      return "Ongoing";
    case query::TemporalQueryHint::Mixed:
      return "Mixed";
  }
  // Reached only by a value outside the enumerators above; without it such a value would run off
  // the end of a function that must return a string.
  return "Mixed";
}

// The judge's view of the stored answer sessions: their semantic tags, their participation
// claims and what the judge's evidence extractor reads in their texts.
std::string print_indexed_tovrin_tags(const pipeline::store::IndexStore& store,
                                      const Entry& entry) {
  // Fetched once and passed to repl_session_records for each answer session, which scans the whole
  // list again every time.
  const std::vector<const records::source::SourceDocument*> documents = store.source_documents();
  std::string out = "Tovrin diagnostics: enabled\n";
  out += "Tovrin semantic tags stored on answer sessions:\n";
  std::map<std::string, std::vector<std::string>, std::less<>> tags;
  // Views into the entry's own id strings, so this set must not outlive the entry.
  const std::set<std::string_view> answers(entry.answer_session_ids.begin(),
                                           entry.answer_session_ids.end());
  for (const records::source::SourceDocument* doc : documents) {
    if (!doc->group_id || !answers.contains(*doc->group_id)) continue;
    const records::DocRecord* record = store.record_by_id(doc->doc_id);
    if (record == nullptr) continue;
    // The subscript creates the list on a session's first record, and later records of the same
    // session append to it. Tags of a session stored as several documents therefore end up in one
    // list.
    std::vector<std::string>& list = tags[*doc->group_id];
    list.insert(list.end(), record->semantic_tags.begin(), record->semantic_tags.end());
  }
  // Walks the ids in the entry's order rather than the map's sorted order. A session with no
  // stored record has no map entry and still gets a line, with an empty list.
  for (const std::string& id : entry.answer_session_ids) {
    std::vector<std::string> list;
    if (auto found = tags.find(id); found != tags.end()) list = std::move(found->second);
    // Sorting comes first because unique drops only neighbouring duplicates: b, a, b becomes a, b,
    // b and then a, b.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    out += fmt::format("  {}: {}\n", id, debug::text_list(list));
  }

  out += "Structured evidence stored in existing top_claims:\n";
  std::vector<std::pair<std::string, std::string>> texts;  // (session id, record content)
  for (const std::string& id : entry.answer_session_ids) {
    std::vector<std::string> claims;
    for (const records::DocRecord* record : repl_session_records(store, documents, id)) {
      // Every record's text is kept, including those without a participation claim, because the
      // extractor below reads texts independently of the stored claims.
      texts.emplace_back(id, record->content);
      for (const records::Claim& claim : record->top_claims) {
        // Both spellings of the predicate count as participation; other claims are skipped here.
        if (claim.predicate != "participated_in" && claim.predicate != "tovrin:participated_in") {
          continue;
        }
        claims.push_back(fmt::format("{} -> {} ({:.2f})", claim.subject, claim.object,
                                     static_cast<double>(claim.confidence)));
      }
    }
    out += fmt::format("  {}: {}\n", id, debug::text_list(claims));
  }

  // Filled only after texts is complete. The views point into its strings, and a later append
  // could reallocate the vector and leave them dangling.
  std::vector<std::string_view> contents;
  contents.reserve(texts.size());
  for (const auto& [id, content] : texts)
    contents.push_back(content);
  const std::vector<std::vector<quiset::GroundedEvidenceSignal>> signals =
      quiset::analyze_evidence_signals_bulk(contents);
  out += "Tovrin evidence extractor output on indexed answer records:\n";
  // Signals are matched to texts by index, so texts and contents must keep the same order. The
  // second bound keeps the loop in range if fewer results than texts come back.
  for (std::size_t i = 0; i < texts.size() && i < signals.size(); ++i) {
    // Records in which the extractor found nothing get no line, unlike the two sections above,
    // which list every answer session.
    if (signals[i].empty()) continue;
    out += fmt::format("  {}: {}\n", texts[i].first, debug::list(signals[i], repl_signal));
  }
  return out;
}

// The event and temporal claims the ingest itself stored on the answer sessions.
std::string print_indexed_native_claims(const pipeline::store::IndexStore& store,
                                        const Entry& entry) {
  // Built on the first call and kept for later ones; its views refer to string literals, which
  // live as long as the program.
  static const std::set<std::string_view> kPredicates = {
      "event_of", "event_type", "event_time", "relative_of", "participated_in", "participant_role"};
  const std::vector<const records::source::SourceDocument*> documents = store.source_documents();
  std::string out = "Native structured claims stored on answer sessions:\n";
  for (const std::string& id : entry.answer_session_ids) {
    std::optional<std::string> timestamp;
    std::vector<const records::Claim*> claims;
    for (const records::DocRecord* record : repl_session_records(store, documents, id)) {
      // The first record that carries a timestamp decides the one shown for the session; later
      // ones are ignored.
      if (!timestamp && record->timestamp) timestamp = record->timestamp;
      for (const records::Claim& claim : record->top_claims) {
        // Stores the address of the claim inside the record. The loop variable must stay a
        // reference, since the address of a per-iteration copy would dangle by the time the claims
        // are printed below.
        if (kPredicates.contains(claim.predicate)) claims.push_back(&claim);
      }
    }
    out += fmt::format("  {} timestamp={}\n", id, debug::optional_text(timestamp));
    for (const records::Claim* claim : claims) {
      out += fmt::format("    {} -[{}]-> {} (confidence={:.2f})\n", claim->subject,
                         claim->predicate, claim->object, static_cast<double>(claim->confidence));
    }
    if (claims.empty()) out += "    (no native event/temporal claims)\n";
  }
  return out + "\n";
}

// Shows the two stages of understanding side by side: the analysis holds the rewritten texts,
// intent and spans, while the temporal context holds the resolved dates and filters that the
// prepared query derived. Nothing is searched here.
std::string print_query_processing(const PreparedQuery& prepared,
                                   const query::TemporalQueryContext& context) {
  namespace qs = query::query_semantics;
  const qs::QueryAnalysis& analysis = prepared.analysis();
  std::optional<std::string> anchor_window;
  if (context.anchor_window) {
    anchor_window = fmt::format("{}..{}", context.anchor_window->first.to_string(),
                                context.anchor_window->second.to_string());
  }
  // Both stay empty when the analysis found no temporal expression, and are then printed as absent
  // values.
  std::optional<std::string> phrase;
  std::optional<std::string> source;
  if (analysis.temporal) {
    phrase = analysis.temporal->phrase;
    source = analysis.temporal->source;
  }
  // Wraps debug_name, which is called with several types in this function, in one callable that
  // debug::optional can apply to a present value. It also turns the result into an owned string.
  const auto name = [](auto value) { return std::string(qs::debug_name(value)); };
  std::string out = "Query processing:\n";
  out += fmt::format("  input: {}\n", analysis.original_query);
  out += fmt::format("  reference date: {}\n", debug::optional_text(prepared.reference_date()));
  out += fmt::format("  normalized query: {}\n", analysis.normalized_query);
  out += fmt::format("  augmented/search query: {}\n", analysis.augmented_query);
  out += fmt::format("  kind: {}\n", qs::debug_name(analysis.kind));
  out += fmt::format("  analyzed intent: {}\n", qs::debug_name(analysis.intent));
  out += fmt::format("  routing intent: {}\n", debug::optional(context.query_routing_intent, name));
  out += fmt::format("  evidence requirements: {}\n",
                     qs::debug_string(analysis.evidence_requirements));
  out += fmt::format("  time hint: {}\n", debug::optional(context.time_hint, repl_time_hint));
  out += fmt::format("  temporal phrase: {}\n", debug::optional_text(phrase));
  out += fmt::format("  temporal source: {}\n", debug::optional_text(source));
  out += fmt::format("  resolved temporal anchor: {}\n", debug::optional_text(context.anchor_date));
  out += fmt::format("  temporal window: {}..{}\n", debug::optional_text(context.window_start),
                     debug::optional_text(context.window_end));
  out += fmt::format("  anchor date: {}\n", debug::optional_text(context.anchor_date));
  out += fmt::format("  anchor window: {}\n", debug::optional_text(anchor_window));
  out += fmt::format("  window days: {}\n", context.window_days);
  out += fmt::format("  explicit temporal: {}\n", context.explicit_temporal);
  out += fmt::format("  hard temporal filter: {}\n", context.hard_temporal_filter);
  out += "  spans:\n";
  for (const qs::QuerySpan& span : analysis.spans) {
    out += fmt::format("    {}: {} => {} (source={}, score={:.3f})\n", qs::debug_name(span.kind),
                       debug::quote_text(span.text), debug::quote_text(span.normalized),
                       span.source, static_cast<double>(span.score));
  }
  return out + "\n";
}

// Tags the original query and, if it differs, the augmented text. Both go to the analyzer in one
// call, and the results are paired with the texts by index.
std::string print_query_tags(const std::string& query, const std::string& search_text) {
  std::vector<std::string_view> texts = {query};
  // An augmented text equal to the query would only print the same block twice. This test also
  // lets the label below be chosen by comparing each text with the query.
  if (search_text != query) texts.push_back(search_text);
  const std::vector<quiset::QueryTags> tags = quiset::analyze_query_tags(texts);
  std::string out = "Tovrin query tags:\n";
  for (std::size_t i = 0; i < texts.size() && i < tags.size(); ++i) {
    out += fmt::format("  {} text: {}\n", texts[i] == query ? "original" : "augmented/search",
                       texts[i]);
    out += fmt::format("    location tags: {}\n", debug::text_list(tags[i].first));
    out += fmt::format("    activity sibling tags: {}\n", debug::text_list(tags[i].second));
  }
  return out + "\n";
}

// A direct run of the prepared query on the store's query snapshot; the empty output when the
// store has none.
Result<index::model::QueryOutput> repl_index_run(
    const pipeline::store::IndexStore& store, const PreparedQuery& prepared, std::uint64_t limit,
    const std::map<std::string, std::string>& filters) {
  if (!store.snapshot()) return index::model::QueryOutput{};
  return pipeline::persistence::execute_prepared_on_snapshot_parts(
      {store.options(), store.document_map(), store.relation_store(), store.snapshot().get()},
      {.prepared = prepared, .top_k = limit, .filters = filters});
}

// Prints one query's full report. The preparation is done once and shared by both index runs,
// whereas the service gets the raw query and reference date in its request. Any failing step
// returns early, leaving the parts already printed on the output.
Status run_query(services::MemoryService& service, const Entry& entry, const Args& args,
                 const std::string& query, const std::string& reference_date) {
  // The same filter goes to the service request and both direct runs, so that all three search
  // under the user the messages were stored for.
  const std::map<std::string, std::string> filters = {{"memory_user_id", std::string(kUser)}};
  const PreparedQuery prepared = PreparedQuery::new_at(query, reference_date);
  const query::TemporalQueryContext context = prepared.temporal_context();
  KELVARIN_TRY_STATUS(repl_print(print_query_processing(prepared, context)));
  if (args.tovrin) {
    KELVARIN_TRY_STATUS(repl_print(print_query_tags(query, prepared.analysis().augmented_query)));
  }

  memory_api::SearchRequest request;
  request.query = query;
  request.user_id = std::string(kUser);
  request.top_k = args.top_k;
  request.filters = filters;
  request.reference_date = reference_date;
  // The clock covers the service search alone. Printing and the direct index runs stay outside it,
  // so the time shown above the session ranking is not inflated by diagnostics.
  const auto started = std::chrono::steady_clock::now();
  KELVARIN_ASSIGN_OR_RETURN(const std::vector<memory_api::SearchMemory> hits,
                            service.search(request));
  const double search_ms = bench_support::elapsed_ms(started);

  const pipeline::store::IndexStore& store = service.store();
  const std::span<const std::string> answers = entry.answer_session_ids;
  std::string out;
  // This run goes deeper than the service's request so that an answer session missing from the
  // hits can still be located further down the index ranking.
  KELVARIN_ASSIGN_OR_RETURN(const index::model::QueryOutput deep,
                            repl_index_run(store, prepared, kDeepRun, filters));
  print_evidence_diagnostics(out, deep.results.size(), hits.size(), deep.timings, deep.diagnostics,
                             answers);
  print_answer_index_presence(out, deep.results, answers, "deep index");
  out += "  MemoryService hit ranking:\n";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const memory_api::SearchMemory& hit = hits[i];
    // A hit without a session can never be marked as an answer; the optional is checked before it
    // is dereferenced.
    const bool answer = hit.session_id &&
                        std::find(answers.begin(), answers.end(), *hit.session_id) != answers.end();
    out += fmt::format("    {}. id={} session={} score={:.3f} structured_evidence={}{}\n", i + 1,
                       hit.id, debug::optional_text(hit.session_id), static_cast<double>(hit.score),
                       debug::text_list(hit.relation_evidence), answer ? " ANSWER" : "");
  }
  KELVARIN_TRY_STATUS(repl_print(out));
  // The text has been printed, so the buffer is emptied before reuse; otherwise the first half of
  // the report would appear twice.
  out.clear();

  out += fmt::format("Index stage at MemoryService top_k={}\n", args.top_k);
  // Repeats the run at the requested depth. Comparing it with the deep run shows whether an answer
  // session is lost because of the depth or is absent from both.
  KELVARIN_ASSIGN_OR_RETURN(const index::model::QueryOutput shallow,
                            repl_index_run(store, prepared, args.top_k, filters));
  print_evidence_diagnostics(out, shallow.results.size(), 0, shallow.timings, shallow.diagnostics,
                             answers);
  print_answer_index_presence(out, shallow.results, answers, "service-depth index");

  // Collapses hits to sessions. The first hit of a session fixes its place and score: hits s1 0.9,
  // s1 0.8, s2 0.7 give s1 with 0.9 and s2 with 0.7.
  std::vector<std::pair<std::string, float>> ranking;
  std::set<std::string, std::less<>> ranked;
  for (const memory_api::SearchMemory& hit : hits) {
    if (ranking.size() >= args.top_k) break;
    // The insertion doubles as the duplicate test, as it reports false for a session already
    // ranked. Hits without a session are skipped here although the hit list above shows them.
    if (!hit.session_id || !ranked.insert(*hit.session_id).second) continue;
    ranking.emplace_back(*hit.session_id, hit.score);
  }
  out += fmt::format("({:.1f}ms) top sessions:\n", search_ms);
  for (std::size_t i = 0; i < ranking.size(); ++i) {
    const bool answer =
        std::find(answers.begin(), answers.end(), ranking[i].first) != answers.end();
    out += fmt::format("  {}. {} (score {:.4f}){}\n", i + 1, ranking[i].first,
                       static_cast<double>(ranking[i].second), answer ? "  <-- ANSWER" : "");
  }
  out += "\n";
  return repl_print(out);
}

// Reads queries until "!quit" or the end of input.
Status interactive_loop(services::MemoryService& service, const Entry& entry, const Args& args,
                        std::string reference_date) {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  // Frees the line buffer on every way out, including the early returns hidden in the status
  // macros. It holds a reference to the pointer because getline may reallocate the buffer, and a
  // copy taken here could then be stale.
  struct BufferOwner {
    char*& buffer;
    ~BufferOwner() { std::free(buffer); }
  } owner{buffer};
  for (;;) {
    KELVARIN_TRY_STATUS(repl_print("query> "));
    // The prompt has no newline, so a line-buffered terminal might not show it before the read
    // blocks.
    if (std::fflush(stdout) != 0) return Error::from_errno(errno, "flushing standard output");
    // Cleared so that an error reported after the read does not carry a value left by an earlier
    // call.
    errno = 0;
    // The buffer and its capacity are reused across lines, so a view of one line is valid only
    // until the next read.
    const ssize_t read = ::getline(&buffer, &capacity, stdin);
    if (read < 0) {
      // A negative result means either a failure or the end of input; only the stream's error flag
      // tells them apart. The end of input is a normal finish.
      if (std::ferror(stdin)) {
        return Error::from_errno(errno).context(std::string("failed to read standard input"));
      }
      return {};
    }
    // The length from getline includes the newline, which trimming removes along with surrounding
    // blanks. A last line without a newline is handled the same way.
    const std::string_view line =
        common::unicode::trim_white_space(std::string_view(buffer, static_cast<std::size_t>(read)));
    if (line.empty()) continue;
    if (line == "!quit") return {};
    if (line.starts_with("!ref ")) {
      // Skips the five characters of the command and its space, then trims again, so extra spaces
      // before the date do no harm. The text is copied because the next read overwrites the
      // buffer, and it is kept as typed for all following queries.
      reference_date = std::string(common::unicode::trim_white_space(line.substr(5)));
      KELVARIN_TRY_STATUS(repl_print(
          fmt::format("reference_date = Some({})\n", debug::quote_text(reference_date))));
      continue;
    }
    KELVARIN_TRY_STATUS(run_query(service, entry, args, std::string(line), reference_date));
  }
}

}  // namespace

ProgramResult main() {
  std::variant<Args, ParseExit> parsed = parse_args(common::process_arguments::get());
  if (const ParseExit* exit = std::get_if<ParseExit>(&parsed)) {
    return bench_command_line::finish(*exit);
  }
  const Args& args = std::get<Args>(parsed);
  // Set before any session is stored or query analyzed, so the whole run sees one setting.
  if (args.tovrin) quiset::TOVRIN_ENABLED.store(true);

  KELVARIN_ASSIGN_OR_RETURN(std::vector<Entry> entries,
                            longmemeval_dataset::query_repl::load(args.longmemeval));
  const auto chosen = std::find_if(entries.begin(), entries.end(), [&args](const Entry& e) {
    return e.question_id == args.question_id;
  });
  if (chosen == entries.end()) return Error::format("question_id {} not found", args.question_id);
  // Refers into entries, which must stay unchanged until the loop ends.
  const Entry& entry = *chosen;

  KELVARIN_TRY_STATUS(
      repl_print(fmt::format("Indexing {} haystack sessions for '{}'...\n",
                             entry.haystack_session_ids.size(), entry.question_id)));
  services::MemoryService service = services::MemoryService::new_(
      pipeline::store::IndexStore::new_(pipeline::config::PipelineOptions{}));
  // A failed store ends the program here, before any diagnostics or prompt could show a partly
  // filled index.
  KELVARIN_TRY_STATUS(service.add_batch(add_requests(entry)));

  std::string out =
      fmt::format("Indexed. Answer sessions: {}\n", debug::text_list(entry.answer_session_ids));
  out += fmt::format("Original question: {}\n", entry.question);
  out += args.tovrin ? print_indexed_tovrin_tags(service.store(), entry)
                     : "Tovrin diagnostics: disabled (pass --tovrin to inspect query tags)\n";
  if (args.show_native_claims) out += print_indexed_native_claims(service.store(), entry);
  out += kCommandsLine;
  out += "\n";
  KELVARIN_TRY_STATUS(repl_print(out));
  // The question's own date is the starting reference date, until a command replaces it.
  KELVARIN_TRY_STATUS(interactive_loop(service, entry, args, entry.question_date));
  // Writes may still be buffered at this point. Flushing here lets a late output failure change
  // the program's result, which the flush at exit could not do.
  if (std::fflush(stdout) != 0) return Error::from_errno(errno, "flushing standard output");
  return 0;
}

}  // namespace kelvarin::evaluation::query_repl
