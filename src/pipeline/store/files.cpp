#include "pipeline/store/files.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <span>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/clock.hpp"
#include "common/crc32c.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_stream.hpp"
#include "common/unicode.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "pipeline/file_access.hpp"
#include "pipeline/persistence.hpp"
#include "pipeline/store/records.hpp"
#include "pipeline/store/segment_sweep.hpp"
#include "segments/catalog/cache.hpp"
#include "segments/segmented.hpp"

namespace kelvarin::pipeline::store {

namespace {

namespace fs = std::filesystem;
using records::ChunkLifecycleMap;
using records::ChunkLifecycleMeta;
using records::DocRecord;

// Larger store files than this are refused rather than read into memory.
constexpr size_t kMaxStoreFileBytes = size_t{4} << 30;

// The whole file, read without following symbolic links; a missing file keeps the kNotFound code.
// The bare form leaves the path out of its errors. A records file runs to tens of megabytes: it is
// read straight into a string of the file's size rather than into one grown as it comes.
Result<std::string> read_store_file_bare(const fs::path& path) {
  KELVARIN_ASSIGN_OR_RETURN(common::files::UniqueFd fd,
                            file_access::open_regular_file(path.string()));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || status.st_size <= 0 ||
      static_cast<uint64_t>(status.st_size) > kMaxStoreFileBytes) {
    return common::files::read_all(fd.get(), kMaxStoreFileBytes);
  }
  std::string text(static_cast<size_t>(status.st_size), '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  text.resize(filled);
  if (filled == static_cast<size_t>(status.st_size)) {
    // A file that grew since it was looked at is read to its end, as read_all reads it.
    KELVARIN_ASSIGN_OR_RETURN(std::string rest,
                              common::files::read_all(fd.get(), kMaxStoreFileBytes - filled));
    text += rest;
  }
  return text;
}

Result<std::string> read_store_file(const fs::path& path) {
  auto bytes = read_store_file_bare(path);
  if (!bytes.ok()) return Error(bytes.error()).context(fmt::format("reading {}", path.string()));
  return bytes;
}

Status write_store_file(const fs::path& path, std::string_view bytes) {
  return persistence::write_bytes_file_atomic_with_permissions(path.string(), bytes,
                                                               /*owner_only=*/true);
}

bool is_not_found(const Error& error) {
  return error.code() == ErrorCode::kNotFound;
}

// Reserves `bytes` in `buffer`. Fresh memory costs a page fault per page first written, which on
// some virtual machines is as slow as writing the page to disk; a buffer of many megabytes asks
// for huge pages (where the system grants them on request) on the part of it they can cover.
void reserve_large(std::string& buffer, size_t bytes) {
  buffer.reserve(bytes);
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (buffer.capacity() < 8 * kHugePage) return;
  const auto start = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + buffer.capacity()) & ~(kHugePage - 1);
  // Only a hint: a refusal leaves ordinary pages.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// Reads `length` bytes at `offset` of `fd` into `out`: false on an error or a short file.
bool read_at(int fd, uint64_t offset, char* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Orders lifecycle spans by the address of their entry.
struct ByEntry {
  bool operator()(const LifecycleSpan& a, const LifecycleSpan& b) const {
    return std::less<const ChunkLifecycleMeta*>()(a.entry, b.entry);
  }
  bool operator()(const LifecycleSpan& a, const ChunkLifecycleMeta* b) const {
    return std::less<const ChunkLifecycleMeta*>()(a.entry, b);
  }
};

// The lifecycle as one compact list by chunk id, a block of entries at a time on several threads:
// an entry that is still one `written` encoded comes as it is from that file, any other is
// encoded (a compact writer writes a value at the top level as it writes it in a list, less the
// separator before it). `spans` gets where each entry's bytes lie, by entry address.
std::string lifecycle_list_json(const ChunkLifecycleMap& lifecycle,
                                const WrittenLifecycleFile* written,
                                std::vector<LifecycleSpan>& spans) {
  std::vector<const ChunkLifecycleMeta*> entries;
  entries.reserve(lifecycle.size());
  for (const auto& [chunk_id, entry] : lifecycle)
    entries.push_back(&entry);
  tbb::parallel_sort(entries.begin(), entries.end(),
                     [](const auto* a, const auto* b) { return a->chunk_id < b->chunk_id; });
  // The list last written, read whole: most of its entries are copied from it.
  std::string old;
  if (written != nullptr && !written->spans.empty()) {
    old.resize(written->length);
    if (!read_at(written->file.get(), 0, old.data(), old.size())) written = nullptr;
  } else {
    written = nullptr;
  }
  // An entry's bytes in `old`, when it is an entry written and they still have their CRC.
  const auto copied = [&](const ChunkLifecycleMeta* entry) -> const LifecycleSpan* {
    if (written == nullptr) return nullptr;
    const auto found =
        std::lower_bound(written->spans.begin(), written->spans.end(), entry, ByEntry());
    if (found == written->spans.end() || found->entry != entry ||
        found->offset + found->length > old.size() ||
        common::crc32c::extend(0, old.data() + found->offset, found->length) != found->crc32c) {
      return nullptr;
    }
    return &*found;
  };
  spans.resize(entries.size());
  constexpr size_t kBlock = 4096;
  std::vector<std::string> blocks((entries.size() + kBlock - 1) / kBlock);
  tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
    std::string& block = blocks[b];
    const size_t end = std::min(entries.size(), (b + 1) * kBlock);
    for (size_t i = b * kBlock; i < end; ++i) {
      if (i != b * kBlock) block += ',';
      const size_t at = block.size();
      if (const LifecycleSpan* from = copied(entries[i])) {
        block.append(old, from->offset, from->length);
        spans[i] = {entries[i], at, from->length, from->crc32c};
        continue;
      }
      common::json::Writer w(block);
      records::write_json(w, *entries[i]);
      const size_t length = block.size() - at;
      spans[i] = {entries[i], at, static_cast<uint32_t>(length),
                  common::crc32c::extend(0, block.data() + at, length)};
    }
  });
  size_t total = 2;
  for (const std::string& block : blocks)
    total += block.size() + 1;
  std::string out;
  reserve_large(out, total);
  out += '[';
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (b != 0) out += ',';
    const size_t start = out.size();
    const size_t end = std::min(entries.size(), (b + 1) * kBlock);
    for (size_t i = b * kBlock; i < end; ++i)
      spans[i].offset += start;
    out += blocks[b];
  }
  out += ']';
  tbb::parallel_sort(spans.begin(), spans.end(), ByEntry());
  return out;
}

