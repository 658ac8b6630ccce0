// Key entities and important terms of documents.
//
// Key entities come from one of two rankers with the same operation, rank_docs (a list of
// documents to a map from document id to entities): SpacyKeyEntityRanker asks an external spaCy
// helper script, HeuristicKeyEntityRanker finds capitalised phrases and acronyms itself and never
// fails. Callers that get an error from the spaCy ranker warn and use the heuristic one.
//
// Important terms come from one of four ImportantTermRanker implementations, chosen at run time
// by the pipeline's term-ranker kind; each returns at most twelve terms, best first.
//
//   const tier1::ImportantTermRanker& ranker = tier1::term_ranker_for(kind);
//   std::vector<records::RankedTerm> terms = ranker.rank_terms(input);
//   auto entities = tier1::HeuristicKeyEntityRanker{}.rank_docs(inputs);
//
// Scores are 32-bit floats computed in 32-bit arithmetic. Equal scores keep the order in which
// candidates were first met in the document, so results are the same on every run. Everything here
// may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/regex.hpp"
#include "records/tier1.hpp"
#include "text/tokenizer.hpp"
#include "tier1/kinds.hpp"

namespace kelvarin::tier1 {

// Entities of each document, by document id.
using EntityMap = std::map<std::string, std::vector<records::Tier1Entity>>;

// ---- key-entity rankers
// ---------------------------------------------------------------------------

// The operation every key-entity ranker offers. The rankers are used as concrete types.
template <typename R>
concept KeyEntityRanker = requires(const R& ranker,
                                   std::span<const records::Tier1DocInput> inputs) {
  { ranker.rank_docs(inputs) } -> std::same_as<Result<EntityMap>>;
};

// Capitalised phrases, acronyms and the concept, scored by headings, sections, frequency and
// position; at most twelve per document, source "heuristic-scored". A candidate that is a single
// ranker stopword in any letter case ("The", "THIS") is never an entity: sentence-initial
// function words would otherwise become keys that any query word like "the" reaches.
struct HeuristicKeyEntityRanker {
  // Never fails; when two inputs share an id the later one's entities win.
  Result<EntityMap> rank_docs(std::span<const records::Tier1DocInput> inputs) const;
  static std::vector<records::Tier1Entity> rank_one(const records::Tier1DocInput& input);
};

// One to four ASCII title-case words separated by white space.
const common::regex::Regex& title_case_regex();
// Two to eight ASCII capitals.
const common::regex::Regex& acronym_regex();

// The spaCy helper's exchange. Requests borrow the documents' texts.
struct SpacyDocInput {
  std::string_view id;
  std::string_view text;
};
struct SpacyBatchInput {
  std::string_view model;
  std::vector<SpacyDocInput> documents;
};
struct SpacyEntityOutput {
  std::string text;
  std::string label;
  uint64_t start = 0;
  uint64_t end = 0;
  std::optional<float> score;
};
struct SpacyDocOutput {
  std::string id;
  std::vector<SpacyEntityOutput> entities;
};
struct SpacyBatchOutput {
  std::vector<SpacyDocOutput> documents;
};

// The request as one compact JSON text: {"model":...,"documents":[{"id":...,"text":...},...]}.
// Bytes that are not UTF-8 are sent as U+FFFD.
std::string spacy_request_json(std::string_view model,
                               std::span<const records::Tier1DocInput> inputs);
// Reads one reply object (white space around it allowed) strictly: required keys, no repeated
// key, non-negative integer offsets, nothing after the object. The error is the reader's text.
Result<SpacyBatchOutput> read_spacy_reply(std::string_view text);
// A reply line of the long-lived helper: as read_spacy_reply, and a top-level object with the key
// "error" (whatever its value) is a failure.
Result<SpacyBatchOutput> read_spacy_daemon_reply(std::string_view line);
// The result map of a reply: every entity with source "spacy", a later id replacing an earlier.
EntityMap spacy_entity_map(SpacyBatchOutput reply);

// How long one spaCy exchange may take, through the long-lived helper or a one-shot run.
inline constexpr std::chrono::seconds kSpacyTimeout{20};

// An interpreter as found on disk. A remembered probe holds for the same path, size and
// modification time only, so a reinstalled or upgraded interpreter is probed again.
struct InterpreterIdentity {
  std::string path;  // as started: a bare name resolved through PATH
  uint64_t size = 0;
  int64_t modified_ns = 0;  // nanoseconds since the Unix epoch

  bool operator==(const InterpreterIdentity&) const = default;
};

// The identity of an interpreter as detect_python_executable names it: a name without '/' is
// looked up on PATH as starting it does (the first executable regular file; an empty entry is the
// working directory); a path is taken as it is and its target's size and time are read. Nothing
// when it cannot be found.
std::optional<InterpreterIdentity> interpreter_identity(const std::string& interpreter);

// Where a failed start of the spaCy helper is remembered beyond this process, so that later
// processes with the same interpreter need not start Python to find out again. The front end
// that owns a place for it passes one down; how long a memory lasts is the implementation's
// choice. Implementations may be called from any thread, and they never fail: a memory that
// cannot be read or written is simply not there.
class SpacyProbeMemory {
 public:
  virtual ~SpacyProbeMemory() = default;
  // The reason of a failure remembered for this interpreter, or nothing.
  virtual std::optional<std::string> recall(const InterpreterIdentity& interpreter) const = 0;
  // Remembers that the helper cannot run with this interpreter, and why.
  virtual void remember(const InterpreterIdentity& interpreter, std::string_view reason) const = 0;
};

// Entities from a spaCy helper script, source "spacy". With the default script the shared
// long-lived helper is asked first; otherwise, or when it gives no usable reply, the script is run
// once for the batch. When the shared helper cannot run at all (ner_daemon::NerDaemon::rank's
// kUnavailable) no one-shot run follows and its error is returned, at once for every later batch
// of the process. The script is refused ("refusing to run spaCy script {}: {}") when it or its
// directory is writable by others or owned by someone other than this user or root.
struct SpacyKeyEntityRanker {
  std::string model;   // e.g. "en_core_web_sm"
  std::string script;  // the helper script; callers pass default_script_path()
  // Where a failed start of the shared helper is remembered between processes; may be null.
  const SpacyProbeMemory* probe_memory = nullptr;

