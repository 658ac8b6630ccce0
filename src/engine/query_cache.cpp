#include "engine/query_cache.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "adapters/markdown.hpp"
#include "cli/args.hpp"
#include "common/atomic_write.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "config.hpp"
#include "engine/analysis.hpp"
#include "engine/export.hpp"
#include "engine/support.hpp"
#include "index/model/memory_index.hpp"

namespace kelvarin::engine::query_cache {

namespace fs = std::filesystem;
namespace json = common::json;
using pipeline::config::ChunkStrategy;
using pipeline::config::Tier1NerProvider;
using pipeline::config::Tier1TermRankerKind;

// Read through argument-dependent lookup by the strict reader.
template <json::MaybeConst<CachedQueryIndex> Self, typename Field>
void fields(Self& c, Field&& field) {
  field("version", c.version);
  field("path", c.path);
  field("ner_provider", c.ner_provider);
  field("term_ranker", c.term_ranker);
  field("spacy_model", c.spacy_model);
  field("chunk_strategy", c.chunk_strategy);
  field("chunk_lines", c.chunk_lines);
  field("chunk_overlap", c.chunk_overlap);
  field("chunk_target_tokens", c.chunk_target_tokens);
  field("chunk_max_tokens", c.chunk_max_tokens);
  field("corpus_fingerprint", c.corpus_fingerprint);
  field("records", c.records);
}

Status read_json(const json::Value& v, CachedQueryIndex& out) {
  return json::read_fields(v, "CachedQueryIndex", out);
}

namespace {

// A cache record holds every record with its content: a generous bound that still keeps a planted
// file from exhausting memory.
constexpr size_t kMaxRecordFileBytes = size_t{4} << 30;

// The index's build switches as the command line sets them (the pipeline defaults), so that a
// loaded index ranks like the one that was saved.
struct LoadSwitches {
  bool index_claim_tokens;
  bool text_rerank_ngram;
  bool text_rerank_lcs;
};
LoadSwitches load_switches() {
  const auto options = pipeline::config::PipelineOptions::defaults();
  return {options.conservative_claims, options.text_rerank_ngram, options.text_rerank_lcs};
}

std::optional<std::string> read_record_file(const fs::path& path) {
  auto opened = common::files::open_regular_file(path.string());
  if (!opened.ok()) return std::nullopt;
  auto text = common::files::read_all(opened.value().get(), kMaxRecordFileBytes);
  if (!text.ok() || !common::unicode::is_valid_utf8(text.value())) return std::nullopt;
  return std::move(text).value();
}

bool record_matches(const CachedQueryIndex& record, const QueryCacheSettings& settings,
                    const std::string& fingerprint) {
  return record.version == kCacheVersion && record.path == settings.path &&
         record.ner_provider == setting_word(settings.ner_provider) &&
         record.term_ranker == setting_word(settings.term_ranker) &&
         record.spacy_model == settings.spacy_model &&
         record.chunk_strategy == setting_word(settings.chunk_strategy) &&
         record.chunk_lines == settings.chunk_lines &&
         record.chunk_overlap == settings.chunk_overlap &&
         record.chunk_target_tokens == settings.chunk_target_tokens &&
         record.chunk_max_tokens == settings.chunk_max_tokens &&
         record.corpus_fingerprint == fingerprint;
}

Status save_core(const fs::path& core_file, const index::model::MemoryIndex& index) {
  const std::string path = core_file.string();
  KELVARIN_TRY_STATUS(common::atomic_write::ensure_safe_output_path(path));
  if (core_file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(core_file.parent_path(), ec);
    if (ec) return Error::from_errno(ec.value());
  }
  auto bytes = index.to_bytes();
  if (!bytes.ok()) return bytes.error();
  const auto& data = bytes.value();
  return common::atomic_write::write_bytes_file_atomic_with_permissions(
      path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), false);
}

}  // namespace

std::string CachedQueryIndex::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("version", version);
  w.field("path", path);
  w.field("ner_provider", ner_provider);
  w.field("term_ranker", term_ranker);
  w.field("spacy_model", spacy_model);
  w.field("chunk_strategy", chunk_strategy);
  w.field("chunk_lines", chunk_lines);
  w.field("chunk_overlap", chunk_overlap);
  w.field("chunk_target_tokens", chunk_target_tokens);
  w.field("chunk_max_tokens", chunk_max_tokens);
  w.field("corpus_fingerprint", corpus_fingerprint);
  w.key("records");
  index::model::write_json_with_content(w, records);
  w.end_object();
  return out;
}

Result<CachedQueryIndex> CachedQueryIndex::from_json(std::string_view text) {
  return json::from_text<CachedQueryIndex>(text);
}

