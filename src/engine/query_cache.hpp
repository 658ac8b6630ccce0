// The query cache of the command line: the built query index of a Markdown corpus kept on disk per
// index configuration in ".kelvarin-cache" (relative to the working directory) and reused while the
// corpus is unchanged.
//
//   const auto fingerprint = query_cache::compute_corpus_fingerprint(path, max_bytes, ...);
//   auto index = query_cache::load_cached_query_index(settings, fingerprint);   // none: a miss
//   if (!index) { index = build...(query_cache_lexical_dir(settings));
//   save_cached_query_index(...); }
//
// Each configuration owns "<key>.json" (the settings, the fingerprint and every record with its
// content, compact), "<key>.core.bin" (the index's binary core) and "<key>.index/" (the store
// location whose "lexical" folder holds the full-text index). The cache directory may come with a
// cloned repository: whatever it holds is a miss or a rebuild, never a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "index/model/records.hpp"
#include "lang.hpp"
#include "pipeline/config.hpp"

namespace kelvarin::index::model {
struct MemoryIndex;
}  // namespace kelvarin::index::model
namespace kelvarin::cli {
struct Args;
}  // namespace kelvarin::cli
namespace kelvarin::config {
struct Config;
}  // namespace kelvarin::config
namespace kelvarin::graph {
struct Graph;
}  // namespace kelvarin::graph

namespace kelvarin::engine::query_cache {

inline constexpr const char* kCacheDir = ".kelvarin-cache";
inline constexpr const char* kCacheVersion = "v1-query-cache";

// The index configuration of a command: what selects a cache.
struct QueryCacheSettings {
  std::string path;  // the corpus path as given on the command line
  pipeline::config::Tier1NerProvider ner_provider = pipeline::config::Tier1NerProvider::Heuristic;
  pipeline::config::Tier1TermRankerKind term_ranker = pipeline::config::Tier1TermRankerKind::Yake;
  std::string spacy_model;
  lang::Lang lang = lang::Lang::Auto;
  pipeline::config::ChunkStrategy chunk_strategy = pipeline::config::ChunkStrategy::Heading;
  uint64_t chunk_lines = 0;
  uint64_t chunk_overlap = 0;
  uint64_t chunk_target_tokens = 0;
  uint64_t chunk_max_tokens = 0;
  // The project's ignored path fragments, normalised (config::normalize_list): pages they drop
  // are not in the index, so a change must select another cache.
  std::vector<std::string> ignore_paths;
};

// The cache record: written compactly with its keys in this order; read back strictly (every key
// required, a repeated key refused, unknown keys skipped).
struct CachedQueryIndex {
  std::string version;
  std::string path;
  std::string ner_provider;
  std::string term_ranker;
  std::string spacy_model;
  std::string chunk_strategy;
  uint64_t chunk_lines = 0;
  uint64_t chunk_overlap = 0;
  uint64_t chunk_target_tokens = 0;
  uint64_t chunk_max_tokens = 0;
  std::string corpus_fingerprint;
  std::vector<index::model::DocRecord> records;

  std::string to_json() const;
  static Result<CachedQueryIndex> from_json(std::string_view text);
};

// The words a setting is hashed and stored as: its variant name in lower case.
std::string_view setting_word(pipeline::config::Tier1NerProvider provider);
std::string_view setting_word(pipeline::config::Tier1TermRankerKind ranker);
std::string_view setting_word(lang::Lang lang);
std::string_view setting_word(pipeline::config::ChunkStrategy strategy);

// 16 lower-case hexadecimal digits: SipHash-1-3 of the settings.
std::string query_cache_key(const QueryCacheSettings& settings);
std::filesystem::path query_cache_file(const QueryCacheSettings& settings);
std::filesystem::path query_cache_core_file(const QueryCacheSettings& settings);
// The store location of the cached index ("<key>.index") and its full-text folder inside it.
std::filesystem::path query_cache_index_dir(const QueryCacheSettings& settings);
std::filesystem::path query_cache_lexical_dir(const QueryCacheSettings& settings);

// 16 lower-case hexadecimal digits over the path text and, for each Markdown file the corpus walk
// reads (same root, order, limits and skips as adapters::markdown::build_markdown_corpus), its
// relative name, size, modification seconds and content hash, sorted by name.
std::string compute_corpus_fingerprint(const std::string& path, uint64_t max_bytes,
                                       uint64_t max_files, uint64_t max_depth,
                                       uint64_t max_total_bytes);

// The cached index of this configuration and fingerprint, or none on a miss. A record that
// matches but whose core cannot be loaded prints "warning: binary core cache load failed (falling
// back): {}", is answered from the stored records and the core is saved again (quietly: the
// warning has told the user).
std::optional<index::model::MemoryIndex> load_cached_query_index(const QueryCacheSettings& settings,
                                                                 const std::string& fingerprint);

// Writes the record, then the core (through the output-path guard and the crash-safe writer). The
// first failure ends the save and is returned; the full-text folder is never touched here.
Status save_cached_query_index(const QueryCacheSettings& settings, const std::string& fingerprint,
                               const index::model::MemoryIndex& index);

// ---- the commands' use of the cache
// --------------------------------------------------------------

// The settings of the command line's options: the index settings, and the configuration's ignored
// paths (normalised), since the pages they drop are not in the index.
QueryCacheSettings query_cache_settings(const cli::Args& args, const config::Config& config);

// The fingerprint of the corpus the options name, under their walk limits.
std::string corpus_fingerprint(const cli::Args& args);

// The query index of the graph's pages under the options: the cached one when the settings and
// fingerprint match; otherwise built (a failure is returned) and saved, a failed save written to
// standard error as "warning: {save_warning}: {error}" before going on with the built index.
Result<index::model::MemoryIndex> cached_query_index(const cli::Args& args,
                                                     const config::Config& config,
                                                     const graph::Graph& graph,
                                                     std::string_view save_warning);

// The same built afresh, never read from the cache, then saved as above.
Result<index::model::MemoryIndex> rebuilt_query_index(const cli::Args& args,
                                                      const config::Config& config,
                                                      const graph::Graph& graph,
                                                      std::string_view save_warning);

}  // namespace kelvarin::engine::query_cache