// One record's bytes as the records file holds them, appended to `out`.
void encode_record(const records::DocRecord& record, std::string& out) {
  common::json::Writer w(out);
  write_json(w, store::PersistedDocRecord::from_doc_record(record));
}

// Appends to `out` the bytes of `run`, spans of `file` that follow each other there one comma
// apart, read at once, and adds their spans in `out` to `spans`. False, with `out` and `spans` as
// they were, when the bytes cannot be read or one of them no longer has the CRC-32C it was
// written with (or a comma between them is gone).
bool append_copied_run(const WrittenRecordsFile& file, std::span<const RecordSpan> run,
                       std::string& out, std::vector<RecordSpan>& spans) {
  const size_t start = out.size();
  const uint64_t base = run.front().offset;
  const uint64_t length = run.back().offset + run.back().length - base;
  out.resize(start + length);
  // Read in parts on several threads: a run is often most of the file.
  constexpr uint64_t kPart = uint64_t{8} << 20;
  std::atomic<bool> read_whole = true;
  tbb::parallel_for(uint64_t{0}, (length + kPart - 1) / kPart, [&](uint64_t part) {
    const uint64_t at = part * kPart;
    const size_t size = static_cast<size_t>(std::min(kPart, length - at));
    if (!read_at(file.file.get(), base + at, out.data() + start + at, size)) read_whole = false;
  });
  bool intact = read_whole;
  if (intact) {
    intact = tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, run.size()), true,
        [&](const tbb::blocked_range<size_t>& range, bool fits) {
          for (size_t i = range.begin(); fits && i < range.end(); ++i) {
            const RecordSpan& span = run[i];
            const char* bytes = out.data() + start + (span.offset - base);
            fits = (i == 0 || bytes[-1] == ',') &&
                   common::crc32c::extend(0, bytes, span.length) == span.crc32c;
          }
          return fits;
        },
        std::logical_and<>());
  }
  if (!intact) {
    out.resize(start);
    return false;
  }
  for (const RecordSpan& span : run)
    spans.push_back({span.doc_id, start + (span.offset - base), span.length, span.crc32c});
  return true;
}

// The CRC-32 (zlib's, as metadata.json lists files) of the bytes of a run of records that follow
// each other in `file`, commas between them included, read a block of records at a time on
// several threads into buffers each thread keeps; none when the bytes cannot be read or one of
// the records no longer has the CRC-32C it was written with (or a comma between them is gone).
std::optional<uint32_t> verified_run_crc(const WrittenRecordsFile& file,
                                         std::span<const RecordSpan> run) {
  constexpr uint64_t kBlockBytes = uint64_t{4} << 20;
  std::vector<size_t> firsts;
  for (size_t i = 0; i < run.size(); ++i) {
    if (firsts.empty() || run[i].offset - run[firsts.back()].offset >= kBlockBytes)
      firsts.push_back(i);
  }
  const uint64_t end = run.back().offset + run.back().length;
  std::vector<uLong> crcs(firsts.size());
  tbb::enumerable_thread_specific<std::vector<char>> buffers;
  std::atomic<bool> intact = true;
  tbb::parallel_for(size_t{0}, firsts.size(), [&](size_t b) {
    const size_t first = firsts[b];
    const size_t last = b + 1 < firsts.size() ? firsts[b + 1] : run.size();
    const uint64_t from = run[first].offset;
    const uint64_t to = last < run.size() ? run[last].offset : end;
    std::vector<char>& buffer = buffers.local();
    buffer.resize(static_cast<size_t>(to - from));
    if (!intact.load(std::memory_order_relaxed) ||
        !read_at(file.file.get(), from, buffer.data(), buffer.size())) {
      intact = false;
      return;
    }
    for (size_t i = first; i < last; ++i) {
      const RecordSpan& span = run[i];
      const char* bytes = buffer.data() + (span.offset - from);
      if ((i + 1 < run.size() && bytes[span.length] != ',') ||
          common::crc32c::extend(0, bytes, span.length) != span.crc32c) {
        intact = false;
        return;
      }
    }
    crcs[b] = ::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(buffer.data()),
                        buffer.size());
  });
  if (!intact) return std::nullopt;
  uLong crc = crcs[0];
  for (size_t b = 1; b < firsts.size(); ++b) {
    const uint64_t to = b + 1 < firsts.size() ? run[firsts[b + 1]].offset : end;
    crc = ::crc32_combine64(crc, crcs[b], static_cast<z_off64_t>(to - run[firsts[b]].offset));
  }
  return static_cast<uint32_t>(crc);
}

