/*
 * Turns the benchmark's JSON file into typed entries, with one family of records for each
 * tolerance the programs need. Each record has a `fields` template listing its keys and two
 * `read_json` overloads, one for a parsed value and one for a stream, which pass the record on to
 * the shared field readers. The `load` functions all go through `load_entries`, which reads the
 * text and then parses it as a stream; they differ only in the entry type and in the wording of
 * their errors. Two helpers work on the loaded data: one recognises abstention questions, the
 * other rewrites slash dates.
 */
#include "evaluation/longmemeval_dataset.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "common/json.hpp"
#include "common/json_stream.hpp"
#include "evaluation/bench_support.hpp"

namespace kelvarin::evaluation::longmemeval_dataset {

namespace json = common::json;
namespace json_stream = common::json_stream;
using json::MaybeConst;
using json::Presence;

// A list key may be left out (an empty list), in the array form of a record too; null is no list.
constexpr Presence kListMayBeMissing = Presence::kDefault;

// One key list serves both `read_json` overloads of the record, so a key added or relaxed here
// changes the parsed and the streamed path together. A key given without a Presence argument is
// required.
template <MaybeConst<LongMemEvalTurn> Self, typename Field>
void fields(Self& t, Field&& field) {
  field("role", t.role);
  field("content", t.content);
}

template <MaybeConst<LongMemEvalEntry> Self, typename Field>
void fields(Self& e, Field&& field) {
  field("question_id", e.question_id);
  field("question_type", e.question_type);
  field("question", e.question);
  field("question_date", e.question_date);
  field("answer_session_ids", e.answer_session_ids, kListMayBeMissing);
  field("haystack_session_ids", e.haystack_session_ids, kListMayBeMissing);
  field("haystack_dates", e.haystack_dates, kListMayBeMissing);
  field("haystack_sessions", e.haystack_sessions, kListMayBeMissing);
}

// The quoted name is what an error shows as the expected struct, so it has to follow the record's
// name.
Status read_json(const json::Value& v, LongMemEvalTurn& out) {
  return json::read_fields(v, "LongMemEvalTurn", out);
}
// `load_entries` parses from a stream, so this overload and the entry's stream overload below are
// the ones a load depends on.
Status read_json(json::Stream& s, LongMemEvalTurn& out) {
  return json_stream::read_fields(s, "LongMemEvalTurn", out);
}
Status read_json(const json::Value& v, LongMemEvalEntry& out) {
  return json::read_fields(v, "LongMemEvalEntry", out);
}
Status read_json(json::Stream& s, LongMemEvalEntry& out) {
  return json_stream::read_fields(s, "LongMemEvalEntry", out);
}

namespace corpus_scale {

// These functions sit in the namespace of their records so that argument-dependent lookup finds
// them from the generic JSON code. Moved elsewhere, they would no longer be candidates for this
// Turn and Entry.
template <MaybeConst<Turn> Self, typename Field>
void fields(Self& t, Field&& field) {
  field("role", t.role);
  field("content", t.content);
}

template <MaybeConst<Entry> Self, typename Field>
void fields(Self& e, Field&& field) {
  field("question", e.question);
  field("answer_session_ids", e.answer_session_ids, kListMayBeMissing);
  field("haystack_session_ids", e.haystack_session_ids, kListMayBeMissing);
  field("haystack_sessions", e.haystack_sessions, kListMayBeMissing);
}

Status read_json(const json::Value& v, Turn& out) {
  return json::read_fields(v, "Turn", out);
}
Status read_json(json::Stream& s, Turn& out) {
  return json_stream::read_fields(s, "Turn", out);
}
Status read_json(const json::Value& v, Entry& out) {
  return json::read_fields(v, "Entry", out);
}
Status read_json(json::Stream& s, Entry& out) {
  return json_stream::read_fields(s, "Entry", out);
}

}  // namespace corpus_scale

namespace refresh_scaling {

template <MaybeConst<LmTurn> Self, typename Field>
void fields(Self& t, Field&& field) {
  field("role", t.role);
  field("content", t.content);
}

// Both keys are optional, so an empty object `{}` is a valid LmEntry with two empty lists.
template <MaybeConst<LmEntry> Self, typename Field>
void fields(Self& e, Field&& field) {
  field("haystack_session_ids", e.haystack_session_ids, kListMayBeMissing);
  field("haystack_sessions", e.haystack_sessions, kListMayBeMissing);
}

Status read_json(const json::Value& v, LmTurn& out) {
  return json::read_fields(v, "LmTurn", out);
}
Status read_json(json::Stream& s, LmTurn& out) {
  return json_stream::read_fields(s, "LmTurn", out);
}
Status read_json(const json::Value& v, LmEntry& out) {
  return json::read_fields(v, "LmEntry", out);
}
Status read_json(json::Stream& s, LmEntry& out) {
  return json_stream::read_fields(s, "LmEntry", out);
}

}  // namespace refresh_scaling

namespace query_repl {

// The console takes any turn object: a missing role is the user's, missing content empty.
template <MaybeConst<Turn> Self, typename Field>
void fields(Self& t, Field&& field) {
  // The "user" role comes from the member initialiser of Turn in the header, which stays in place
  // when the key is missing; changing that initialiser changes what such turns become.
  field("role", t.role, Presence::kDefault);
  field("content", t.content, Presence::kDefault);
}

template <MaybeConst<Entry> Self, typename Field>
void fields(Self& e, Field&& field) {
  field("question_id", e.question_id);
  field("question", e.question);
  field("question_date", e.question_date);
  // Required only means that the key must be present: an empty array still passes, so a caller
  // can't count on having a session.
  field("haystack_session_ids", e.haystack_session_ids);
  // When dates are missing, the console's `add_requests` falls back to the question's own date.
  field("haystack_dates", e.haystack_dates, kListMayBeMissing);
  field("haystack_sessions", e.haystack_sessions);
  field("answer_session_ids", e.answer_session_ids, kListMayBeMissing);
}

Status read_json(const json::Value& v, Turn& out) {
  return json::read_fields(v, "Turn", out);
}
Status read_json(json::Stream& s, Turn& out) {
  return json_stream::read_fields(s, "Turn", out);
}
Status read_json(const json::Value& v, Entry& out) {
  return json::read_fields(v, "Entry", out);
}
Status read_json(json::Stream& s, Entry& out) {
  return json_stream::read_fields(s, "Entry", out);
}

}  // namespace query_repl

bool is_abstention(const LongMemEvalEntry& entry) {
  static constexpr std::string_view kAbstentionTypes[] = {
      "single-session-user_abs", "multi-session_abs", "knowledge-update_abs",
      "temporal-reasoning_abs"};
  // The id is tested by its ending and the type by its whole text, both case-sensitive. An id
  // "q7_abs" counts whatever its type; "q7_abs_2" with type "multi-session" does not.
  return entry.question_id.ends_with("_abs") ||
         std::find(std::begin(kAbstentionTypes), std::end(kAbstentionTypes), entry.question_type) !=
             std::end(kAbstentionTypes);
}

std::string normalize_slash_date(std::string_view date) {
  constexpr std::size_t kDateBytes = 10;
  // The length test has to come first, because indexing a string_view is unchecked. "2023/5/20"
  // has nine bytes and comes back as it is.
  if (date.size() < kDateBytes || date[4] != '/' || date[7] != '/') return std::string(date);
  const std::string_view head = date.substr(0, kDateBytes);
  // A byte of 0x80 or more belongs to a multi-byte UTF-8 character, which the cut after ten bytes
  // could split. The cast matters where char is signed: such bytes would be negative there and
  // pass the comparison.
  const bool ascii = std::all_of(head.begin(), head.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return std::string(date);
  // Digits are not checked, only the slashes and the ASCII range: "2023/05/20 (Sat)" gives
  // "2023-05-20", and letters in the digit places would be kept.
  std::string out(head);
  out[4] = '-';
  out[7] = '-';
  return out;
}

namespace {

// How a program words its loading faults.
struct LoadMessages {
  // "failed to read {path}" in front of the system's error, or the system's error alone.
  bool name_path_on_read_failure;
  // In front of the reader's error; empty: the reader's error alone.
  std::string_view parse_failure;
};

// Steps 1 and 2: the text, then the array of entries, streamed so the text is held only once.
template <typename Entry>
Result<std::vector<Entry>> load_entries(const std::string& path, const LoadMessages& messages) {
  Result<std::string> text = bench_support::read_dataset_text(path);
  if (!text.ok()) {
    if (!messages.name_path_on_read_failure) return std::move(text).error();
    return std::move(text).error().context(
        fmt::format("failed to read {}", json::escape_for_display(path)));
  }
  // The text is moved into the parser and must not be used after this point.
  Result<std::vector<Entry>> entries =
      json_stream::from_text_streamed<std::vector<Entry>>(std::move(text).value());
  // With no prefix to add, a failed result skips this branch and is returned below with the
  // reader's error untouched.
  if (!entries.ok() && !messages.parse_failure.empty()) {
    return std::move(entries).error().context(std::string(messages.parse_failure));
  }
  return entries;
}

}  // namespace

namespace scoped {
Result<std::vector<LongMemEvalEntry>> load(const std::string& path) {
  std::fputs("loading raw LongMemEval data...\n", stderr);
  // Flushed so that the notice is out before the read and parse, which can take a while on a large
  // file.
  std::fflush(stderr);
  return load_entries<LongMemEvalEntry>(path, {true, "failed to parse raw LongMemEval JSON"});
}
}  // namespace scoped

namespace indexstore {
Result<std::vector<LongMemEvalEntry>> load(const std::string& path) {
  return load_entries<LongMemEvalEntry>(path, {true, "failed to parse LongMemEval JSON"});
}
}  // namespace indexstore

namespace corpus_scale {
Result<std::vector<Entry>> load(const std::string& path) {
  // With `false` a read error goes out without the path, so a caller that wants the path shown has
  // to add it.
  return load_entries<Entry>(path, {false, "failed to parse LongMemEval JSON"});
}
}  // namespace corpus_scale

namespace refresh_scaling {
Result<std::vector<LmEntry>> load(const std::string& path) {
  return load_entries<LmEntry>(path, {false, "failed to parse LongMemEval JSON"});
}
}  // namespace refresh_scaling

namespace query_repl {
Result<std::vector<Entry>> load(const std::string& path) {
  return load_entries<Entry>(path, {true, ""});
}
}  // namespace query_repl

}  // namespace kelvarin::evaluation::longmemeval_dataset
