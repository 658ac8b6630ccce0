// Recall: answers a query from a project's stored memories and documents, once from the command
// line or as a long-lived server over standard input and output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "facts/semantic_relations/records.hpp"
#include "integrations/corpus_walk_limits.hpp"

namespace kelvarin::common::json {
class Value;
class Writer;
}  // namespace kelvarin::common::json

namespace kelvarin::index::model {
struct SearchResult;
}  // namespace kelvarin::index::model

namespace kelvarin::records {
struct DocRecord;
struct SectionChunk;
}  // namespace kelvarin::records

namespace kelvarin::services {
class MemoryService;
}  // namespace kelvarin::services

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

// ---- the recall command and the recall server ---------------------------------------------------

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

// Where a hit came from: a memory when its record carries a "session_id" or "document_type"
// filter, else one of the project's documents.
enum class RecallKind : std::uint8_t { Document, Memory };

// The excerpt of a hit. JSON: "text", "chunk_id" (left out when absent), "start_line" and
// "end_line" (null when the text had no lines), "truncated" (only when true).
struct RecallChunk {
  std::string text;
  std::optional<std::string> chunk_id;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> end_line;
  bool truncated = false;
};

// One hit. JSON: the fields in this order; absent optional values and an empty
// `relation_evidence` are left out.
struct RecallHit {
  float score = 0.0f;
  std::string doc_id;                 // a memory's is ".kelvarin/memory"
  std::string source;                 // a memory's is ".kelvarin/memory"
  std::string record_id;              // the result's document id
  std::optional<std::string> origin;  // a memory's own source
  RecallKind kind = RecallKind::Document;
  RecallChunk chunk;
  std::optional<std::string> session_id;
  std::optional<std::string> branch;
  std::optional<std::string> revision;
  std::optional<std::string> document_type;
  std::optional<std::string> timestamp;
  std::optional<facts::semantic_relations::SemanticStatus> semantic_status;
  std::optional<std::string> superseded_by;
  std::optional<float> relation_confidence;
  std::vector<std::string> relation_evidence;
};

// The answer to one query.
struct RecallOutput {
  std::string query;
  std::string root;
  std::uint64_t elapsed_ms = 0;
  std::vector<RecallHit> results;  // best first
};

void write_json(common::json::Writer& w, const RecallChunk& chunk);
void write_json(common::json::Writer& w, const RecallHit& hit);
// JSON: "query", "root", "elapsed_ms", "results" in this order.
void write_json(common::json::Writer& w, const RecallOutput& output);

// The hit of one search result, its stored record and the query: identity and metadata from the
// two, and the excerpt from the record's best-matching section chunk (the last of equally good
// ones) or, without chunks, from its whole content.
RecallHit hit_from(const index::model::SearchResult& result, const records::DocRecord& record,
                   std::string_view query);

// Opens the project's shared memory store (re-indexing the project's files when they changed)
// and runs the query; prints nothing.
Result<RecallOutput> recall(const RecallRequest& request);

// The stores a request line searches when it names no source.
std::string default_source();

// One request line of the recall server: an object ("session_provider" is a second name of
// "source"; other keys are ignored) or an array of the values in this order.
struct RecallServerRequest {
  std::string query;
  std::uint64_t result_count = 20;
  std::string source = default_source();  // "claude" or "codex": the memory stores
};
Status read_json(const common::json::Value& v, RecallServerRequest& out);

// Every memory store of the project: each folder "memory" inside a ".kelvarin" folder at most
// five levels below the root, in walk order (names in byte order), passing over ".git", "dist",
// "build", "target", "vendor" and "node_modules".
Result<std::vector<services::MemoryService>> open_memory_stores(const std::filesystem::path& root);

// Opens the project's document index, writes {"ready":true}, then answers each request line of
// `in` with one compact JSON line on `out` until `in` ends. The first failure ends it, without
// an answer for the line that caused it.
Status run_recall_server(const std::filesystem::path& root, const CorpusWalkLimits& limits,
                         std::FILE* in, std::FILE* out);
// The same on standard input and output.
Status run_recall_server(const std::filesystem::path& root, const CorpusWalkLimits& limits);

}  // namespace kelvarin::integrations::recall