// Why the core cannot serve these records (the last of each doc id counts), or none when it can:
// exactly the records' doc ids, and for each record with chunks the same chunk ids in order. A
// core built from records numbers a document's chunks in record order, one built from the
// store's aggregate in byte order; both are accepted.
std::optional<std::string> core_mismatch(const index::model::PersistedMemoryCore& core,
                                         const std::vector<DocRecord>& records) {
  std::unordered_map<std::string_view, const DocRecord*> by_id;
  by_id.reserve(records.size());
  for (const DocRecord& record : records)
    by_id[record.doc_id] = &record;
  if (core.doc_u32_to_id.size() != by_id.size() || core.doc_to_chunks.size() < by_id.size()) {
    return fmt::format("it holds {} documents, the records {}", core.doc_u32_to_id.size(),
                       by_id.size());
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(by_id.size());
  std::vector<std::string_view> core_ids;
  std::vector<std::string_view> record_ids;
  for (size_t n = 0; n < core.doc_u32_to_id.size(); ++n) {
    const std::string& doc_id = core.doc_u32_to_id[n];
    auto record = by_id.find(doc_id);
    if (record == by_id.end() || !seen.insert(doc_id).second) {
      return fmt::format("document {} does not match the records", doc_id);
    }
    const auto& chunks = record->second->section_chunks;
    if (chunks.empty()) continue;
    core_ids.clear();
    for (uint32_t m : core.doc_to_chunks[n]) {
      if (m >= core.chunks.size()) return fmt::format("chunk number {} out of range", m);
      core_ids.push_back(core.chunks[m].chunk_id);
    }
    record_ids.clear();
    for (const auto& chunk : chunks)
      record_ids.push_back(chunk.chunk_id);
    if (core_ids == record_ids) continue;
    std::sort(record_ids.begin(), record_ids.end());
    if (core_ids == record_ids) continue;
    return fmt::format("the chunks of document {} do not match the records", doc_id);
  }
  return std::nullopt;
}

// The index of `core.bin` for these records, or why there is none. The checksum of the bytes
// read goes to `read_checksums`.
Result<std::shared_ptr<const index::model::MemoryIndex>> load_core(
    const fs::path& path, const std::vector<DocRecord>& records,
    const config::PipelineOptions& options, const store::FileChecksums& checksums,
    store::FileChecksums& read_checksums) {
  KELVARIN_ASSIGN_OR_RETURN(std::string bytes, read_store_file_bare(path));
  read_checksums[std::string(kCoreFile)] = {store::FileChecksum::of(bytes)};
  if (Status fits = check_file_checksum(checksums, kCoreFile, path, bytes); !fits.ok()) {
    // The path is in the warning already.
    return Error(ErrorCode::kCorrupt, "its length or CRC-32 is not one that metadata.json records");
  }
  KELVARIN_ASSIGN_OR_RETURN(auto decoded,
                            index::model::PersistedMemoryCore::decode_core(std::span<const uint8_t>(
                                reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  bytes.clear();
  bytes.shrink_to_fit();
  if (auto reason = core_mismatch(decoded.first, records)) return Error(std::move(*reason));
  KELVARIN_ASSIGN_OR_RETURN(index::model::MemoryIndex index,
                            index::model::MemoryIndex::load_from_core_with_options(
                                std::move(decoded.first), records,
                                {.index_claim_tokens = options.conservative_claims,
                                 .text_rerank_ngram = options.text_rerank_ngram,
                                 .text_rerank_lcs = options.text_rerank_lcs}));
  return std::make_shared<const index::model::MemoryIndex>(std::move(index));
}

// A store without records is a new one, or one whose first checkpoint stopped before the records
// were written (the metadata and the segments of a first build come before them). The files that
// a checkpoint writes after the records are not there without them: beside any of those, missing
// records are lost ones, and opening the store as empty would report it as empty and let the next
// persist replace what is left.
Status check_records_not_lost(const fs::path& semantic_dir, const fs::path& records_path) {
  for (std::string_view later : {kChunkLifecycleFile, kCoreFile, kSegmentManifestFile}) {
    const fs::path path = semantic_dir / fs::path(later).filename();
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || !fs::exists(status)) continue;
    return Error(ErrorCode::kCorrupt, fmt::format("{} is damaged: it is missing, and {} is there",
                                                  records_path.string(), path.string()));
  }
  return ok_status();
}

// A store without lifecycle entries gets one per chunk, in memory: version 1, latest,
// "bootstrap", stamped now.
void bootstrap_lifecycle(LoadedSemanticState& state) {
  for (const auto& [doc_id, record] : state.records) {
    for (const auto& chunk : record.section_chunks) {
      ChunkLifecycleMeta entry;
      entry.chunk_id = chunk.chunk_id;
      entry.doc_id = doc_id;
      entry.lineage_key = chunk_lineage_key(doc_id, chunk);
      entry.version = 1;
      entry.is_latest = true;
      entry.updated_at_ms = common::clock::now_unix_millis_unsigned();
      entry.change_reason = "bootstrap";
      state.chunk_lifecycle.insert_or_assign(chunk.chunk_id, std::move(entry));
    }
  }
}

}  // namespace

std::string chunk_lineage_key(std::string_view doc_id, const records::SectionChunk& chunk) {
  return fmt::format("{}::{}::{}::{}", doc_id, chunk.start_line, chunk.end_line,
                     common::unicode::to_lower(common::unicode::trim_white_space(chunk.heading)));
}

std::optional<fs::path> chunk_lifecycle_path(const store::StorePaths& paths) {
  if (!paths.semantic_dir) return std::nullopt;
  return *paths.semantic_dir / "chunk_lifecycle.json";
}

store::StoreMetadata current_store_metadata(const config::IndexLocation& location) {
  store::StoreMetadata metadata;
  metadata.crate_version = KELVARIN_VERSION;
  metadata.index_location = std::string(store::index_location_word(location));
  return metadata;
}

Status check_file_checksum(const store::FileChecksums& checksums, std::string_view file,
                           const fs::path& path, std::string_view bytes) {
  const std::vector<store::FileChecksum>* listed = store::listed_checksums(checksums, file);
  if (listed == nullptr) return ok_status();
  const store::FileChecksum found = store::FileChecksum::of(bytes);
  if (std::find(listed->begin(), listed->end(), found) != listed->end()) return ok_status();
  return Error(ErrorCode::kCorrupt,
               fmt::format("{} is damaged: its length or CRC-32 is not one that metadata.json "
                           "records",
                           path.string()));
}

Status persist_store_metadata(const store::StorePaths& paths, const config::IndexLocation& location,
                              const store::FileChecksums& checksums,
                              const config::IndexMode* layout) {
  if (!paths.metadata_path) return ok_status();
  store::StoreMetadata metadata = current_store_metadata(location);
  metadata.file_checksums = checksums;
  if (layout != nullptr) metadata.index_layout = std::string(store::index_layout_word(*layout));
  return write_store_file(*paths.metadata_path, metadata.to_json_pretty());
}

Result<std::optional<store::StoreMetadata>> read_store_metadata(const store::StorePaths& paths) {
  if (!paths.metadata_path) return std::optional<store::StoreMetadata>();
  const fs::path& path = *paths.metadata_path;
  auto text = read_store_file(path);
  if (!text.ok()) {
    if (is_not_found(text.error())) return std::optional<store::StoreMetadata>();
    return text.error();
  }
  auto parsed = store::StoreMetadata::from_json(*text);
  if (!parsed.ok()) return Error(parsed.error()).context(fmt::format("reading {}", path.string()));
  store::StoreMetadata found = std::move(parsed).value();
  if (found.schema_version != store::kStoreSchemaVersion) {
    return Error(ErrorCode::kFormatVersion,
                 fmt::format("index schema mismatch at {}: found {}, expected {}", path.string(),
                             found.schema_version, store::kStoreSchemaVersion));
  }
  if (found.layout_version != store::kStoreLayoutVersion) {
    return Error(ErrorCode::kFormatVersion,
                 fmt::format("index layout mismatch at {}: found {}, expected {}", path.string(),
                             found.layout_version, store::kStoreLayoutVersion));
  }
  return std::optional<store::StoreMetadata>(std::move(found));
}

Result<store::StoreMetadata> ensure_store_metadata(const store::StorePaths& paths,
                                                   const config::IndexLocation& location,
                                                   const config::IndexMode* layout) {
  if (!paths.metadata_path) return current_store_metadata(location);
  if (paths.root)
    KELVARIN_TRY_STATUS(common::files::create_private_directories(paths.root->string()));
  KELVARIN_ASSIGN_OR_RETURN(std::optional<store::StoreMetadata> found, read_store_metadata(paths));
  if (found) return std::move(*found);
  KELVARIN_TRY_STATUS(persist_store_metadata(paths, location, {}, layout));
  store::StoreMetadata written = current_store_metadata(location);
  if (layout != nullptr) written.index_layout = std::string(store::index_layout_word(*layout));
  return written;
}

Result<LoadedSemanticState> load_semantic_state(const store::StorePaths& paths,
                                                const config::PipelineOptions& options,
                                                const store::FileChecksums& checksums,
                                                LoadRepairs repairs) {
  LoadedSemanticState state;
  if (!paths.semantic_dir) return state;
  const fs::path records_path = *paths.semantic_dir / "records.json";
  auto text = read_store_file(records_path);
  if (!text.ok()) {
    if (!is_not_found(text.error())) return text.error();
    KELVARIN_TRY_STATUS(check_records_not_lost(*paths.semantic_dir, records_path));
    return state;
  }
  state.read_checksums[std::string(kRecordsFile)] = {store::FileChecksum::of(*text)};
  // Damaged records cannot be rebuilt from anything: the open fails rather than answer from them.
  KELVARIN_TRY_STATUS(check_file_checksum(checksums, kRecordsFile, records_path, *text));
  // PersistedSemanticRecords::from_json, reading the text in place instead of a copy of it.
  auto parsed = common::json_stream::from_text_streamed<store::PersistedSemanticRecords>(
      std::move(text).value());
  if (!parsed.ok()) {
    return Error(parsed.error()).context(fmt::format("reading {}", records_path.string()));
  }
  store::PersistedSemanticRecords file = std::move(parsed).value();
  if (file.schema_version != store::kPersistedSchemaVersion) {
    return Error(
        ErrorCode::kFormatVersion,
        fmt::format("semantic record schema mismatch at {}: found {}, expected {}",
                    records_path.string(), file.schema_version, store::kPersistedSchemaVersion));
  }
  if (file.layout_version != store::kPersistedLayoutVersion) {
    return Error(
        ErrorCode::kFormatVersion,
        fmt::format("semantic record layout mismatch at {}: found {}, expected {}",
                    records_path.string(), file.layout_version, store::kPersistedLayoutVersion));
  }

  std::vector<DocRecord> records;
  records.reserve(file.records.size());
  for (store::PersistedDocRecord& persisted : file.records)
    records.push_back(std::move(persisted).into_doc_record());
  file.records.clear();

  if (options.index_mode.kind == config::IndexMode::Kind::Single) {
    const fs::path core_path = *paths.semantic_dir / "core.bin";
    auto index = load_core(core_path, records, options, checksums, state.read_checksums);
    if (index.ok()) {
      state.index = std::move(index).value();
    } else {
      state.index_rebuild_needed = true;
      state.core_problem = index.error().to_string();
    }
  }

  for (DocRecord& record : records) {
    std::string doc_id = record.doc_id;
    state.source_documents.insert_or_assign(doc_id,
                                            persistence::source_document_from_record(record));
    state.records.insert_or_assign(std::move(doc_id), std::move(record));
  }
  for (ChunkLifecycleMeta& entry : file.chunk_lifecycle) {
    std::string chunk_id = entry.chunk_id;
    state.chunk_lifecycle.insert_or_assign(std::move(chunk_id), std::move(entry));
  }

  if (state.chunk_lifecycle.empty()) {
    bootstrap_lifecycle(state);
    return state;
  }

  // The list file is a copy nobody reads: its absence or damage is repaired when convenient,
  // never fatal, and a load that may write nothing leaves it unread.
  if (repairs == LoadRepairs::kNone) return state;
  const fs::path list_path = *chunk_lifecycle_path(paths);
  std::error_code ec;
  bool recreate = !fs::exists(fs::symlink_status(list_path, ec));
  if (!recreate && store::listed_checksums(checksums, kChunkLifecycleFile) != nullptr) {
    auto list = read_store_file(list_path);
    Status fits = list.ok() ? check_file_checksum(checksums, kChunkLifecycleFile, list_path, *list)
                            : ok_status();
    if (list.ok()) {
      state.read_checksums[std::string(kChunkLifecycleFile)] = {store::FileChecksum::of(*list)};
    }
    if (!fits.ok()) {
      std::fprintf(stderr, "warning: %s; re-creating it\n",
                   common::json::escape_for_display(fits.error().to_string()).c_str());
      recreate = true;
    }
  }
  if (recreate) {
    // In the form a persist writes, so that the file is again the one metadata.json records.
    std::vector<LifecycleSpan> spans;
    Status written =
        write_store_file(list_path, lifecycle_list_json(state.chunk_lifecycle, nullptr, spans));
    if (!written.ok()) {
      std::fprintf(stderr, "warning: could not re-create %s: %s\n",
                   common::json::escape_for_display(list_path.string()).c_str(),
                   common::json::escape_for_display(written.error().to_string()).c_str());
    }
  }
  return state;
}

std::optional<store::FileChecksum> records_file_by_length(const store::StorePaths& paths,
                                                          const store::FileChecksums& checksums) {
  const std::vector<store::FileChecksum>* listed = store::listed_checksums(checksums, kRecordsFile);
  if (!paths.semantic_dir || listed == nullptr) return std::nullopt;
  const fs::path records_path = *paths.semantic_dir / "records.json";
  struct stat status {};
  if (::lstat(records_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::optional<store::FileChecksum> found;
  bool several = false;
  for (const store::FileChecksum& version : *listed) {
    if (version.length != static_cast<uint64_t>(status.st_size)) continue;
    several = several || (found && *found != version);
    found = version;
  }
  if (!several) return found;
  // An edit that kept the file's length: its CRC tells, which costs a read but no decoding.
  auto bytes = read_store_file_bare(records_path);
  if (!bytes.ok()) return std::nullopt;
  const store::FileChecksum read = store::FileChecksum::of(*bytes);
  if (std::find(listed->begin(), listed->end(), read) == listed->end()) return std::nullopt;
  return read;
}

std::optional<ListedChunkLifecycle> read_listed_chunk_lifecycle(
    const store::StorePaths& paths, const store::FileChecksums& checksums) {
  if (!paths.semantic_dir || store::listed_checksums(checksums, kChunkLifecycleFile) == nullptr) {
    return std::nullopt;
  }
  const fs::path list_path = *chunk_lifecycle_path(paths);
  auto list = read_store_file_bare(list_path);
  if (!list.ok() || !check_file_checksum(checksums, kChunkLifecycleFile, list_path, *list).ok()) {
    return std::nullopt;
  }
  ListedChunkLifecycle read;
  read.checksum = store::FileChecksum::of(*list);
  auto entries = common::json_stream::from_text_streamed<std::vector<ChunkLifecycleMeta>>(
      std::move(list).value());
  if (!entries.ok()) return std::nullopt;
  read.entries = std::move(entries).value();
  return read;
}

Result<PreparedSemanticState> prepare_semantic_state(
    const index::model::MemoryIndex* index, const store::RecordMap& records,
    const ChunkLifecycleMap& lifecycle, const RecordsToCopy& copy,
    common::atomic_write::StagingFile* records_file) {
  PreparedSemanticState prepared;
  // PersistedSemanticRecords::to_json, written record by record so that each record's bytes are
  // known (a segment's digest covers them) and no second copy of every record is held at once.
  const store::PersistedSemanticRecords envelope;
  std::string& out = prepared.records_json;
  // Streamed, `out` holds only what is not written yet: it goes to the file a few megabytes at a
  // time, and runs of unchanged records are copied file to file; the file's CRC-32 is joined from
  // those of its pieces, so the file is never read back.
  constexpr size_t kWriteAt = size_t{4} << 20;
  uint64_t written = 0;
  uLong file_crc = ::crc32_z(0, nullptr, 0);
  Status write_failed;
  const auto at = [&] { return written + out.size(); };
  const auto write_out = [&] {
    if (records_file == nullptr || out.empty() || !write_failed.ok()) return;
    file_crc = ::crc32_z(file_crc, reinterpret_cast<const Bytef*>(out.data()), out.size());
    write_failed = records_file->append(out);
    written += out.size();
    out.clear();
  };
  common::json::Writer w(out);
  w.begin_object();
  w.field("schema_version", envelope.schema_version);
  w.field("layout_version", envelope.layout_version);
  w.key("records");
  w.begin_array();
  std::vector<RecordSpan>& spans = prepared.record_spans;
  spans.reserve(records.size());
  // The lifecycle, encoded once, closes the envelope as the writer would; it is encoded while
  // the records are.
  tbb::task_group lifecycle_encoding;
  lifecycle_encoding.run([&] {
    prepared.chunk_lifecycle_json =
        lifecycle_list_json(lifecycle, copy.lifecycle.get(), prepared.lifecycle_spans);
  });
  // Each record either comes as it is from the records file last written, in runs of records
  // that follow each other there, or is encoded; the encoded ones a block at a time on several
  // threads, appended in order (a compact writer writes a value at the top level as it writes it
  // in a list, less the separator before it). A block bounds the second copy held at once.
  struct Item {
    const std::string* doc_id;
    const records::DocRecord* record;
    const RecordSpan* copied;  // its unchanged bytes in the file last written, if any
  };
  std::vector<Item> items;
  items.reserve(records.size());
  for (const auto& [doc_id, record] : records)
    items.push_back({&doc_id, &record, nullptr});
  // Both the records and the written file's spans are in doc-id order: a walk from each block's
  // first record pairs them, the blocks on several threads.
  std::span<const RecordSpan> old_spans;
  if (copy.file) old_spans = copy.file->spans;
  if (!old_spans.empty()) {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, items.size(), 4096),
        [&](const tbb::blocked_range<size_t>& range) {
          auto next_old = std::lower_bound(
              old_spans.begin(), old_spans.end(), *items[range.begin()].doc_id,
              [](const RecordSpan& span, const std::string& id) { return span.doc_id < id; });
          for (size_t i = range.begin(); i < range.end(); ++i) {
            const std::string& doc_id = *items[i].doc_id;
            while (next_old != old_spans.end() && next_old->doc_id < doc_id)
              ++next_old;
            if (next_old != old_spans.end() && next_old->doc_id == doc_id &&
                (copy.changed == nullptr || !copy.changed->contains(doc_id))) {
              items[i].copied = &*next_old;
            }
          }
        });
  }
  auto separate = [&] {
    if (!spans.empty()) out += ',';
  };
  auto encode = [&](std::span<const Item> block) {
    std::vector<std::string> encoded(block.size());
    tbb::parallel_for(size_t{0}, block.size(),
                      [&](size_t i) { encode_record(*block[i].record, encoded[i]); });
    if (records_file == nullptr && spans.empty() && !block.empty()) {
      // The whole file at once, as big as this first block foretells, lifecycle included.
      size_t block_bytes = 0;
      for (const std::string& one : encoded)
        block_bytes += one.size() + 1;
      reserve_large(
          out, block_bytes * (items.size() / block.size() + 1) / 8 * 9 + lifecycle.size() * 400);
    }
    for (size_t i = 0; i < block.size(); ++i) {
      separate();
      spans.push_back(
          {*block[i].doc_id, at(), encoded[i].size(), common::crc32c::value(encoded[i])});
      out += encoded[i];
    }
    if (out.size() >= kWriteAt) write_out();
  };
  // Streamed: a run of unchanged records, checked, goes from the file last written to the new
  // one; false when its bytes no longer hold (nothing is written then).
  const auto copy_run_streamed = [&](std::span<const RecordSpan> run) {
    const std::optional<uint32_t> run_crc = verified_run_crc(*copy.file, run);
    if (!run_crc) return false;
    write_out();
    if (!write_failed.ok()) return true;
    const uint64_t base = run.front().offset;
    const uint64_t length = run.back().offset + run.back().length - base;
    const uint64_t start = written;
    write_failed = records_file->append_from(copy.file->file.get(), base, length);
    file_crc = ::crc32_combine64(file_crc, *run_crc, static_cast<z_off64_t>(length));
    written += length;
    for (const RecordSpan& span : run)
      spans.push_back({span.doc_id, start + (span.offset - base), span.length, span.crc32c});
    return true;
  };
  constexpr size_t kBlock = 1024;
  for (size_t i = 0; i < items.size() && write_failed.ok();) {
    size_t end = i + 1;
    if (items[i].copied == nullptr) {
      while (end < items.size() && end - i < kBlock && items[end].copied == nullptr)
        ++end;
      encode(std::span(items).subspan(i, end - i));
      i = end;
      continue;
    }
    while (end < items.size() && items[end].copied == items[end - 1].copied + 1 &&
           items[end].copied->offset ==
               items[end - 1].copied->offset + items[end - 1].copied->length + 1) {
      ++end;
    }
    if (spans.empty() && records_file == nullptr)
      reserve_large(out, copy.file->spans.back().offset * 9 / 8 + lifecycle.size() * 400);
    separate();
    const std::span<const RecordSpan> run(items[i].copied, end - i);
    if (records_file != nullptr ? !copy_run_streamed(run)
                                : !append_copied_run(*copy.file, run, out, spans)) {
      if (!spans.empty()) out.pop_back();
      for (size_t at = i; at < end; at += kBlock)
        encode(std::span(items).subspan(at, std::min(kBlock, end - at)));
    }
    i = end;
  }
  lifecycle_encoding.wait();
  KELVARIN_TRY_STATUS(write_failed);
  out += "],\"chunk_lifecycle\":";
  const store::FileChecksum lifecycle_checksum =
      store::FileChecksum::of(prepared.chunk_lifecycle_json);
  prepared.checksums[std::string(kChunkLifecycleFile)] = {lifecycle_checksum};
  if (records_file == nullptr) {
    out += prepared.chunk_lifecycle_json;
    out += '}';
    prepared.checksums[std::string(kRecordsFile)] = {
        store::FileChecksum::of(prepared.records_json)};
  } else {
    // The lifecycle list's own checksum serves for its bytes in the records file.
    write_out();
    KELVARIN_TRY_STATUS(write_failed);
    KELVARIN_TRY_STATUS(records_file->append(prepared.chunk_lifecycle_json));
    file_crc = ::crc32_combine64(file_crc, lifecycle_checksum.crc32,
                                 static_cast<z_off64_t>(lifecycle_checksum.length));
    written += lifecycle_checksum.length;
    out = "}";
    write_out();
    KELVARIN_TRY_STATUS(write_failed);
    prepared.records_length = written;
    prepared.records_streamed = true;
    prepared.checksums[std::string(kRecordsFile)] = {
        store::FileChecksum{written, static_cast<uint32_t>(file_crc)}};
  }
  if (index != nullptr) {
    KELVARIN_ASSIGN_OR_RETURN(std::vector<uint8_t> core, index->to_bytes());
    prepared.checksums[std::string(kCoreFile)] = {store::FileChecksum::of(
        std::string_view(reinterpret_cast<const char*>(core.data()), core.size()))};
    prepared.core_bin = std::move(core);
  }
  return prepared;
}

std::shared_ptr<const WrittenRecordsFile> open_written_records(const fs::path& path,
                                                               uint64_t length,
                                                               std::vector<RecordSpan> spans) {
  common::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) != length) {
    return nullptr;
  }
  return std::make_shared<const WrittenRecordsFile>(
      WrittenRecordsFile{std::move(fd), std::move(spans)});
}