  Result<EntityMap> rank_docs(std::span<const records::Tier1DocInput> inputs) const;
};

// The installed helper script (<prefix>/share/kelvarin/scripts/spacy_ner.py beside the running
// program), or, only in a build configured to run from its source tree, the one in the source tree
// when none is installed.
std::string default_script_path();

// Where a helper script (`relative` to the scripts' prefix, e.g. "scripts/spacy_ner.py") is found:
// installed beside the running program (<prefix>/share/kelvarin/<relative>). A program that runs
// from its own build tree, in a build configured for it (KELVARIN_SOURCE_TREE_SCRIPTS), falls back
// to the source tree's copy when none is installed; every other program keeps the installed
// location even when nothing lies there, so that the trust check refuses it with the system's
// reason instead of running a script from elsewhere.
std::string helper_script_path(std::string_view relative);
// Replaces default_script_path() for tests; nothing restores the computed path.
void set_default_script_path_for_testing(std::optional<std::string> path);

// Refuses a script, or its directory, writable by others or owned by a user other than the
// current one or root. The error is "refusing to run spaCy script {path}: {reason}".
Status check_script_trusted(const std::string& script);

// The Python interpreter: SPACY_PYTHON, PYTHON_EXECUTABLE or PYTHON (trimmed, first non-empty),
// else $VIRTUAL_ENV/bin/python3 or .../python when it exists, else "python3".
std::string detect_python_executable();

// Runs the script once for the batch ("-I", the script; the request on standard input) and reads
// its reply, the whole exchange bounded by `limit`. Errors: the system's text when the interpreter
// cannot start, "spaCy subprocess failed: {stderr}" for an unsuccessful exit, "spaCy subprocess
// timed out after {}s", or the reader's error for a reply that does not read.
Result<EntityMap> run_spacy_one_shot(std::string_view model, const std::string& script,
                                     std::span<const records::Tier1DocInput> inputs,
                                     std::chrono::nanoseconds limit = kSpacyTimeout);

// ---- important terms --------------------------------------------------------------------------

class ImportantTermRanker {
 public:
  virtual ~ImportantTermRanker() = default;
  // The ranker's name, also the source of each of its terms.
  virtual std::string_view name() const = 0;
  // The document's terms, ordered and cut to twelve (sorted_terms). Reads only `content`.
  virtual std::vector<records::RankedTerm> rank_terms(
      const records::Tier1DocInput& input) const = 0;
};

// Single words by frequency, early position and spread over sentences.
class YakeStyleTermRanker final : public ImportantTermRanker {
 public:
  std::string_view name() const override { return "yake-style"; }
  std::vector<records::RankedTerm> rank_terms(const records::Tier1DocInput& input) const override;
};
// Phrases between stopwords by word frequency and co-occurrence degree.
class RakeStyleTermRanker final : public ImportantTermRanker {
 public:
  std::string_view name() const override { return "rake-style"; }
  std::vector<records::RankedTerm> rank_terms(const records::Tier1DocInput& input) const override;
};
// Single words by 20 rounds of propagation over a three-word co-occurrence window.
class TextRankStyleTermRanker final : public ImportantTermRanker {
 public:
  std::string_view name() const override { return "textrank-style"; }
  std::vector<records::RankedTerm> rank_terms(const records::Tier1DocInput& input) const override;
};
// Two- to four-word n-grams by frequency corrected for nesting in longer n-grams.
class CValueStyleTermRanker final : public ImportantTermRanker {
 public:
  std::string_view name() const override { return "cvalue-style"; }
  std::vector<records::RankedTerm> rank_terms(const records::Tier1DocInput& input) const override;
};

// The shared ranker of a kind: Yake, Rake, Cvalue, Textrank.
const ImportantTermRanker& term_ranker_for(Tier1TermRankerKind kind);

// Content words: a letter of [A-Za-zÀ-ÿĀ-ſ], then two or more of those letters, digits, '_', '-'.
const common::regex::Regex& content_word_regex();
// The same with one or more following characters (RAKE tokens, two characters or more).
const common::regex::Regex& rake_token_regex();

// The ranker tokens of a text: every content word, lower-cased, in text order; then every token
// of the shared (unstemmed) tokenizer that holds a Han or Hangul character, in its order.
std::vector<std::string> tokenize_words(std::string_view text);

// The 56 English ranker stopwords and the tokenizer's Korean stopwords, as a new set.
text::tokenizer::StopwordSet default_stopwords();
// The same set, built once per process and shared read-only.
const text::tokenizer::StopwordSet& shared_stopwords();

// Stable sort by score, highest first, then the first twelve.
std::vector<records::RankedTerm> sorted_terms(std::vector<records::RankedTerm> terms);

inline constexpr size_t kMaxTerms = 12;
inline constexpr size_t kMaxEntities = 12;

}  // namespace kelvarin::tier1
