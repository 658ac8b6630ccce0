// Settings of document analysis, chunking, index layout and the optional retrieval passes: the
// one options record a store is opened with and keeps a copy of for its whole life.
//
//   PipelineOptions options;                       // the defaults: single in-memory index
//   options.index_mode = IndexMode::adaptive(SegmentRoutingStrategy::CoverageLocal, 5, 8);
//   options.spacy_model_for_text(text);            // "ko_core_news_sm" for Korean text
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "facts/semantic_relations.hpp"
#include "segments/routing.hpp"
#include "text/lang.hpp"
#include "tier1/kinds.hpp"

namespace kelvarin::index::model {
class MemoryIndex;
}  // namespace kelvarin::index::model
namespace kelvarin::segments::segmented {
struct SegmentedMemoryIndex;
}  // namespace kelvarin::segments::segmented
namespace kelvarin::tier1 {
class SpacyProbeMemory;
}  // namespace kelvarin::tier1

namespace kelvarin::pipeline::config {

// How a document is cut into section chunks. Stored in one byte, in this order.
enum class ChunkStrategy : std::uint8_t { Heading, Line, Hybrid };

// The ranker choices belong to the rankers; the options name them here too.
using tier1::tier1_ner_provider_name;
using tier1::Tier1NerProvider;
using tier1::Tier1TermRankerKind;

// Where a store keeps its files.
struct IndexLocation {
  enum class Kind : std::uint8_t {
    InMemory,         // no files; nothing is loaded or persisted
    UnderCorpusRoot,  // the `.kelvarin` directory of the corpus root given when the store opens
    Explicit,         // exactly `path`
  };
  Kind kind = Kind::InMemory;
  std::filesystem::path path;  // read only for Explicit

  static IndexLocation in_memory() { return {}; }
  static IndexLocation under_corpus_root() { return {Kind::UnderCorpusRoot, {}}; }
  static IndexLocation explicit_dir(std::filesystem::path dir) {
    return {Kind::Explicit, std::move(dir)};
  }

  bool operator==(const IndexLocation&) const = default;
};

// The layout of the query snapshot and, for the segmented layouts, how a query is routed.
struct IndexMode {
  enum class Kind : std::uint8_t {
    Single,     // one index over all records
    Segmented,  // one segment per group id; a query goes to `segment_top_n` segments
    Adaptive,   // as Segmented, widening up to max(adaptive_segment_max_n, segment_top_n)
  };
  Kind kind = Kind::Single;
  // Read only by the segmented kinds.
  segments::routing::SegmentRoutingStrategy segment_routing =
      segments::routing::SegmentRoutingStrategy::Sparse;
  uint64_t segment_top_n = 0;           // the largest value means every segment
  uint64_t adaptive_segment_max_n = 0;  // read only by Adaptive

  static IndexMode single() { return {}; }
  static IndexMode segmented(segments::routing::SegmentRoutingStrategy routing, uint64_t top_n) {
    return {Kind::Segmented, routing, top_n, 0};
  }
  static IndexMode adaptive(segments::routing::SegmentRoutingStrategy routing, uint64_t top_n,
                            uint64_t max_n) {
    return {Kind::Adaptive, routing, top_n, max_n};
  }

  bool operator==(const IndexMode&) const = default;
};

inline constexpr std::string_view kDefaultSpacyModel = "en_core_web_sm";

// A plain value: copies are whole and independent. A default-constructed record holds the
// defaults.
struct PipelineOptions {
  Tier1NerProvider tier1_ner_provider = Tier1NerProvider::Heuristic;
  Tier1TermRankerKind tier1_term_ranker = Tier1TermRankerKind::Yake;
  std::string spacy_model{kDefaultSpacyModel};
  text::lang::Lang lang = text::lang::Lang::Auto;  // Auto: detect the language of each text
  ChunkStrategy chunk_strategy = ChunkStrategy::Heading;
  uint64_t chunk_lines = 40;           // lines per window (Line, Hybrid)
  uint64_t chunk_overlap = 10;         // lines shared by consecutive windows (Line, Hybrid)
  uint64_t chunk_target_tokens = 450;  // Hybrid
  uint64_t chunk_max_tokens = 800;     // Hybrid
  IndexLocation index_location;
  IndexMode index_mode;
  facts::semantic_relations::SemanticRelationSettings semantic_relations;
  bool text_rerank_ngram = false;    // the index's sequence rerank adds the bigram overlap
  bool text_rerank_lcs = false;      // ... and the longest-common-subsequence ratio
  bool conservative_claims = false;  // conservative claim extraction; indexes claim tokens
  bool fuse_global = false;          // segmented: fuse a corpus-wide arm by reciprocal rank
  bool conversational_rerank = true;
  bool structured_fact_retrieval = true;
  bool key_phrase_extraction = true;
  // The relation extractor script that key-phrase enrichment runs; none: the default script.
  std::optional<std::string> relation_extractor_script;
  // Where a failed start of the spaCy helper is remembered between processes; none by default.
  // Shared, not copied: it is a place, not a setting, and never changes what is built.
  std::shared_ptr<const tier1::SpacyProbeMemory> spacy_probe_memory;

  // The defaults (the same as a default-constructed record).
  static PipelineOptions defaults() { return {}; }

  // The spaCy model for one document text: any configured name other than the default is used
  // as is; the default name follows the text's language (set, or detected when Auto).
  std::string spacy_model_for_text(std::string_view text) const;

  bool operator==(const PipelineOptions&) const = default;
};

// The immutable query snapshot of a store. The store, read views and checkpoints share one
// instance (hold it through std::shared_ptr<const MemoryIndexSnapshot>) while the store moves on
// to a newer one.
struct MemoryIndexSnapshot {
  // One memory index over all records.
  struct Single {
    std::shared_ptr<const index::model::MemoryIndex> index;
  };
  // Segments by group id (or as a persisted manifest assigned them); the index's generation is
  // the store revision it was built at.
  struct Segmented {
    std::shared_ptr<const segments::segmented::SegmentedMemoryIndex> index;
  };

  std::variant<Single, Segmented> layout;
};

}  // namespace kelvarin::pipeline::config