std::shared_ptr<const WrittenLifecycleFile> open_written_lifecycle(
    const fs::path& path, uint64_t length, std::shared_ptr<const ChunkLifecycleMap> lifecycle,
    std::vector<LifecycleSpan> spans) {
  common::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat status {};
  if (!lifecycle || !fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) != length) {
    return nullptr;
  }
  return std::make_shared<const WrittenLifecycleFile>(
      WrittenLifecycleFile{std::move(fd), length, std::move(lifecycle), std::move(spans)});
}

std::optional<segments::model::SegmentRecordsDigest> segment_records_digest(
    const PreparedSemanticState& state, std::span<const std::string> doc_ids) {
  // Each span carries the CRC of its record's bytes: the CRC of the records one after the other
  // is joined from them, without reading the bytes again; a block of records at a time on several
  // threads, the blocks' CRCs joined in order.
  constexpr size_t kBlock = 1024;
  std::vector<segments::model::SegmentRecordsDigest> blocks((doc_ids.size() + kBlock - 1) / kBlock);
  std::atomic<bool> missing = false;
  tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
    segments::model::SegmentRecordsDigest& digest = blocks[b];
    const size_t end = std::min(doc_ids.size(), (b + 1) * kBlock);
    for (size_t i = b * kBlock; i < end && !missing.load(std::memory_order_relaxed); ++i) {
      const std::string& doc_id = doc_ids[i];
      const auto found = std::lower_bound(
          state.record_spans.begin(), state.record_spans.end(), doc_id,
          [](const RecordSpan& span, const std::string& id) { return span.doc_id < id; });
      if (found == state.record_spans.end() || found->doc_id != doc_id ||
          found->offset + found->length > state.records_file_length()) {
        missing = true;
        return;
      }
      digest.crc32c = common::crc32c::combine(digest.crc32c, found->crc32c, found->length);
      digest.length += found->length;
    }
  });
  if (missing) return std::nullopt;
  segments::model::SegmentRecordsDigest digest;
  for (const segments::model::SegmentRecordsDigest& block : blocks) {
    digest.crc32c = common::crc32c::combine(digest.crc32c, block.crc32c, block.length);
    digest.length += block.length;
  }
  return digest;
}

