// Recall: answers a query from a project's stored memories and documents, once from the command
// line or as a long-lived server over standard input and output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/corpus_walk_limits.hpp"

namespace kelvarin::common::json {
class Writer;
}  // namespace kelvarin::common::json

namespace kelvarin::records {
struct SectionChunk;
}  // namespace kelvarin::records

namespace kelvarin::integrations::recall {

// ---- excerpts ---------------------------------------------------------------------------------
//
// Picking, from a stored text, the lines that best match a query and cutting them to a byte
// budget. Lengths are UTF-8 bytes and every cut falls on a character boundary. "Lower-cased"
// means ASCII letters only; a text contains a term when the term is a byte substring of its
// lower-cased form. Lines are split at "\n" (a "\r" before it goes with it; a final terminator
// starts no empty line; an empty text has none).

// Distinct lower-cased words.
using TermSet = std::set<std::string, std::less<>>;

// The words of a text: pieces between characters that are neither alphanumeric nor "_" nor "-",
// lower-cased, without those shorter than 3 bytes and the common English stopwords.
TermSet query_terms(std::string_view text);
// The words of the query and of every matched term.
TermSet excerpt_terms(std::string_view query, const std::vector<std::string>& matched_terms);
// How many of the terms the chunk's heading and content (lower-cased) contain.
std::uint64_t chunk_score(const records::SectionChunk& chunk, const TermSet& terms);
// The text when it fits `budget` bytes; else its longest prefix within the budget ending on a
// character boundary, without trailing white space, and "..." (at most budget + 3 bytes).
std::string truncate_utf8(std::string_view text, std::size_t budget);

// The text after its leading recorder header lines (an agent session's "Claude Code ...",
// "Codex ...", "Gemini CLI ..." line, a memory's "Memory type:" line) that mention no term, and
// the number of its first line. Nothing is skipped when every line is a header line.
struct AfterHeader {
  std::string_view text;  // a view into the given text
  std::uint64_t first_line = 0;
};
AfterHeader skip_recorder_header(std::string_view text, const TermSet& terms,
                                 std::uint64_t first_line);

// A window of at most 1600 bytes around the line that contains the most terms.
struct BoundedWindow {
  std::string text;
  std::optional<std::uint64_t> start_line;  // none when the text has no lines
  std::optional<std::uint64_t> end_line;
  bool truncated = false;  // lines were left out, or the one line was cut
};
inline constexpr std::size_t kWindowBudget = 1600;
BoundedWindow bounded_window(std::string_view text, std::uint64_t first_line, const TermSet& terms);

// The (at most) three lines that contain the most query terms, trimmed, in text order and cut to
// `budget`; the first two non-blank lines when none contains a term.
std::string relevant_excerpt(std::string_view text, std::string_view query,
                             const std::vector<std::string>& matched_terms, std::size_t budget);

// ---- the recall command ------------------------------------------------------------------------

// One recall query of the command line.
struct RecallRequest {
  std::filesystem::path root;
  std::string query;
  std::vector<std::string> ignore_paths;  // the configuration's list, as written
  std::string store_name;                 // the project's shared memory store to open
  std::uint64_t result_count = 0;         // already clamped to 1..=50
  std::uint64_t max_bytes = 0;
  std::uint64_t max_files = 0;
  std::uint64_t max_depth = 0;
  std::uint64_t max_total_bytes = 0;
};

// One hit of a recall query; its fields come with the recall command.
struct RecallHit {};

// The answer to one query.
struct RecallOutput {
  std::string query;
  std::string root;
  std::uint64_t elapsed_ms = 0;
  std::vector<RecallHit> results;  // best first
};

// JSON: "query", "root", "elapsed_ms", "results" in this order.
void write_json(common::json::Writer& w, const RecallOutput& output);

// Opens the project's shared memory store (re-indexing the project's files when they changed)
// and runs the query; prints nothing.
Result<RecallOutput> recall(const RecallRequest& request);

// Opens the project's document index, prints {"ready":true}, then answers one JSON request line
// with one compact JSON answer line until standard input ends.
Status run_recall_server(const std::filesystem::path& root, const CorpusWalkLimits& limits);

}  // namespace kelvarin::integrations::recall
