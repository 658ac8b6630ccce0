// The query cache of the command line: the built query index of a Markdown corpus kept on disk per
// index configuration in ".kelvarin-cache" (relative to the working directory) and reused while the
// corpus is unchanged.
//
//   auto index = query_cache::cached_query_index(args, config, make_graph, "unable to persist
//   ...");
//   // a hit maps the cached image; a miss builds from make_graph() and saves
//
// Each configuration owns three artefacts that form one unit:
//   "<key>.core.bin"  the query image (index/model/query_image.hpp): the tables queries read, the
//                     records with each page's text once, and the relation store's query view;
//   "<key>.index/"    the store location whose "lexical" folder holds the full-text index;
//   "<key>.pages"     the stamp (stat data) and content hash of each page the corpus fingerprint
//                     last read, so that the next one reads only the pages that changed;
//   "<key>.json"      the cache record, written last: the settings, the corpus fingerprint, the
//                     image's size and checksum, the full-text commit's fingerprint, the warnings
//                     the build printed, and a checksum of the record itself.
// A hit checks every byte of the image and of the full-text index against their checksums and
// that the three belong together. Whatever the folder holds (a cache of an older version, a
// record of another configuration, files cut short or changed, planted links) is a miss or a
// rebuild, never a crash or a wrong answer: an older or foreign record, or an image of another
// version, is a quiet miss; damage (a record, image or full-text file failing its checksum) prints
// "warning: binary core cache load failed (falling back): {error}" once, the error naming the
// file, and the index is built again.
//
// The corpus enters the key as its canonical path, so that "../x", "./../x" and "/abs/x" share
// one cache. The folder keeps at most kMaxCacheEntries configurations: a save that makes one more
// removes the entries saved longest ago, so that a working folder used with many corpora or
// settings does not grow without end.
//
// The folder holds copies of the pages' text: it is made 0700 and its files 0600, and it is used
// only when it is a directory of the user running the program (never through a link).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "facts/semantic_relations/store.hpp"
#include "pipeline/config.hpp"
#include "text/lang.hpp"
#include "workspace/adapters/markdown.hpp"
#include "workspace/adapters/recorded_pages.hpp"

namespace kelvarin::index::model {
class MemoryIndex;
}  // namespace kelvarin::index::model
namespace kelvarin::cli {
struct Args;
}  // namespace kelvarin::cli
namespace kelvarin::workspace::config {
struct Config;
}  // namespace kelvarin::workspace::config
namespace kelvarin::workspace::graph {
struct Graph;
}  // namespace kelvarin::workspace::graph

namespace kelvarin::engine::query_cache {

inline constexpr const char* kCacheDir = ".kelvarin-cache";
inline constexpr const char* kCacheVersion = "v2-query-cache";
// The configurations (a record with its image and full-text folder) one cache folder keeps.
inline constexpr std::size_t kMaxCacheEntries = 4;

// The index configuration of a command: what selects a cache.
struct QueryCacheSettings {
  // The corpus path: canonical (links, "." and ".." resolved) when the commands make the settings
  // (query_cache_settings), so that every spelling of one folder selects one cache.
  std::string path;
  pipeline::config::Tier1NerProvider ner_provider = pipeline::config::Tier1NerProvider::Heuristic;
  pipeline::config::Tier1TermRankerKind term_ranker = pipeline::config::Tier1TermRankerKind::Yake;
  std::string spacy_model;
  text::lang::Lang lang = text::lang::Lang::Auto;
  pipeline::config::ChunkStrategy chunk_strategy = pipeline::config::ChunkStrategy::Heading;
  uint64_t chunk_lines = 0;
  uint64_t chunk_overlap = 0;
  uint64_t chunk_target_tokens = 0;
  uint64_t chunk_max_tokens = 0;
  // The project's ignored path fragments, normalised (workspace::config::normalize_list): pages
  // they drop are not in the index, so a change must select another cache.
  std::vector<std::string> ignore_paths;
};

// The cache record: written compactly with its keys in this order and a last key "checksum"
// holding the CRC-32 (8 lower-case hexadecimal digits) of the text before ",\"checksum\"". Read
// back strictly (the checksum must match, every key is required, a repeated key refused, unknown
// keys skipped).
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
  uint64_t core_size = 0;             // of the query image
  std::string core_checksum;          // the image's header checksum, 8 hexadecimal digits
  std::string lexical_fingerprint;    // the full-text commit's; empty (a miss) without one
  std::vector<std::string> warnings;  // the lines the build wrote to standard error

  std::string to_json() const;
  static Result<CachedQueryIndex> from_json(std::string_view text);
};

// A query index and what a memory service over it needs beside it.
struct QueryIndex {
  std::shared_ptr<const index::model::MemoryIndex> index;
  // The query view of the relation store of the index's records.
  facts::semantic_relations::SemanticRelationStore::QueryView relations;
  // What the build wrote to standard error (lines with their line feed); a hit writes them again.
  std::vector<std::string> warnings;
};

// The words a setting is hashed and stored as: its variant name in lower case.
std::string_view setting_word(pipeline::config::Tier1NerProvider provider);
std::string_view setting_word(pipeline::config::Tier1TermRankerKind ranker);
std::string_view setting_word(text::lang::Lang lang);
std::string_view setting_word(pipeline::config::ChunkStrategy strategy);

// 16 lower-case hexadecimal digits: SipHash-1-3 of the settings.
std::string query_cache_key(const QueryCacheSettings& settings);
std::filesystem::path query_cache_file(const QueryCacheSettings& settings);
std::filesystem::path query_cache_core_file(const QueryCacheSettings& settings);
// The store location of the cached index ("<key>.index") and its full-text folder inside it.
std::filesystem::path query_cache_index_dir(const QueryCacheSettings& settings);
std::filesystem::path query_cache_lexical_dir(const QueryCacheSettings& settings);