void add_records_digests(segments::model::SegmentManifest& manifest,
                         const PreparedSemanticState& state) {
  manifest.records_file.reset();
  if (const auto* listed = store::listed_checksums(state.checksums, kRecordsFile);
      listed != nullptr && listed->size() == 1) {
    manifest.records_file =
        segments::model::RecordsFileChecksum{listed->front().length, listed->front().crc32};
  }
  // Each segment's digest on its own, on several threads: together they read the whole file.
  tbb::parallel_for(size_t{0}, manifest.segments.size(), [&](size_t i) {
    segments::model::SegmentManifestEntry& entry = manifest.segments[i];
    entry.records = segment_records_digest(state, entry.doc_ids);
  });
}

Result<std::vector<common::atomic_write::StagedFile>> stage_semantic_files(
    const store::StorePaths& paths, const PreparedSemanticState& state) {
  std::vector<common::atomic_write::StagedFile> staged;
  if (!paths.semantic_dir) return staged;
  const fs::path& dir = *paths.semantic_dir;
  if (state.records_streamed) {
    return Error(ErrorCode::kInternal, "the records file was streamed to a staging file");
  }
  KELVARIN_TRY_STATUS(common::files::create_private_directories(dir.string()));
  const auto stage = [&](std::string_view name, std::string_view bytes) -> Status {
    KELVARIN_ASSIGN_OR_RETURN(
        common::atomic_write::StagedFile file,
        common::atomic_write::stage_file((dir / name).string(), bytes, /*owner_only=*/true));
    staged.push_back(std::move(file));
    return ok_status();
  };
  KELVARIN_TRY_STATUS(stage("records.json", state.records_json));
  KELVARIN_TRY_STATUS(stage("chunk_lifecycle.json", state.chunk_lifecycle_json));
  if (state.core_bin) {
    KELVARIN_TRY_STATUS(
        stage("core.bin", std::string_view(reinterpret_cast<const char*>(state.core_bin->data()),
                                           state.core_bin->size())));
  }
  return staged;
}

