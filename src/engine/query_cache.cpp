#include "engine/query_cache.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cli/args.hpp"
#include "common/atomic_write.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "engine/analysis.hpp"
#include "engine/support.hpp"
#include "index/core_file.hpp"
#include "index/model/lexical.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/query_image.hpp"
#include "pipeline/store/index_store.hpp"
#include "workspace/adapters/markdown.hpp"
#include "workspace/config.hpp"
#include "workspace/graph/graph.hpp"

namespace kelvarin::engine::query_cache {

namespace fs = std::filesystem;
namespace json = common::json;
using facts::semantic_relations::SemanticRelationStore;
using index::model::MemoryIndex;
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
  field("core_size", c.core_size);
  field("core_checksum", c.core_checksum);
  field("lexical_fingerprint", c.lexical_fingerprint);
  field("warnings", c.warnings);
}

Status read_json(const json::Value& v, CachedQueryIndex& out) {
  return json::read_fields(v, "CachedQueryIndex", out);
}

namespace {

// The record is small; a bound keeps a planted file from exhausting memory.
constexpr size_t kMaxRecordFileBytes = size_t{64} << 20;
constexpr std::string_view kChecksumKey = ",\"checksum\":\"";
// The image section that holds the relation store's query view.
constexpr uint32_t kRelationsAttachment = index::model::kFirstAttachmentId;

std::string crc_hex(std::string_view bytes) {
  const auto crc = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  return fmt::format("{:08x}", crc);
}

// The index's build switches as the command line sets them (the pipeline defaults), so that an
// index built for the cache ranks as the service over it expects.
pipeline::config::PipelineOptions pipeline_options(const cli::Args& args,
                                                   const QueryCacheSettings& settings) {
  return analysis::memory_index_pipeline_options(args, query_cache_index_dir(settings).string());
}

std::optional<std::string> read_cache_file(const fs::path& path, size_t max_bytes) {
  auto opened = common::files::open_regular_file(path.string());
  if (!opened.ok()) return std::nullopt;
  auto bytes = common::files::read_all(opened.value().get(), max_bytes);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

std::optional<std::string> read_record_file(const fs::path& path) {
  std::optional<std::string> text = read_cache_file(path, kMaxRecordFileBytes);
  if (!text || !common::unicode::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// The record was written for these settings by this version; its fingerprint is compared apart.
// A record that names no full-text index was saved after that index had failed to build (which
// is no longer saved): its index would answer without the full-text channel.
bool record_fits(const CachedQueryIndex& record, const QueryCacheSettings& settings) {
  return record.version == kCacheVersion && !record.lexical_fingerprint.empty() &&
         record.path == settings.path &&
         record.ner_provider == setting_word(settings.ner_provider) &&
         record.term_ranker == setting_word(settings.term_ranker) &&
         record.spacy_model == settings.spacy_model &&
         record.chunk_strategy == setting_word(settings.chunk_strategy) &&
         record.chunk_lines == settings.chunk_lines &&
         record.chunk_overlap == settings.chunk_overlap &&
         record.chunk_target_tokens == settings.chunk_target_tokens &&
         record.chunk_max_tokens == settings.chunk_max_tokens;
}

// The cache folder is read only when it is a directory of this user: one of another user (a shared
// working directory) may hold a cache made to answer wrongly. A link is never followed anyway.
bool cache_folder_is_own() {
  struct stat st {};
  return ::lstat(kCacheDir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Whether `text` ends as a record with its checksum does, so that a checksum that does not match
// means damage rather than a record of another kind (an older one, one cut short).
bool has_checksum_layout(std::string_view text) {
  const size_t at = text.rfind(kChecksumKey);
  return at != std::string_view::npos && text.size() == at + kChecksumKey.size() + 8 + 2 &&
         text.ends_with("\"}");
}

void warn_damaged(std::string_view what) {
  const std::string shown = common::json::escape_for_display(what);
  std::fprintf(stderr, "warning: binary core cache load failed (falling back): %s\n",
               shown.c_str());
}

// The record of this configuration when it is readable and fits the settings. A record whose
// checksum does not match is damaged: one warning names it, and the index is built again.
std::optional<CachedQueryIndex> fitting_record(const QueryCacheSettings& settings) {
  if (!cache_folder_is_own()) return std::nullopt;
  const fs::path path = query_cache_file(settings);
  const std::optional<std::string> text = read_record_file(path);
  if (!text) return std::nullopt;
  auto parsed = CachedQueryIndex::from_json(*text);
  if (!parsed.ok() && parsed.error().code() == ErrorCode::kCorrupt && has_checksum_layout(*text)) {
    warn_damaged(fmt::format("{}: {}", path.string(), parsed.error().message()));
    return std::nullopt;
  }
  if (!parsed.ok() || !record_fits(*parsed, settings)) return std::nullopt;
  return std::move(parsed).value();
}

// ---- the relation store's query view in the image --------------------------------------------

std::string encode_relations(const SemanticRelationStore::QueryView& view) {
  std::vector<uint8_t> out;
  index::core_file::Encoder e(out);
  e.unsigned_int(view.holds_relation ? 1 : 0);
  e.unsigned_int(view.states.size());
  for (const auto& [doc_id, state] : view.states) {
    e.text(doc_id);
    e.unsigned_int(state.status ? static_cast<uint64_t>(*state.status) + 1 : 0);
    e.unsigned_int(state.superseded_by ? 1 : 0);
    if (state.superseded_by) e.text(*state.superseded_by);
    e.unsigned_int(state.relation_confidence ? 1 : 0);
    if (state.relation_confidence) e.f32(*state.relation_confidence);
    e.unsigned_int(state.relation_evidence.size());
    for (const std::string& line : state.relation_evidence)
      e.text(line);
  }
  return std::string(out.begin(), out.end());
}

Result<SemanticRelationStore::QueryView> decode_relations(std::span<const uint8_t> bytes) {
  index::core_file::Decoder d(bytes);
  const Error damaged(ErrorCode::kCorrupt, "the relation states of the query image are damaged");
  auto count = [&](size_t& out) {
    uint64_t n = 0;
    if (!d.read_u64(n) || n > d.remaining()) return false;
    out = static_cast<size_t>(n);
    return true;
  };
  SemanticRelationStore::QueryView view;
  uint64_t holds = 0;
  size_t states = 0;
  if (!d.read_u64(holds) || holds > 1 || !count(states)) return damaged;
  view.holds_relation = holds == 1;
  view.states.resize(states);
  for (auto& [doc_id, state] : view.states) {
    uint64_t status = 0;
    uint64_t superseded = 0;
    uint64_t confidence = 0;
    size_t evidence = 0;
    if (!d.read_text(doc_id) || !d.read_u64(status) ||
        status > static_cast<uint64_t>(facts::semantic_relations::SemanticStatus::Historical) + 1) {
      return damaged;
    }
    if (status > 0)
      state.status = static_cast<facts::semantic_relations::SemanticStatus>(status - 1);
    if (!d.read_u64(superseded) || superseded > 1) return damaged;
    if (superseded == 1 && !d.read_text(state.superseded_by.emplace())) return damaged;
    if (!d.read_u64(confidence) || confidence > 1) return damaged;
    if (confidence == 1 && !d.read_f32(state.relation_confidence.emplace())) return damaged;
    if (!count(evidence)) return damaged;
    state.relation_evidence.resize(evidence);
    for (std::string& line : state.relation_evidence) {
      if (!d.read_text(line)) return damaged;
    }
  }
  if (d.remaining() != 0) return damaged;
  return view;
}

// ---- building
// ------------------------------------------------------------------------------------

// The walk's warnings as the graph gave them, written and kept for the cache record.
std::vector<std::string> warnings_of(const workspace::graph::Graph& graph) {
  return support::walk_warnings(graph);
}

// Builds the index of the graph's pages for the settings, into the cache's folder when
// `cache_usable`, with its relation store's query view.
Result<QueryIndex> build(const cli::Args& args, const QueryCacheSettings& settings,
                         const workspace::graph::Graph& graph, bool cache_usable) {
  const std::optional<std::string> index_dir =
      cache_usable ? std::optional<std::string>(query_cache_index_dir(settings).string())
                   : std::nullopt;
  KELVARIN_ASSIGN_OR_RETURN(MemoryIndex built,
                            analysis::build_memory_index(
                                graph, analysis::memory_index_pipeline_options(args, index_dir)));
  QueryIndex out;
  out.index = std::make_shared<const MemoryIndex>(std::move(built));
  KELVARIN_ASSIGN_OR_RETURN(
      SemanticRelationStore relations,
      pipeline::store::relation_store_of(*out.index, pipeline_options(args, settings)));
  out.relations = relations.query_view();
  out.warnings = warnings_of(graph);
  return out;
}

// A kept full-text folder that fails its checksums is removed before a build, which would
// otherwise keep it for documents that did not change; so is one that holds files but no index
// (what a removal cut short by an older version left), which the build would refuse, leaving the
// index without its full-text channel. The folder is the cache's own.
void drop_damaged_lexical_dir(const QueryCacheSettings& settings) {
  const std::string dir = query_cache_lexical_dir(settings).string();
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  const Status kept = index::model::verify_lexical_index(dir);
  if (!kept.ok() && (kept.error().code() == ErrorCode::kCorrupt ||
                     kept.error().code() == ErrorCode::kNotAnIndex)) {
    (void)index::model::remove_lexical_directory(dir);
  }
}

// Makes the cache folder (owner only, checked before anything is made in it: a planted link or a
// folder of another user is refused) and the store location of the settings' index inside it.
Status make_cache_folders(const QueryCacheSettings& settings) {
  KELVARIN_ASSIGN_OR_RETURN(common::files::UniqueFd cache,
                            common::files::open_private_directory(kCacheDir));
  const std::string index_dir = query_cache_index_dir(settings).filename().string();
  if (::mkdirat(cache.get(), index_dir.c_str(), common::files::kPrivateDirMode) != 0 &&
      errno != EEXIST) {
    return Error::from_errno(errno);
  }
  return ok_status();
}

Result<QueryIndex> build_and_save(const cli::Args& args, const QueryCacheSettings& settings,
                                  const std::string& fingerprint,
                                  const workspace::graph::Graph& graph,
                                  std::string_view save_warning) {
  auto warn_unsaved = [&](const Error& error) {
    support::warn(fmt::format("warning: {}: {}\n", save_warning,
                              common::json::escape_for_display(error.message())));
  };
  // The full-text index is built straight into the cache's folder. When that folder cannot be
  // made (the cache path is a file or a link, the working directory is read-only), the index is
  // built in memory instead, so the one cache warning is all the user sees.
  const Status folders = make_cache_folders(settings);
  const bool cache_usable = folders.ok();
  if (cache_usable) drop_damaged_lexical_dir(settings);
  KELVARIN_ASSIGN_OR_RETURN(QueryIndex built, build(args, settings, graph, cache_usable));
  if (!cache_usable) {
    warn_unsaved(folders.error());
    return built;
  }
  // The build has warned that its full-text index failed. Kept, the index would answer without
  // that channel until the corpus changed, unlike a fresh build: the next command builds again.
  if (!built.index->lexical()) return built;
  const Status saved = save_cached_query_index(settings, fingerprint, built);
  if (!saved.ok()) warn_unsaved(saved.error());
  return built;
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
  w.field("core_size", core_size);
  w.field("core_checksum", core_checksum);
  w.field("lexical_fingerprint", lexical_fingerprint);
  w.field("warnings", warnings);
  w.end_object();
  // The checksum covers the text before it; it closes the object.
  out.pop_back();
  const std::string crc = crc_hex(out);
  out.append(kChecksumKey);
  out.append(crc);
  out.append("\"}");
  return out;
}

Result<CachedQueryIndex> CachedQueryIndex::from_json(std::string_view text) {
  const size_t at = text.rfind(kChecksumKey);
  const size_t expected_size = at + kChecksumKey.size() + 8 + 2;
  if (at == std::string_view::npos || text.size() != expected_size || !text.ends_with("\"}") ||
      text.substr(at + kChecksumKey.size(), 8) != crc_hex(text.substr(0, at))) {
    return Error(ErrorCode::kCorrupt, "the cache record's checksum does not match");
  }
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

std::string_view setting_word(text::lang::Lang lang) {
  return text::lang::value_name(lang);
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

// ---- the pages a fingerprint read ---------------------------------------------------------------

namespace {

namespace recorded_pages = workspace::adapters::recorded_pages;

// A corpus of the walk's default limits records a few megabytes.
constexpr size_t kMaxPagesFileBytes = recorded_pages::kMaxRecordBytes;

}  // namespace

CorpusFingerprint fingerprint_corpus(const std::string& walk_path, const std::string& named_path,
                                     uint64_t max_bytes, uint64_t max_files, uint64_t max_depth,
                                     uint64_t max_total_bytes, const CorpusPages* recorded) {
  recorded_pages::PageWalk walk(named_path, recorded);
  const workspace::adapters::markdown::ContentWanted wanted = [&](std::string_view rel_path,
                                                                  const FileStamp& stamp) {
    return walk.must_read(rel_path, stamp);
  };

  struct Entry {
    std::string_view rel_path;  // the recorded page's
    uint64_t size;
    uint64_t mtime_seconds;
    uint64_t content_hash;
  };
  std::vector<Entry> entries;
  workspace::adapters::markdown::walk_markdown_files(
      walk_path, max_bytes, max_files, max_depth, max_total_bytes,
      [&](const workspace::adapters::markdown::WalkedFile& file) {
        const PageRecord& page = file.read
                                     ? walk.add_read(file.rel_path, file.stamp,
                                                     recorded_pages::content_hash(file.content))
                                     : walk.add_unread(file.rel_path, file.stamp);
        entries.push_back({{}, file.size, file.mtime_seconds, page.content_hash});
      },
      wanted);
  CorpusFingerprint out;
  out.pages_read = walk.pages_read();
  out.pages_changed = walk.tells_more();
  out.pages = std::move(walk).finish();
  for (size_t i = 0; i < entries.size(); ++i)
    entries[i].rel_path = out.pages.pages[i].rel_path;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.rel_path < b.rel_path; });
  common::hash::SipHasher13 h;
  h.write_str(named_path);
  for (const Entry& entry : entries) {
    h.write_str(entry.rel_path);
    h.write_u64(entry.size);
    h.write_u64(entry.mtime_seconds);
    h.write_u64(entry.content_hash);
  }
  out.fingerprint = common::hash::hex_u64(h.finish());
  return out;
}

std::string compute_corpus_fingerprint(const std::string& path, uint64_t max_bytes,
                                       uint64_t max_files, uint64_t max_depth,
                                       uint64_t max_total_bytes) {
  return fingerprint_corpus(path, path, max_bytes, max_files, max_depth, max_total_bytes, nullptr)
      .fingerprint;
}

fs::path query_cache_pages_file(const QueryCacheSettings& settings) {
  return fs::path(kCacheDir) / (query_cache_key(settings) + ".pages");
}

namespace {

// What opening the artefacts of a current record gave: the index, or the damage found, or neither
// for an image of another version (an older cache, rebuilt quietly like an older record).
struct Opened {
  std::optional<QueryIndex> index;
  std::optional<Error> damage;
};

Opened damage(Error error) {
  return Opened{std::nullopt, std::move(error)};
}

// Opens and checks the query image and the full-text folder that `record` names; the folder is
// checked on a thread of its own meanwhile. Prints nothing and changes no file.
Opened open_artefacts(const QueryCacheSettings& settings, const CachedQueryIndex& record) {
  std::future<Result<index::model::LexicalIndex>> lexical;
  if (!record.lexical_fingerprint.empty()) {
    lexical = std::async(std::launch::async, [dir = query_cache_lexical_dir(settings).string(),
                                              fingerprint = record.lexical_fingerprint] {
      return index::model::open_lexical_index(dir, fingerprint);
    });
  }
  const std::string image_path = query_cache_core_file(settings).string();
  // The record names the image by its own checksum; the file's zlib CRC-32 is not wanted.
  auto image = index::model::QueryImage::open(image_path, {.file_crc32 = false});
  if (!image.ok() && image.error().code() == ErrorCode::kFormatVersion) return {};
  if (!image.ok()) {
    return damage(
        Error(image.error().code(), fmt::format("{}: {}", image_path, image.error().message())));
  }
  if ((*image)->size() != record.core_size ||
      fmt::format("{:08x}", (*image)->checksum()) != record.core_checksum ||
      (*image)->lexical_fingerprint() != record.lexical_fingerprint) {
    return damage(
        Error(ErrorCode::kCorrupt,
              fmt::format("{}: the query image is not the one its record names", image_path)));
  }
  Result<MemoryIndex> index = (*image)->index();
  if (!index.ok()) return damage(index.error());
  const auto relations_bytes = (*image)->attachment(kRelationsAttachment);
  if (!relations_bytes) {
    return damage(Error(ErrorCode::kCorrupt, "the query image holds no relation states"));
  }
  auto relations = decode_relations(*relations_bytes);
  if (!relations.ok()) return damage(relations.error());
  if (lexical.valid()) {
    Result<index::model::LexicalIndex> opened = lexical.get();
    if (!opened.ok()) return damage(opened.error());
    index->attach_lexical(
        std::make_shared<const index::model::LexicalIndex>(std::move(opened).value()));
  }

  QueryIndex out;
  out.index = std::make_shared<const MemoryIndex>(std::move(index).value());
  out.relations = std::move(relations).value();
  out.warnings = record.warnings;
  return Opened{std::move(out), std::nullopt};
}

// The index a current record's artefacts gave. Damage is written as one warning and the cache's
// full-text folder removed, so that the rebuild makes it afresh.
std::optional<QueryIndex> take_opened(Opened opened, const QueryCacheSettings& settings) {
  if (opened.damage) {
    warn_damaged(opened.damage->message());
    (void)index::model::remove_lexical_directory(query_cache_lexical_dir(settings).string());
  }
  return std::move(opened.index);
}

}  // namespace

std::optional<QueryIndex> load_cached_query_index(const QueryCacheSettings& settings,
                                                  const std::string& fingerprint) {
  const std::optional<CachedQueryIndex> record = fitting_record(settings);
  if (!record || record->corpus_fingerprint != fingerprint) return std::nullopt;
  return take_opened(open_artefacts(settings, *record), settings);
}

Status save_cached_query_index(const QueryCacheSettings& settings, const std::string& fingerprint,
                               const QueryIndex& query) {
  const fs::path record_file = query_cache_file(settings);
  if (auto cache = common::files::open_private_directory(kCacheDir); !cache.ok()) {
    return std::move(cache).error();
  }

  // The full-text index must be the one in the cache's folder, which a hit opens.
  std::string lexical_fingerprint;
  if (const auto& lexical = query.index->lexical()) {
    const std::optional<std::string> dir = lexical->index.directory();
    if (!dir || fs::path(*dir) != query_cache_lexical_dir(settings)) {
      return Error(ErrorCode::kInvalidArgument,
                   "the full-text index is not in the query cache's folder");
    }
    lexical_fingerprint = lexical->reader.commit_metadata();
  }
  const std::vector<index::model::ImageAttachment> attachments = {
      {kRelationsAttachment, encode_relations(query.relations)}};
  KELVARIN_ASSIGN_OR_RETURN(
      std::vector<uint8_t> image,
      index::model::encode_query_image(*query.index, lexical_fingerprint, attachments));
  const std::string core_file = query_cache_core_file(settings).string();
  KELVARIN_TRY_STATUS(common::atomic_write::ensure_safe_output_path(core_file));
  KELVARIN_TRY_STATUS(common::atomic_write::write_bytes_file_atomic_with_permissions(
      core_file, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()),
      /*owner_only=*/true));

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
  record.core_size = image.size();
  record.core_checksum = fmt::format("{:08x}", index::model::QueryImage::header_checksum(image));
  record.lexical_fingerprint = lexical_fingerprint;
  record.warnings = query.warnings;
  const std::string path = record_file.string();
  KELVARIN_TRY_STATUS(common::atomic_write::ensure_safe_output_path(path));
  KELVARIN_TRY_STATUS(common::atomic_write::write_bytes_file_atomic_with_permissions(
      path, record.to_json(), /*owner_only=*/true));
  remove_old_cache_entries(query_cache_key(settings), kMaxCacheEntries);
  return ok_status();
}

namespace {

constexpr std::string_view kArtefactSuffixes[] = {".json", ".core.bin", ".index", ".pages"};
constexpr size_t kKeyDigits = 16;

// The key of a cache artefact's name, or none for any other name.
std::optional<std::string> artefact_key(std::string_view name) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (const std::string_view suffix : kArtefactSuffixes) {
    if (name.size() == kKeyDigits + suffix.size() && name.ends_with(suffix) &&
        std::all_of(name.begin(), name.begin() + kKeyDigits, hex)) {
      return std::string(name.substr(0, kKeyDigits));
    }
  }
  return std::nullopt;
}

// Removes the artefacts of one key, its record first. Links are removed, never followed.
void remove_entry(const std::string& key) {
  const fs::path dir(kCacheDir);
  std::error_code ec;
  fs::remove(dir / (key + ".json"), ec);
  fs::remove(dir / (key + ".core.bin"), ec);
  fs::remove(dir / (key + ".pages"), ec);
  const fs::path index_dir = dir / (key + ".index");
  if (fs::is_directory(fs::symlink_status(index_dir, ec))) {
    (void)index::model::remove_lexical_directory((index_dir / "lexical").string());
  }
  fs::remove_all(index_dir, ec);
}

}  // namespace

void remove_old_cache_entries(std::string_view kept_key, std::size_t max_entries) {
  if (!cache_folder_is_own()) return;
  struct Age {
    std::pair<int64_t, int64_t> record{-1, 0};  // seconds and nanoseconds; -1: no record
    std::pair<int64_t, int64_t> newest{-1, 0};
    std::pair<int64_t, int64_t> of() const { return record.first >= 0 ? record : newest; }
  };
  std::map<std::string, Age> entries;
  std::error_code ec;
  for (fs::directory_iterator it(kCacheDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::optional<std::string> key = artefact_key(name);
    if (!key) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const std::pair<int64_t, int64_t> time{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    Age& age = entries[*key];
    if (name.ends_with(".json")) age.record = time;
    age.newest = std::max(age.newest, time);
  }
  if (ec || entries.size() <= max_entries) return;
  std::vector<std::pair<std::pair<int64_t, int64_t>, std::string>> oldest_first;
  oldest_first.reserve(entries.size());
  for (const auto& [key, age] : entries) {
    if (key != kept_key) oldest_first.emplace_back(age.of(), key);
  }
  std::sort(oldest_first.begin(), oldest_first.end());
  size_t left = entries.size();
  for (const auto& [age, key] : oldest_first) {
    if (left <= max_entries) break;
    remove_entry(key);
    --left;
  }
}

// ---- the commands' use of the cache ------------------------------------------------------------

QueryCacheSettings query_cache_settings(const cli::Args& args,
                                        const workspace::config::Config& config) {
  QueryCacheSettings settings;
  settings.path = canonical_corpus_path(args.path);
  settings.ner_provider = args.tier1_ner_provider;
  settings.term_ranker = args.tier1_term_ranker;
  settings.spacy_model = args.spacy_model;
  settings.lang = args.lang;
  settings.chunk_strategy = args.chunk_strategy;
  settings.chunk_lines = args.chunk_lines;
  settings.chunk_overlap = args.chunk_overlap;
  settings.chunk_target_tokens = args.chunk_target_tokens;
  settings.chunk_max_tokens = args.chunk_max_tokens;
  settings.ignore_paths = workspace::config::normalize_list(config.ignore_paths);
  return settings;
}

std::string canonical_corpus_path(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical.string();
}

std::string corpus_fingerprint(const cli::Args& args) {
  return fingerprint_corpus(args.path, canonical_corpus_path(args.path), args.max_bytes,
                            args.max_files, args.max_depth, args.max_total_bytes, nullptr)
      .fingerprint;
}

namespace {

// Records the pages a fingerprint walked, for the next walk, when they tell more than the record
// and the cache folder is the user's own (a cold run records once the build made the folder).
void record_pages(const QueryCacheSettings& settings, CorpusFingerprint& run) {
  if (!run.pages_changed || !cache_folder_is_own()) return;
  const std::string path = query_cache_pages_file(settings).string();
  if (common::atomic_write::ensure_safe_output_path(path).ok() &&
      common::atomic_write::write_bytes_file_atomic_with_permissions(path, run.pages.encode(),
                                                                     /*owner_only=*/true)
          .ok()) {
    run.pages_changed = false;
  }
}

CorpusFingerprint fingerprint_with_record(const cli::Args& args,
                                          const QueryCacheSettings& settings) {
  std::optional<CorpusPages> recorded;
  if (cache_folder_is_own()) {
    if (std::optional<std::string> bytes =
            read_cache_file(query_cache_pages_file(settings), kMaxPagesFileBytes)) {
      recorded = CorpusPages::decode(*bytes);
    }
  }
  CorpusFingerprint run = fingerprint_corpus(args.path, canonical_corpus_path(args.path),
                                             args.max_bytes, args.max_files, args.max_depth,
                                             args.max_total_bytes, recorded ? &*recorded : nullptr);
  record_pages(settings, run);
  return run;
}

}  // namespace

std::string corpus_fingerprint(const cli::Args& args, const QueryCacheSettings& settings) {
  return fingerprint_with_record(args, settings).fingerprint;
}

namespace {

// The cached index when the record fits and the corpus's fingerprint is the record's, with the
// fingerprint left in `fingerprint`. Both read every byte they cover, so the artefacts are opened
// and checked while the corpus is fingerprinted; what they gave is used only if the fingerprints
// agree, and damage is reported only then.
std::optional<QueryIndex> load_while_fingerprinting(const cli::Args& args,
                                                    const QueryCacheSettings& settings,
                                                    CorpusFingerprint& walked) {
  const std::optional<CachedQueryIndex> record = fitting_record(settings);
  std::future<Opened> opening;
  if (record) {
    opening = std::async(std::launch::async,
                         [&settings, &record] { return open_artefacts(settings, *record); });
  }
  walked = fingerprint_with_record(args, settings);
  if (!record) return std::nullopt;
  Opened opened = opening.get();
  if (record->corpus_fingerprint != walked.fingerprint) return std::nullopt;
  return take_opened(std::move(opened), settings);
}

}  // namespace

Result<QueryIndex> cached_query_index(const cli::Args& args,
                                      const workspace::config::Config& config,
                                      const GraphMaker& make_graph, std::string_view save_warning) {
  const QueryCacheSettings settings = query_cache_settings(args, config);
  CorpusFingerprint walked;
  if (std::optional<QueryIndex> cached = load_while_fingerprinting(args, settings, walked)) {
    for (const std::string& line : cached->warnings)
      support::warn(line);
    return std::move(*cached);
  }
  KELVARIN_ASSIGN_OR_RETURN(workspace::graph::Graph graph, make_graph());
  Result<QueryIndex> built =
      build_and_save(args, settings, walked.fingerprint, graph, save_warning);
  support::keep_until_exit(std::move(graph));
  record_pages(settings, walked);
  return built;
}

Result<QueryIndex> cached_query_index(const cli::Args& args,
                                      const workspace::config::Config& config,
                                      const workspace::graph::Graph& graph,
                                      std::string_view save_warning) {
  const QueryCacheSettings settings = query_cache_settings(args, config);
  CorpusFingerprint walked;
  if (std::optional<QueryIndex> cached = load_while_fingerprinting(args, settings, walked)) {
    return std::move(*cached);
  }
  Result<QueryIndex> built =
      build_and_save(args, settings, walked.fingerprint, graph, save_warning);
  record_pages(settings, walked);
  return built;
}

Result<QueryIndex> rebuilt_query_index(const cli::Args& args,
                                       const workspace::config::Config& config,
                                       const workspace::graph::Graph& graph,
                                       std::string_view save_warning) {
  const QueryCacheSettings settings = query_cache_settings(args, config);
  CorpusFingerprint walked = fingerprint_with_record(args, settings);
  Result<QueryIndex> built =
      build_and_save(args, settings, walked.fingerprint, graph, save_warning);
  record_pages(settings, walked);
  return built;
}

}  // namespace kelvarin::engine::query_cache
