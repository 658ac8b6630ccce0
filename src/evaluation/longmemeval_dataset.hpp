// The question file of the LongMemEval long-term-memory benchmark, as the five programs that read
// it see it: one JSON array of entries, each a question with the haystack of conversation
// sessions it is asked against.
//
// Each program reads only the keys it needs, with a tolerance of its own, so each has its record
// pair here under the name its messages use ("expected struct LmEntry", ...):
//
//   key                     scoped/indexstore  corpus_scale  refresh_scaling  query_repl
//   "question_id"           required           -             -                required
//   "question_type"         required           -             -                -
//   "question"              required           required      -                required
//   "question_date"         required           -             -                required
//   "answer_session_ids"    optional           optional      -                optional
//   "haystack_session_ids"  optional           optional      optional         required
//   "haystack_dates"        optional           -             -                optional
//   "haystack_sessions"     optional           optional      optional         required
//   turn "role", "content"  required           required      required         optional
//
// A key marked "-" is skipped unchecked, as is every other key ("answer", a turn's
// "has_answer"). A missing optional list is an empty list, but an explicit null is an error; a
// query_repl turn without "role" is a "user" turn, without "content" an empty one. Otherwise the
// strict reader's rules hold: a repeated key that is read is refused, the array form of a record
// is accepted, the reader's nesting limit applies (its 128th level fails, "answer" included),
// nothing but white space may follow the array, and every error names its line and column. The
// file is all or nothing.
//
// The lists of an entry are parallel by position but may differ in length; a session id names the
// same session in every entry that lists it. No reader checks either: the programs decide.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::common::json {
class Value;
class Stream;
}  // namespace kelvarin::common::json

namespace kelvarin::evaluation::longmemeval_dataset {

// The records of the two haystack benchmarks, which read every key by the same rules.
struct LongMemEvalTurn {
  std::string role;
  std::string content;
};

struct LongMemEvalEntry {
  std::string question_id;
  std::string question_type;
  std::string question;
  std::string question_date;
  std::vector<std::string> answer_session_ids;
  std::vector<std::string> haystack_session_ids;
  std::vector<std::string> haystack_dates;
  std::vector<std::vector<LongMemEvalTurn>> haystack_sessions;
};

Status read_json(const common::json::Value& v, LongMemEvalTurn& out);
Status read_json(common::json::Stream& s, LongMemEvalTurn& out);
Status read_json(const common::json::Value& v, LongMemEvalEntry& out);
Status read_json(common::json::Stream& s, LongMemEvalEntry& out);

// An abstention question, whose answer is not in the haystack: the public file marks them by a
// question id ending in "_abs" and never gives them one of the four abstention types, so either
// rule counts.
bool is_abstention(const LongMemEvalEntry& entry);

// A session date in the year/month/day form with slashes, "2023/05/20 (Sat) 02:21", as the
// date "2023-05-20": when the first ten bytes are ASCII with "/" at positions 4 and 7, the result
// is those ten bytes with the two slashes as "-". Any other text comes back unchanged, so no cut
// ever falls inside a character.
std::string normalize_slash_date(std::string_view date);

// Each program's loader reads the file at `path` whole (it must be UTF-8), parses it as an array
// of its entries and returns them in file order, or the first fault with the program's own
// message in front of the cause.

// haystack_scoped_benchmark: prints "loading raw LongMemEval data..." on standard error first;
// fails with "failed to read {path}" or "failed to parse raw LongMemEval JSON".
namespace scoped {
using longmemeval_dataset::LongMemEvalEntry;
using longmemeval_dataset::LongMemEvalTurn;
Result<std::vector<LongMemEvalEntry>> load(const std::string& path);
}  // namespace scoped

// haystack_indexstore_benchmark: fails with "failed to read {path}" or "failed to parse
// LongMemEval JSON".
namespace indexstore {
using longmemeval_dataset::LongMemEvalEntry;
using longmemeval_dataset::LongMemEvalTurn;
Result<std::vector<LongMemEvalEntry>> load(const std::string& path);
}  // namespace indexstore

// corpus_scale_benchmark: the question is its query, the haystack sessions its corpus. A read
// failure is the system's error alone; a parse failure "failed to parse LongMemEval JSON".
namespace corpus_scale {
struct Turn {
  std::string role;
  std::string content;
};

struct Entry {
  std::string question;
  std::vector<std::string> answer_session_ids;
  std::vector<std::string> haystack_session_ids;
  std::vector<std::vector<Turn>> haystack_sessions;
};

Status read_json(const common::json::Value& v, Turn& out);
Status read_json(common::json::Stream& s, Turn& out);
Status read_json(const common::json::Value& v, Entry& out);
Status read_json(common::json::Stream& s, Entry& out);

Result<std::vector<Entry>> load(const std::string& path);
}  // namespace corpus_scale

// refresh_scaling_benchmark: the sessions alone. A read failure is the system's error alone; a
// parse failure "failed to parse LongMemEval JSON".
namespace refresh_scaling {
struct LmTurn {
  std::string role;
  std::string content;
};

struct LmEntry {
  std::vector<std::string> haystack_session_ids;
  std::vector<std::vector<LmTurn>> haystack_sessions;
};

Status read_json(const common::json::Value& v, LmTurn& out);
Status read_json(common::json::Stream& s, LmTurn& out);
Status read_json(const common::json::Value& v, LmEntry& out);
Status read_json(common::json::Stream& s, LmEntry& out);

Result<std::vector<LmEntry>> load(const std::string& path);
}  // namespace refresh_scaling

// query_repl: one question's haystack, picked by its id. Fails with "failed to read {path}"; a
// parse failure is the reader's error alone.
namespace query_repl {
struct Turn {
  std::string role = "user";
  std::string content;
};

struct Entry {
  std::string question_id;
  std::string question;
  std::string question_date;
  std::vector<std::string> haystack_session_ids;
  std::vector<std::string> haystack_dates;
  std::vector<std::vector<Turn>> haystack_sessions;
  std::vector<std::string> answer_session_ids;
};

Status read_json(const common::json::Value& v, Turn& out);
Status read_json(common::json::Stream& s, Turn& out);
Status read_json(const common::json::Value& v, Entry& out);
Status read_json(common::json::Stream& s, Entry& out);

Result<std::vector<Entry>> load(const std::string& path);
}  // namespace query_repl

}  // namespace kelvarin::evaluation::longmemeval_dataset