Status persist_prepared_semantic_state(const store::StorePaths& paths,
                                       const PreparedSemanticState& state) {
  if (!paths.semantic_dir) return ok_status();
  KELVARIN_ASSIGN_OR_RETURN(std::vector<common::atomic_write::StagedFile> staged,
                            stage_semantic_files(paths, state));
  for (common::atomic_write::StagedFile& file : staged)
    KELVARIN_TRY_STATUS(file.commit());
  return ok_status();
}

uint64_t space_for_files(std::initializer_list<uint64_t> sizes) {
  constexpr uint64_t kBlock = 4096;
  uint64_t total = 0;
  for (uint64_t size : sizes)
    total += (size + kBlock - 1) / kBlock * kBlock;
  return total;
}

Status check_free_space(const store::StorePaths& paths, uint64_t needed) {
  if (!paths.root) return ok_status();
  Result<uint64_t> available = common::files::available_space(paths.root->string());
  if (!available.ok() || *available >= needed) return ok_status();
  return Error::with_code(
      ErrorCode::kNoSpace,
      fmt::format("not enough free space in {} to write the store: {} bytes needed, {} available",
                  paths.root->string(), needed, *available),
      ENOSPC);
}

Status persist_semantic_state(const store::StorePaths& paths,
                              const index::model::MemoryIndex* index,
                              const store::RecordMap& records, const ChunkLifecycleMap& lifecycle) {
  if (!paths.semantic_dir) return ok_status();
  KELVARIN_ASSIGN_OR_RETURN(PreparedSemanticState prepared,
                            prepare_semantic_state(index, records, lifecycle));
  return persist_prepared_semantic_state(paths, prepared);
}