std::string_view setting_word(Tier1NerProvider provider) {
  return provider == Tier1NerProvider::Spacy ? "spacy" : "heuristic";
}

std::string_view setting_word(Tier1TermRankerKind ranker) {
  switch (ranker) {
    case Tier1TermRankerKind::Yake:
      return "yake";
    case Tier1TermRankerKind::Rake:
      return "rake";
    case Tier1TermRankerKind::Cvalue:
      return "cvalue";
    case Tier1TermRankerKind::Textrank:
      return "textrank";
  }
  return "yake";
}

std::string_view setting_word(lang::Lang lang) {
  return lang::value_name(lang);
}

std::string_view setting_word(ChunkStrategy strategy) {
  switch (strategy) {
    case ChunkStrategy::Heading:
      return "heading";
    case ChunkStrategy::Line:
      return "line";
    case ChunkStrategy::Hybrid:
      return "hybrid";
  }
  return "heading";
}

std::string query_cache_key(const QueryCacheSettings& settings) {
  common::hash::SipHasher13 h;
  h.write_str(settings.path);
  h.write_str(setting_word(settings.ner_provider));
  h.write_str(setting_word(settings.term_ranker));
  h.write_str(settings.spacy_model);
  h.write_str(setting_word(settings.lang));
  h.write_str(setting_word(settings.chunk_strategy));
  h.write_u64(settings.chunk_lines);
  h.write_u64(settings.chunk_overlap);
  h.write_u64(settings.chunk_target_tokens);
  h.write_u64(settings.chunk_max_tokens);
  if (!settings.ignore_paths.empty()) {
    h.write_u64(settings.ignore_paths.size());
    for (const std::string& entry : settings.ignore_paths)
      h.write_str(entry);
  }
  return common::hash::hex_u64(h.finish());
}

fs::path query_cache_file(const QueryCacheSettings& settings) {
  return fs::path(kCacheDir) / (query_cache_key(settings) + ".json");
}

fs::path query_cache_core_file(const QueryCacheSettings& settings) {
  return fs::path(kCacheDir) / (query_cache_key(settings) + ".core.bin");
}

fs::path query_cache_index_dir(const QueryCacheSettings& settings) {
  return fs::path(kCacheDir) / (query_cache_key(settings) + ".index");
}

fs::path query_cache_lexical_dir(const QueryCacheSettings& settings) {
  return query_cache_index_dir(settings) / "lexical";
}

std::string compute_corpus_fingerprint(const std::string& path, uint64_t max_bytes,
                                       uint64_t max_files, uint64_t max_depth,
                                       uint64_t max_total_bytes) {
  struct Entry {
    std::string rel_path;
    uint64_t size;
    uint64_t mtime_seconds;
    uint64_t content_hash;
  };
  std::vector<Entry> entries;
  adapters::markdown::walk_markdown_files(
      path, max_bytes, max_files, max_depth, max_total_bytes,
      [&entries](const adapters::markdown::WalkedFile& file) {
        common::hash::SipHasher13 content;
        content.write_u64(file.content.size());
        content.write(file.content);
        entries.push_back(
            {std::string(file.rel_path), file.size, file.mtime_seconds, content.finish()});
      });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.rel_path < b.rel_path; });
  common::hash::SipHasher13 h;
  h.write_str(path);
  for (const Entry& entry : entries) {
    h.write_str(entry.rel_path);
    h.write_u64(entry.size);
    h.write_u64(entry.mtime_seconds);
    h.write_u64(entry.content_hash);
  }
  return common::hash::hex_u64(h.finish());
}

std::optional<index::model::MemoryIndex> load_cached_query_index(const QueryCacheSettings& settings,
                                                                 const std::string& fingerprint) {
  const std::optional<std::string> text = read_record_file(query_cache_file(settings));
  if (!text) return std::nullopt;
  auto parsed = CachedQueryIndex::from_json(*text);
  if (!parsed.ok()) return std::nullopt;
  CachedQueryIndex record = std::move(parsed).value();
  if (!record_matches(record, settings, fingerprint)) return std::nullopt;

  const LoadSwitches switches = load_switches();
  const std::string lexical_dir = query_cache_lexical_dir(settings).string();
  const fs::path core_file = query_cache_core_file(settings);
  auto loaded = index::model::MemoryIndex::load_with_binary_core(
      record.records, core_file.string(), lexical_dir, switches.index_claim_tokens,
      switches.text_rerank_ngram, switches.text_rerank_lcs);
  if (loaded.ok()) return std::move(loaded).value();

  std::fprintf(stderr, "warning: binary core cache load failed (falling back): %s\n",
               loaded.error().message().c_str());
  auto rebuilt = index::model::MemoryIndex::from_records_internal(
      std::move(record.records), lexical_dir, std::nullopt, switches.text_rerank_ngram,
      switches.text_rerank_lcs, switches.index_claim_tokens);
  // Saved again so that the next run loads it without the warning; a failure here stays quiet.
  (void)save_core(core_file, rebuilt);
  return rebuilt;
}

