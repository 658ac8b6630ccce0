/*
 * Turns the command line into Args, checks them, picks the corpus text, then measures the
 * requested sizes one after another and prints a row for each. main hands measure_size the session
 * list, and an empty list there selects synthetic documents, so a LongMemEval file without
 * sessions is refused earlier. Each measure_size call builds its own store, so no size sees the
 * documents of another. validate has to run first, because the divisions and the median in
 * measure_size need nonzero sizes, docs_per_session and reps.
 */
#include "evaluation/refresh_scaling_benchmark.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include "common/process_arguments.hpp"
#include "engine/support.hpp"
#include "evaluation/bench_command_line.hpp"
#include "evaluation/bench_support.hpp"
#include "pipeline/store/index_store.hpp"

namespace kelvarin::evaluation::refresh_scaling_benchmark {

using records::source::SourceDocument;

namespace {

constexpr std::string_view kCommandName = "kelvarin";
constexpr std::string_view kAbout = "Measure refresh() scaling with corpus size";
constexpr uint64_t kRoutedSegments = 3;

// ---- command line ---------------------------------------------------------------------------

enum Option : size_t { kSizes, kLongMemEval, kDocsPerSession, kReps };

// The options must stay in the order of the Option enumerators, since parse_args indexes the
// parsed values with them: the third entry is read as values[kDocsPerSession], index 2. The static
// is built on the first call, so the returned reference stays valid afterwards.
const bench_command_line::CommandSpec& command() {
  // The defaults are applied after parsing, as the option table leaves them out of the help.
  static const bench_command_line::CommandSpec kCommand = {
      .name = kCommandName,
      .about = kAbout,
      .options = {{.name = "--sizes",
                   .value_name = "SIZES",
                   .help = "Corpus sizes (documents) to benchmark",
                   .kind = bench_command_line::ValueKind::kDecimalList,
                   .repeatable = true},
                  {.name = "--longmemeval",
                   .value_name = "LONGMEMEVAL",
                   .help = "Use the LongMemEval-S haystack sessions at this path as corpus text"},
                  {.name = "--docs-per-session",
                   .value_name = "DOCS_PER_SESSION",
                   .help = "Documents per session segment (synthetic mode only)",
                   .kind = bench_command_line::ValueKind::kDecimal},
                  {.name = "--reps",
                   .value_name = "REPS",
                   .help = "Repetitions of the single-write refresh; median is reported",
                   .kind = bench_command_line::ValueKind::kDecimal}},
      .column_width = 38};
  return kCommand;
}

// ---- measurement ------------------------------------------------------------------------------

// Whole milliseconds since `start` on the monotonic clock, the fraction dropped.
uint64_t elapsed_whole_ms(std::chrono::steady_clock::time_point start) {
  // A refresh of 1.9 ms reads as 1 and one of 0.4 ms as 0, so small corpora may show zeros.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The clock starts after the caller's upserts, which keeps their cost out of the figure. A failed
// refresh returns its error and no time.
Result<uint64_t> timed_refresh(pipeline::store::IndexStore& store) {
  const auto start = std::chrono::steady_clock::now();
  // Persisting is asked for as a real refresh would; an in-memory store writes nothing.
  KELVARIN_TRY_STATUS(store.refresh_internal(true));
  return elapsed_whole_ms(start);
}

// Depends on the session number alone, so all documents of a synthetic session share a provider
// and thus a group id. Session 7 gives 7 % 5 = 2, "gemini-cli".
std::string_view provider_of(uint64_t session) {
  return kProviders[session % std::size(kProviders)];
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  auto parsed = bench_command_line::parse(command(), argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  const bench_command_line::Values& values = std::get<bench_command_line::Values>(parsed);
  Args args;
  // The assignment replaces the default sizes instead of extending them. An option that was not
  // given has an empty value list and leaves its default in place.
  if (!values[kSizes].empty()) args.sizes = bench_command_line::decimal_list(values[kSizes]);
  if (!values[kLongMemEval].empty()) args.longmemeval = values[kLongMemEval].back();
  if (!values[kDocsPerSession].empty()) {
    args.docs_per_session = bench_command_line::decimal_value(values[kDocsPerSession].back());
  }
  if (!values[kReps].empty()) args.reps = bench_command_line::decimal_value(values[kReps].back());
  return args;
}

Status validate(const Args& args) {
  if (args.sizes.empty()) return Error("--sizes must list at least one corpus size");
  // With size 0 the synthetic branch of measure_size would have row.segments = 0 and then compute
  // j % row.segments.
  if (std::ranges::find(args.sizes, uint64_t{0}) != args.sizes.end()) {
    return Error(
        "--sizes entries must be at least 1 (0 would divide by zero when assigning sessions)");
  }
  // Checked in LongMemEval mode too, although only the synthetic branch divides by it.
  if (args.docs_per_session == 0) return Error("--docs-per-session must be at least 1");
  if (args.reps == 0)
    return Error("--reps must be at least 1 (the median of zero runs is undefined)");
  return ok_status();
}

std::string synthetic_text(uint64_t doc_index, uint64_t session) {
  constexpr uint64_t kSentences = 4;
  constexpr uint64_t kWordsPerSentence = 60;
  // Unsigned arithmetic wraps around, which the word choice relies on.
  const uint64_t offset = session + doc_index * 18581050327ULL;
  std::string text;
  // No entry of kWords is longer than 10 letters, so 11 bytes cover a word and its space, and 2
  // more the sentence end. The 2648 bytes are enough for any document.
  text.reserve(kSentences * (kWordsPerSentence * 11 + 2));
  for (uint64_t t = 0; t < kSentences; ++t) {
    for (uint64_t k = 0; k < kWordsPerSentence; ++k) {
      // 131 exceeds the 60 words of a sentence, so 131 * t + k differs for every word position:
      // sentence 0 ends at 59 and sentence 1 starts at 131. Document 0 of session 0 has offset 0
      // and opens with entries 0 and 25, "session timeout".
      const uint64_t h = (131 * t + k) * 2654435761ULL;
      text += kWords[(h + offset) % std::size(kWords)];
      text += ' ';
    }
    text += ". ";
  }
  return text;
}

SourceDocument make_synthetic_doc(uint64_t doc_index, uint64_t session, std::string_view provider) {
  SourceDocument doc;
  // The padding is a minimum width, so larger numbers grow longer and are not cut. Document 7 of
  // session 0 becomes "session-recording:claude:00000:000007".
  doc.doc_id = fmt::format("session-recording:{}:{:05}:{:06}", provider, session, doc_index);
  doc.source = fmt::format("{}://session/{:05}", provider, session);
  doc.group_id = fmt::format("{}-session:{:05}", provider, session);
  doc.content = synthetic_text(doc_index, session);
  doc.concept_ = "conversation";
  doc.headings = {"Session notes"};
  doc.doc_length = doc.content.size();
  doc.author_agent = std::string(provider);
  return doc;
}

std::vector<SessionText> unique_sessions(std::span<const LmEntry> entries) {
  std::vector<SessionText> sessions;
  std::set<std::string, std::less<>> seen;
  for (const LmEntry& entry : entries) {
    for (size_t i = 0; i < entry.haystack_session_ids.size(); ++i) {
      const std::string& id = entry.haystack_session_ids[i];
      if (!seen.insert(id).second) continue;
      std::string text;
      if (i < entry.haystack_sessions.size()) {
        for (const LmTurn& turn : entry.haystack_sessions[i]) {
          // A formatted turn holds at least ": ", so the text is nonempty after the first turn and
          // each later turn gets its separator.
          if (!text.empty()) text += '\n';
          text += fmt::format("{}: {}", turn.role, turn.content);
        }
      }
      sessions.push_back({id, std::move(text)});
    }
  }
  return sessions;
}

SourceDocument make_longmemeval_doc(const SessionText& session, uint64_t replica) {
  const std::string suffix = replica == 0 ? std::string() : fmt::format("#r{}", replica);
  SourceDocument doc;
  doc.doc_id = fmt::format("longmemeval:{}{}", session.id, suffix);
  doc.source = fmt::format("longmemeval://{}{}", session.id, suffix);
  doc.group_id = fmt::format("longmemeval-session:{}{}", session.id, suffix);
  doc.content = session.text;
  doc.concept_ = "conversation";
  doc.headings = {"Conversation"};
  // Counts bytes, so text outside ASCII measures longer than its number of characters.
  doc.doc_length = doc.content.size();
  return doc;
}

std::vector<SourceDocument> longmemeval_corpus(std::span<const SessionText> sessions,
                                               uint64_t size) {
  // The modulo and division below need at least one session. measure_size calls this only for a
  // nonempty list.
  assert(!sessions.empty());
  std::vector<SourceDocument> docs;
  docs.reserve(size);
  // With 3 sessions and size 7, documents 0 to 2 are the plain sessions, 3 to 5 their replica 1,
  // and 6 is the first session as replica 2.
  for (uint64_t m = 0; m < size; ++m)
    docs.push_back(make_longmemeval_doc(sessions[m % sessions.size()], m / sessions.size()));
  return docs;
}

pipeline::config::PipelineOptions store_options() {
  pipeline::config::PipelineOptions options;
  options.index_location = pipeline::config::IndexLocation::in_memory();
  options.index_mode = pipeline::config::IndexMode::segmented(
      segments::routing::SegmentRoutingStrategy::Sparse, kRoutedSegments);
  options.fuse_global = false;
  options.conversational_rerank = true;
  return options;
}

// Takes a copy, so sorting leaves the caller's order alone. The values 12, 4, 9, 7 sort to 4, 7,
// 9, 12, and index 2 gives 9.
uint64_t median(std::vector<uint64_t> values) {
  assert(!values.empty());
  std::ranges::sort(values);
  return values[values.size() / 2];
}

std::string header_line() {
  return fmt::format("{:>8} {:>9} {:>18} {:>22}\n", "docs", "segments", "cold_refresh_ms",
                     "single_write_refresh_ms");
}

// The widths must match those in header_line. A value wider than its column pushes the rest to the
// right.
std::string format_row(const Row& row) {
  return fmt::format("{:>8} {:>9} {:>18} {:>22}\n", row.docs, row.segments, row.cold_refresh_ms,
                     row.single_write_refresh_ms);
}

Result<Row> measure_size(const Args& args, std::span<const SessionText> sessions, uint64_t size) {
  const bool synthetic = sessions.empty();
  pipeline::store::IndexStore store = pipeline::store::IndexStore::new_(store_options());
  Row row;
  row.docs = size;
  if (synthetic) {
    const uint64_t per_session = args.docs_per_session;
    for (uint64_t m = 0; m < size; ++m) {
      const uint64_t session = m / per_session;
      store.upsert(make_synthetic_doc(m, session, provider_of(session)));
    }
    // Rounds up to count a partly filled last session: 60 documents at 25 per session fill
    // sessions 0 and 1 and put ten in session 2, so 3 segments.
    row.segments = size / per_session + (size % per_session == 0 ? 0 : 1);
  } else {
    for (SourceDocument& doc : longmemeval_corpus(sessions, size))
      store.upsert(std::move(doc));
    // The session ids are distinct and replicas carry a suffix, so every document has a group of
    // its own.
    row.segments = size;
  }
  // Has to come before the single writes, or the first of them would be timed with the whole
  // corpus pending.
  KELVARIN_ASSIGN_OR_RETURN(row.cold_refresh_ms, timed_refresh(store));

  std::vector<uint64_t> single_writes;
  single_writes.reserve(args.reps);
  for (uint64_t j = 0; j < args.reps; ++j) {
    if (synthetic) {
      // A new document in an existing session, the sessions taken in turn.
      const uint64_t session = j % row.segments;
      // The corpus uses the numbers 0 to size - 1, so size + j gives a new document id and not an
      // update of an old one.
      store.upsert(make_synthetic_doc(size + j, session, provider_of(session)));
    } else {
      const SessionText& session = sessions[j % sessions.size()];
      SourceDocument doc = make_longmemeval_doc(session, 0);
      // The plain id may already be in the store, so the write number makes it new. The group id
      // is left as it is, which keeps the document in its session's group.
      doc.doc_id = fmt::format("{}:write{}", doc.doc_id, j);
      store.upsert(std::move(doc));
    }
    // Refreshing after each upsert leaves one pending document per timing.
    KELVARIN_ASSIGN_OR_RETURN(const uint64_t ms, timed_refresh(store));
    single_writes.push_back(ms);
  }
  row.single_write_refresh_ms = median(std::move(single_writes));
  return row;
}

ProgramResult main() {
  std::variant<Args, ParseExit> parsed = parse_args(common::process_arguments::get());
  if (const ParseExit* exit = std::get_if<ParseExit>(&parsed)) {
    return bench_command_line::finish(*exit);
  }
  const Args& args = std::get<Args>(parsed);
  KELVARIN_TRY_STATUS(validate(args));

  std::vector<SessionText> sessions;
  if (args.longmemeval) {
    KELVARIN_ASSIGN_OR_RETURN(const std::vector<LmEntry> entries,
                              longmemeval_dataset::refresh_scaling::load(*args.longmemeval));
    sessions = unique_sessions(entries);
    // Passing an empty list on would silently measure synthetic documents instead of the requested
    // file.
    if (sessions.empty()) return Error("--longmemeval contains no unique haystack sessions");
    bench_support::progress(fmt::format(
        "loaded {} unique LongMemEval-S sessions (sizes beyond this tile with replica ids)\n",
        sessions.size()));
  }

  KELVARIN_TRY_STATUS(engine::support::print(header_line()));
  for (const uint64_t size : args.sizes) {
    KELVARIN_ASSIGN_OR_RETURN(const Row row, measure_size(args, sessions, size));
    KELVARIN_TRY_STATUS(engine::support::print(format_row(row)));
  }
  return 0;
}

}  // namespace kelvarin::evaluation::refresh_scaling_benchmark