Result<LoadedSegmentManifest> load_segment_manifest(const store::StorePaths& paths,
                                                    const store::FileChecksums& checksums) {
  LoadedSegmentManifest loaded;
  if (!paths.semantic_dir) return loaded;
  const fs::path path = *paths.semantic_dir / "segments.json";
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return loaded;
  KELVARIN_ASSIGN_OR_RETURN(std::string text, read_store_file(path));
  loaded.read_checksum = store::FileChecksum::of(text);
  if (Status fits = check_file_checksum(checksums, kSegmentManifestFile, path, text); !fits.ok()) {
    loaded.damage = fits.error().to_string();
    return loaded;
  }
  auto manifest = segments::model::SegmentManifest::from_json(text);
  if (!manifest.ok()) {
    loaded.damage =
        Error(manifest.error()).context(fmt::format("reading {}", path.string())).to_string();
    return loaded;
  }
  loaded.manifest = std::move(manifest).value();
  return loaded;
}

Status persist_segment_manifest_bytes(const store::StorePaths& paths, std::string_view json) {
  if (!paths.semantic_dir) return ok_status();
  KELVARIN_TRY_STATUS(common::files::create_private_directories(paths.semantic_dir->string()));
  return write_store_file(*paths.semantic_dir / "segments.json", json);
}