Status save_cached_query_index(const QueryCacheSettings& settings, const std::string& fingerprint,
                               const index::model::MemoryIndex& index) {
  const fs::path record_file = query_cache_file(settings);
  std::error_code ec;
  fs::create_directories(record_file.parent_path(), ec);
  if (ec) return Error::from_errno(ec.value());

  CachedQueryIndex record;
  record.version = kCacheVersion;
  record.path = settings.path;
  record.ner_provider = setting_word(settings.ner_provider);
  record.term_ranker = setting_word(settings.term_ranker);
  record.spacy_model = settings.spacy_model;
  record.chunk_strategy = setting_word(settings.chunk_strategy);
  record.chunk_lines = settings.chunk_lines;
  record.chunk_overlap = settings.chunk_overlap;
  record.chunk_target_tokens = settings.chunk_target_tokens;
  record.chunk_max_tokens = settings.chunk_max_tokens;
  record.corpus_fingerprint = fingerprint;
  record.records.reserve(index.docs.size());
  for (const auto& [doc_id, doc] : index.docs.map())
    record.records.push_back(doc);
  KELVARIN_TRY_STATUS(export_::safe_write_text_file(record_file.string(), record.to_json()));
  return save_core(query_cache_core_file(settings), index);
}

// ---- the commands' use of the cache
// --------------------------------------------------------------

QueryCacheSettings query_cache_settings(const cli::Args& args, const config::Config& config) {
  QueryCacheSettings settings;
  settings.path = args.path;
  settings.ner_provider = args.tier1_ner_provider;
  settings.term_ranker = args.tier1_term_ranker;
  settings.spacy_model = args.spacy_model;
  settings.lang = args.lang;
  settings.chunk_strategy = args.chunk_strategy;
  settings.chunk_lines = args.chunk_lines;
  settings.chunk_overlap = args.chunk_overlap;
  settings.chunk_target_tokens = args.chunk_target_tokens;
  settings.chunk_max_tokens = args.chunk_max_tokens;
  settings.ignore_paths = config::normalize_list(config.ignore_paths);
  return settings;
}

std::string corpus_fingerprint(const cli::Args& args) {
  return compute_corpus_fingerprint(args.path, args.max_bytes, args.max_files, args.max_depth,
                                    args.max_total_bytes);
}

namespace {

// Builds the index into the cache's folder for the settings (its full-text index lands in
// query_cache_lexical_dir) and saves it.
Result<index::model::MemoryIndex> build_and_save(const cli::Args& args,
                                                 const QueryCacheSettings& settings,
                                                 const std::string& fingerprint,
                                                 const graph::Graph& graph,
                                                 std::string_view save_warning) {
  KELVARIN_ASSIGN_OR_RETURN(
      index::model::MemoryIndex index,
      analysis::build_memory_index(
          graph, args.tier1_ner_provider, args.spacy_model, args.tier1_term_ranker,
          args.chunk_strategy, args.chunk_lines, args.chunk_overlap, args.chunk_target_tokens,
          args.chunk_max_tokens, args.lang, query_cache_index_dir(settings).string()));
  const Status saved = save_cached_query_index(settings, fingerprint, index);
  if (!saved.ok()) {
    support::warn(fmt::format("warning: {}: {}\n", save_warning, saved.error().message()));
  }
  return index;
}

}  // namespace

Result<index::model::MemoryIndex> cached_query_index(const cli::Args& args,
                                                     const config::Config& config,
                                                     const graph::Graph& graph,
                                                     std::string_view save_warning) {
  const QueryCacheSettings settings = query_cache_settings(args, config);
  const std::string fingerprint = corpus_fingerprint(args);
  if (auto cached = load_cached_query_index(settings, fingerprint)) return std::move(*cached);
  return build_and_save(args, settings, fingerprint, graph, save_warning);
}

Result<index::model::MemoryIndex> rebuilt_query_index(const cli::Args& args,
                                                      const config::Config& config,
                                                      const graph::Graph& graph,
                                                      std::string_view save_warning) {
  return build_and_save(args, query_cache_settings(args, config), corpus_fingerprint(args), graph,
                        save_warning);
}

}  // namespace kelvarin::engine::query_cache