// 16 lower-case hexadecimal digits over the path text and, for each Markdown file the corpus walk
// reads (same root, order, limits and skips as
// workspace::adapters::markdown::build_markdown_corpus), its relative name, size, modification
// seconds and content hash, sorted by name.
std::string compute_corpus_fingerprint(const std::string& path, uint64_t max_bytes,
                                       uint64_t max_files, uint64_t max_depth,
                                       uint64_t max_total_bytes);

// ---- the pages a fingerprint read ---------------------------------------------------------------

// The pages a fingerprint read, recorded for the next one (workspace/adapters/recorded_pages.hpp):
// kept in "<key>.pages".
using workspace::adapters::markdown::FileStamp;
using workspace::adapters::recorded_pages::CorpusPages;
using workspace::adapters::recorded_pages::page_is_trusted;
using workspace::adapters::recorded_pages::PageRecord;

struct CorpusFingerprint {
  std::string fingerprint;     // as compute_corpus_fingerprint gives it
  CorpusPages pages;           // what to record for the next fingerprint
  uint64_t pages_read = 0;     // pages whose bytes were read and hashed
  bool pages_changed = false;  // `pages` tell more than the recorded ones: worth writing
};

// The fingerprint of the walk of `walk_path` with `named_path` as the path's text, reading only the
// pages `recorded` (when it is of `named_path`) does not vouch for (page_is_trusted).
CorpusFingerprint fingerprint_corpus(const std::string& walk_path, const std::string& named_path,
                                     uint64_t max_bytes, uint64_t max_files, uint64_t max_depth,
                                     uint64_t max_total_bytes, const CorpusPages* recorded);

std::filesystem::path query_cache_pages_file(const QueryCacheSettings& settings);

// The cached index of this configuration and fingerprint, or none on a miss (see the top of this
// file for what is a quiet miss and what is damage). After damage the cache's full-text folder is
// removed, so that the rebuild makes it afresh.
std::optional<QueryIndex> load_cached_query_index(const QueryCacheSettings& settings,
                                                  const std::string& fingerprint);

// Writes the query image, then the record (each through the output-path guard and the crash-safe
// writer); the full-text folder is the build's. The first failure ends the save and is returned.
// A save that leaves more than kMaxCacheEntries configurations in the folder then removes the
// oldest of the others (remove_old_cache_entries).
Status save_cached_query_index(const QueryCacheSettings& settings, const std::string& fingerprint,
                               const QueryIndex& index);

// Removes whole entries of the cache folder, the oldest first, until at most `max_entries` are
// left, never the entry of `kept_key`. An entry is the artefacts of one key ("<key>.json",
// "<key>.core.bin", "<key>.index", "<key>.pages"); its age is its record's modification time (an
// entry without a record, left by a build that was never saved, has the time of its newest
// artefact), ties going by key. The record goes first, so that an entry cut short is a miss and is
// removed later. Other files of the folder are left alone; a folder that is not this user's is not
// touched. Best effort: what cannot be removed stays.
void remove_old_cache_entries(std::string_view kept_key, std::size_t max_entries);

// ---- the commands' use of the cache ------------------------------------------------------------

// The corpus path the cache knows a corpus by: its canonical form, or the path as given when it
// has none (it does not exist).
std::string canonical_corpus_path(const std::string& path);

// The settings of the command line's options: the index settings with the corpus's canonical
// path, and the configuration's ignored paths (normalised), since the pages they drop are not in
// the index.
QueryCacheSettings query_cache_settings(const cli::Args& args,
                                        const workspace::config::Config& config);

// The fingerprint of the corpus the options name, under their walk limits: the walk of the path as
// given, with the canonical path in place of its text. Reads every page.
std::string corpus_fingerprint(const cli::Args& args);
// The same reading only the pages the settings' "<key>.pages" does not vouch for, then recording
// them there when that tells more (best effort: the cache folder must be this user's already).
std::string corpus_fingerprint(const cli::Args& args, const QueryCacheSettings& settings);

// Makes the project's graph, writing the walk's warnings; called only when an index is built.
using GraphMaker = std::function<Result<workspace::graph::Graph>()>;

// The query index of the options' corpus: the cached one when the settings and fingerprint match,
// with the warnings its build wrote written again in place of the graph's; otherwise built from
// the graph that `make_graph` makes (its failure, or the build's, is returned) and saved, a
// failed save written to standard error as "warning: {save_warning}: {error}" before going on
// with the built index. An index whose full-text index failed (the build warns of it) is not
// saved, so that no later command answers without that channel. When the cache folder cannot be
// made at all, the index is built in memory and that warning is the only one.
Result<QueryIndex> cached_query_index(const cli::Args& args,
                                      const workspace::config::Config& config,
                                      const GraphMaker& make_graph, std::string_view save_warning);
// The same for a command that has made the graph already (its warnings written).
Result<QueryIndex> cached_query_index(const cli::Args& args,
                                      const workspace::config::Config& config,
                                      const workspace::graph::Graph& graph,
                                      std::string_view save_warning);

// The same built afresh from `graph`, never read from the cache, then saved as above.
Result<QueryIndex> rebuilt_query_index(const cli::Args& args,
                                       const workspace::config::Config& config,
                                       const workspace::graph::Graph& graph,
                                       std::string_view save_warning);

}  // namespace kelvarin::engine::query_cache