Status persist_segment_manifest(const store::StorePaths& paths,
                                const segments::model::SegmentManifest& manifest) {
  if (!paths.semantic_dir) return ok_status();
  return persist_segment_manifest_bytes(paths, manifest.to_json_pretty());
}

void persist_segment_catalog(const store::StorePaths& paths,
                             const segments::segmented::SegmentedMemoryIndex& index) {
  if (!paths.root) return;
  Status written = segments::catalog::store_catalog_cache(
      store::segment_lexical_root(*paths.root).string(), index.segments, index.catalog);
  if (!written.ok()) {
    std::fprintf(stderr, "warning: failed to persist segment catalog cache: %s\n",
                 common::json::escape_for_display(written.error().to_string()).c_str());
  }
}

pipeline::store::MemoryIndexSnapshotInspection inspect_memory_index_snapshot(
    const config::MemoryIndexSnapshot& snapshot) {
  pipeline::store::MemoryIndexSnapshotInspection inspection;
  if (const auto* segmented =
          std::get_if<config::MemoryIndexSnapshot::Segmented>(&snapshot.layout)) {
    inspection.layout = "segmented";
    if (!segmented->index) return inspection;
    const segments::segmented::SegmentedMemoryIndex& index = *segmented->index;
    inspection.segment_count = index.segments.size();
    for (const segments::model::MemoryIndexSegment& source : index.segments) {
      pipeline::store::MemoryIndexSegmentInspection segment;
      segment.segment_id = source.segment_id;
      segment.doc_ids = source.doc_ids.items();  // as the segment keeps them
      segment.document_count = segment.doc_ids.size();
      // A segment the catalog lacks counts as an empty summary.
      if (const auto* summary = index.catalog.summary(source.segment_id)) {
        segment.profile_term_count = summary->terms.size();
        segment.profile_entity_count = summary->entities.size();
        segment.profile_topic_count = summary->topics.size();
        segment.profile_local_memory_count = summary->local_memory.size();
      }
      inspection.global_document_count += segment.document_count;
      inspection.segments.push_back(std::move(segment));
    }
    return inspection;
  }
  const auto& single = std::get<config::MemoryIndexSnapshot::Single>(snapshot.layout);
  pipeline::store::MemoryIndexSegmentInspection segment;
  segment.segment_id = "global";
  if (single.index) {
    segment.doc_ids.reserve(single.index->docs().size());
    for (const auto& [doc_id, record] : single.index->docs().map())
      segment.doc_ids.push_back(doc_id);
    std::sort(segment.doc_ids.begin(), segment.doc_ids.end());
  }
  segment.document_count = segment.doc_ids.size();
  inspection.layout = "single";
  inspection.segment_count = 1;
  inspection.global_document_count = segment.document_count;
  inspection.segments.push_back(std::move(segment));
  return inspection;
}

}  // namespace kelvarin::pipeline::store
