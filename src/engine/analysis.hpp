// Corpus analysis of the command engine: where a Markdown corpus mentions its own concepts (the
// page names), section by section, so that a user can tune the lint configuration. `--analyze`
// suggests a configuration, `--show-concepts` lists the concepts per kind of section and
// `--debug-matches` lists every single phrase match. None of them writes a file.
//
// Also the command line's index build: the query index of a corpus under the analysis settings
// that the command line gives.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/aho_corasick.hpp"
#include "common/error.hpp"
#include "pipeline/config.hpp"
#include "text/lang.hpp"
#include "workspace/config.hpp"
#include "workspace/graph/concept_keys.hpp"

namespace kelvarin::cli {
struct Args;
}  // namespace kelvarin::cli
namespace kelvarin::workspace::graph {
struct Graph;
}  // namespace kelvarin::workspace::graph
namespace kelvarin::index::model {
class MemoryIndex;
}  // namespace kelvarin::index::model
namespace kelvarin::records {
struct Tier1DocEntities;
struct Tier1DocTerms;
}  // namespace kelvarin::records

namespace kelvarin::engine::analysis {

// The canonical section kind of a heading (shared with the cross-reference lint): "unscoped",
// "related", "troubleshooting", "setup", "configuration", "overview", "security", "routing", or
// else the trimmed, lower-cased heading itself.
inline std::string normalize_heading(std::string_view heading) {
  return workspace::graph::normalize_heading(heading);
}

// The surface forms of the corpus's concepts, ready to be found in running text.
struct ConceptMatcher {
  // The forms looked for, each standing for exactly one concept; a form shared by two concepts
  // is not among them. Pattern i of the automaton is patterns[i].
  std::vector<std::string> patterns;
  // Absent when there is no pattern.
  std::optional<common::aho_corasick::Automaton> automaton;
  // Form -> concept key, for every form met (the ambiguous ones with the first concept they
  // were seen with).
  std::map<std::string, std::string> pattern_concepts;

  // The concept keys in byte order, and the position in `concepts` of each pattern's key: what
  // the scans use instead of looking the map up for every match.
  std::vector<std::string> concepts;
  std::vector<std::uint32_t> concept_of_pattern;
};

// The concepts of the graph's pages (not noise, and under the configuration's scope prefix when
// it has one; the first page of a concept key names it) and their surface forms as patterns:
// concept keys in byte order, each key's forms in byte order. Never fails.
ConceptMatcher build_matcher(const workspace::graph::Graph& graph,
                             const workspace::config::Config& config);

// One section of a page: its heading as written (trimmed; "(unscoped)" for the text before the
// first heading, "(untitled section)" for a heading without text of its own) and the concept keys
// mentioned in it.
struct SectionConcepts {
  std::string heading;
  std::set<std::string> concepts;

  bool operator==(const SectionConcepts&) const = default;
};

// The sections of one page's Markdown in order of first appearance, starting with "(unscoped)";
// two headings with the same text share one section. Only text nodes outside headings and code
// are matched; a match counts when no ASCII letter or digit touches it on either side, and its
// concept is kept unless it is noise.
std::vector<SectionConcepts> collect_section_concepts(std::string_view markdown,
                                                      const ConceptMatcher& matcher,
                                                      const workspace::config::Config& config);

// One counted mention: the Markdown text node it was found in (as written), the concept key and
// the byte range [start, end) in the node's normalised text (workspace::graph::normalize_concept).
struct PhraseMatch {
  std::string text;
  std::string concept_key;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  bool operator==(const PhraseMatch&) const = default;
};

// Every counted mention in one page, in document order; unlike the section walk, the text of
// headings is matched too.
std::vector<PhraseMatch> debug_phrase_matches(std::string_view markdown,
                                              const ConceptMatcher& matcher,
                                              const workspace::config::Config& config);

// The folder prefix that every path shares ("docs/a/" for docs/a/x.md and docs/a/y.md), never
// including a file name of the first path; none when no folder is shared.
std::optional<std::string> common_dir_prefix(std::span<const std::string> paths);

// The text that `--analyze` prints: a suggested configuration (stopwords, ignored sections,
// scope prefix) and the corpus's statistics.
std::string analyze_for_tests(const workspace::graph::Graph& graph,
                              const workspace::config::Config& config);

// Prints analyze_for_tests to standard output as built.
void analyze_corpus(const workspace::graph::Graph& graph, const workspace::config::Config& config);

// The text that `--show-concepts` prints: per kind of section (byte order, the configuration's
// ignored kinds left out), how many sections of that kind mention each concept. Empty without
// patterns.
std::string concepts_by_section_text(const workspace::graph::Graph& graph,
                                     const workspace::config::Config& config);

// Prints concepts_by_section_text to standard output.
void show_concepts_by_section(const workspace::graph::Graph& graph,
                              const workspace::config::Config& config);

// ---- extraction inspection ----------------------------------------------------------------------

// The important terms of every page (one source document per page, in page order) by the ranker
// of that kind; a page without terms has an empty list.
std::vector<records::Tier1DocTerms> tier1_doc_terms(const workspace::graph::Graph& graph,
                                                    pipeline::config::Tier1TermRankerKind kind);

// The key entities of every page, in page order. The heuristic ranker always runs first (its error
// is returned); with the spaCy provider one spaCy batch with the given model and the default
// script gives the entities, and a page it leaves out keeps its heuristic ones. A spaCy failure
// writes "warning: spacy ranker unavailable ({}), falling back to heuristic" to standard error and
// the heuristic entities are shown. A helper that cannot run is remembered for later runs in the
// working directory's cache folder (spacy_probe).
Result<std::vector<records::Tier1DocEntities>> tier1_doc_entities(
    const workspace::graph::Graph& graph, pipeline::config::Tier1NerProvider provider,
    const std::string& spacy_model);

// Print those lists to standard output as one pretty JSON array and a line feed.
Status show_tier1_terms(const workspace::graph::Graph& graph,
                        pipeline::config::Tier1TermRankerKind kind);
Status show_tier1_entities(const workspace::graph::Graph& graph,
                           pipeline::config::Tier1NerProvider provider,
                           const std::string& spacy_model);

// ---- the command line's index build -----------------------------------------------------------

// The default pipeline options with the command line's analysis settings: the entity provider,
// the spaCy model, the term ranker, the chunk strategy and its four sizes, and the content
// language. A lexical-index directory, when given, becomes the store location whose "lexical"
// folder holds the full-text index; without one the index is kept in memory. The background
// key-phrase enrichment is off: a service wrapped around this index for one command must not
// queue work it will never finish. Never fails.
pipeline::config::PipelineOptions memory_index_pipeline_options(
    const cli::Args& args, const std::optional<std::string>& lexical_dir);

// The query index of the graph's pages (one source document per page) under `options` (made by
// memory_index_pipeline_options), built by pipeline::build::build_query_snapshot; its error is
// returned unchanged. With the spaCy provider, a helper that cannot run is remembered for later
// runs in the working directory's cache folder (spacy_probe).
Result<index::model::MemoryIndex> build_memory_index(const workspace::graph::Graph& graph,
                                                     pipeline::config::PipelineOptions options);

}  // namespace kelvarin::engine::analysis
