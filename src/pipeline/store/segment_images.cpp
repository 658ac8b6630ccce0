#include "pipeline/store/segment_images.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "common/hash.hpp"
#include "common/json.hpp"
#include "index/core_file.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/lexical.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/query_image.hpp"
#include "segments/model/manifest.hpp"
#include "segments/segmented.hpp"

namespace kelvarin::pipeline::store {

namespace {

namespace fs = std::filesystem;

// The store's section in a segment image.
constexpr uint32_t kSegmentImageSection = index::model::kFirstAttachmentId;
constexpr std::string_view kImageNameDomain = "kelvarin-segment-image-v1";

// The tie of an older image: tied to the whole records file.
constexpr uint64_t kRecordsFileTie = 1;
// The tie of the segment's own records. It starts with an empty segment id and this number.
constexpr uint64_t kSegmentRecordsTie = 2;

// What the store's section says.
struct ImageTie {
  uint64_t version = kSegmentRecordsTie;  // another number: a tie this build cannot read
  std::string segment_id;
  // The records it was written with: the whole records file (kRecordsFileTie) or the segment's.
  FileChecksum records_file;
  segments::model::SegmentRecordsDigest segment_records;
  std::string lexical_directory;  // the folder's name under "segment-lexical/"
  // The documents whose stored record has no chunk, in byte order; absent from the section of
  // an older image written before the list was kept.
  std::optional<std::vector<std::string>> chunkless;
};

// Always of the segment's records.
std::string encode_tie(const ImageTie& tie) {
  std::vector<uint8_t> out;
  index::core_file::Encoder e(out);
  e.text("");  // an older reader takes this for another segment's id
  e.unsigned_int(kSegmentRecordsTie);
  e.text(tie.segment_id);
  e.unsigned_int(tie.segment_records.length);
  e.unsigned_int(tie.segment_records.crc32c);
  e.text(tie.lexical_directory);
  const std::vector<std::string> none;
  const std::vector<std::string>& chunkless = tie.chunkless ? *tie.chunkless : none;
  e.unsigned_int(static_cast<uint64_t>(chunkless.size()));
  for (const std::string& doc_id : chunkless)
    e.text(doc_id);
  return std::string(out.begin(), out.end());
}

// The sorted list of chunkless documents that ends a tie.
bool decode_chunkless(index::core_file::Decoder& d, ImageTie& tie) {
  uint64_t count = 0;
  if (!d.read_u64(count) || count > d.remaining()) return false;
  std::vector<std::string> chunkless(static_cast<size_t>(count));
  for (std::string& doc_id : chunkless) {
    if (!d.read_text(doc_id)) return false;
  }
  if (d.remaining() != 0 || !std::is_sorted(chunkless.begin(), chunkless.end())) return false;
  tie.chunkless = std::move(chunkless);
  return true;
}

std::optional<ImageTie> decode_tie(std::span<const uint8_t> bytes) {
  index::core_file::Decoder d(bytes);
  ImageTie tie;
  if (!d.read_text(tie.segment_id)) return std::nullopt;
  if (tie.segment_id.empty()) {
    if (!d.read_u64(tie.version)) return std::nullopt;
    if (tie.version != kSegmentRecordsTie) return tie;
    if (!d.read_text(tie.segment_id) || !d.read_u64(tie.segment_records.length) ||
        !d.read_u32(tie.segment_records.crc32c) || !d.read_text(tie.lexical_directory) ||
        !decode_chunkless(d, tie)) {
      return std::nullopt;
    }
    return tie;
  }
  // An older image's.
  tie.version = kRecordsFileTie;
  uint64_t length = 0;
  uint32_t crc = 0;
  if (!d.read_u64(length) || !d.read_u32(crc) || !d.read_text(tie.lexical_directory)) {
    return std::nullopt;
  }
  tie.records_file = FileChecksum{length, crc};
  if (d.remaining() == 0) return tie;
  if (!decode_chunkless(d, tie)) return std::nullopt;
  return tie;
}

// JSON keeps no infinity or NaN in an embedding: the records file holds ±3.4028235e38 and 0
// there, and so must a record given back in its stead.
void as_the_records_file_keeps(std::vector<float>& embedding) {
  for (float& value : embedding) {
    if (std::isnan(value)) {
      value = 0.0f;
    } else if (std::isinf(value)) {
      value = value > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    }
  }
}

// A folder name of the build's own form (64 hexadecimal digits), so that a name read from an
// image can never lead out of the lexical root.
bool is_directory_name(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string shown(const fs::path& path) {
  return common::json::escape_for_display(path.string());
}

}  // namespace

std::string segment_image_file(std::string_view segment_id) {
  common::hash::Sha256 digest;
  digest.update(kImageNameDomain);
  digest.update(segment_id);
  return fmt::format("{}/{}.bin", kSegmentImagesDir, digest.finish_hex());
}

namespace {

// The image of one segment with `tie` as the store's section; none when it cannot be encoded.
std::optional<std::vector<uint8_t>> encode_image(const segments::model::MemoryIndexSegment& segment,
                                                 const std::string& fingerprint,
                                                 const std::string& tie) {
  Result<std::vector<uint8_t>> bytes = std::vector<uint8_t>();
  if (segment.image && segment.image->lexical_fingerprint() == fingerprint) {
    bytes = segment.image->with_attachment(kSegmentImageSection, tie);
  } else {
    const index::model::ImageAttachment attachment{kSegmentImageSection, tie};
    bytes =
        index::model::encode_query_image(*segment.index, fingerprint, std::span(&attachment, 1));
  }
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

// The full-text folder's name and commit of a segment that keeps its full-text index in a folder
// of the build's own naming.
std::optional<std::pair<std::string, std::string>> lexical_folder_of(
    const segments::model::MemoryIndexSegment& segment) {
  if (!segment.index || !segment.index->lexical()) return std::nullopt;
  const index::model::LexicalIndex& lexical = *segment.index->lexical();
  const std::optional<std::string> directory = index::model::lexical_index_directory(lexical);
  if (!directory) return std::nullopt;
  std::string name = fs::path(*directory).filename().string();
  if (!is_directory_name(name)) return std::nullopt;
  // An image names its folder, so the folder of an index held in memory is written first.
  if (Status written = index::model::write_deferred_lexical_directory(lexical); !written.ok()) {
    std::fprintf(stderr, "warning: the full-text index of segment %s was not written: %s\n",
                 common::json::escape_for_display(segment.segment_id).c_str(),
                 common::json::escape_for_display(written.error().to_string()).c_str());
    return std::nullopt;
  }
  return std::pair(std::move(name), lexical.reader.commit_metadata());
}

void set_encoded(SegmentImageFile& file, std::vector<uint8_t> bytes) {
  file.checksum =
      FileChecksum::of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  file.holds.file = file.checksum;
  file.bytes = std::move(bytes);
  file.kept = false;
}

}  // namespace

std::vector<SegmentImageFile> encode_segment_images(
    const segments::segmented::SegmentedMemoryIndex& index,
    const segments::model::SegmentManifest& manifest, const std::set<std::string>& chunkless,
    const SegmentImagesOnDisk& on_disk) {
  std::vector<SegmentImageFile> out;
  out.reserve(index.segments.size());
  std::map<std::string_view, const segments::model::SegmentManifestEntry*> entries;
  for (const segments::model::SegmentManifestEntry& entry : manifest.segments)
    entries.emplace(entry.segment_id, &entry);
  // Each segment's file on its own, on several threads (only changed ones are encoded, but every
  // one is looked at), then kept in segment order.
  std::vector<std::optional<SegmentImageFile>> files(index.segments.size());
  tbb::parallel_for(size_t{0}, index.segments.size(), [&](size_t i) {
    const segments::model::MemoryIndexSegment& segment = index.segments[i];
    const auto entry = entries.find(segment.segment_id);
    if (entry == entries.end() || !entry->second->records) return;
    std::optional<std::pair<std::string, std::string>> folder = lexical_folder_of(segment);
    if (!folder) return;
    SegmentImageFile file;
    file.file = segment_image_file(segment.segment_id);
    file.segment_id = segment.segment_id;
    file.holds = SegmentImageOnDisk{{}, *entry->second->records, folder->first, folder->second};
    const auto there = on_disk.find(file.file);
    if (there != on_disk.end() && there->second.records == file.holds.records &&
        there->second.lexical_directory == file.holds.lexical_directory &&
        there->second.lexical_fingerprint == file.holds.lexical_fingerprint) {
      // The same records, folder and commit: the file there is this image already.
      file.holds = there->second;
      file.checksum = there->second.file;
      file.kept = true;
    }
    std::vector<std::string> without_chunks;
    for (const std::string& doc_id : segment.doc_ids.items()) {
      if (chunkless.contains(doc_id)) without_chunks.push_back(doc_id);
    }
    std::sort(without_chunks.begin(), without_chunks.end());
    ImageTie tie;
    tie.segment_id = segment.segment_id;
    tie.segment_records = file.holds.records;
    tie.lexical_directory = file.holds.lexical_directory;
    tie.chunkless = std::move(without_chunks);
    file.tie = encode_tie(tie);
    if (!file.kept) {
      std::optional<std::vector<uint8_t>> bytes =
          encode_image(segment, file.holds.lexical_fingerprint, file.tie);
      if (!bytes) return;
      set_encoded(file, std::move(*bytes));
    }
    files[i] = std::move(file);
  });
  for (std::optional<SegmentImageFile>& file : files) {
    if (file) out.push_back(std::move(*file));
  }
  return out;
}

std::optional<SegmentImageFile> encode_kept_segment_image(
    const segments::segmented::SegmentedMemoryIndex& index, const SegmentImageFile& kept) {
  for (const segments::model::MemoryIndexSegment& segment : index.segments) {
    if (segment.segment_id != kept.segment_id) continue;
    const std::optional<std::pair<std::string, std::string>> folder = lexical_folder_of(segment);
    if (!folder || folder->first != kept.holds.lexical_directory ||
        folder->second != kept.holds.lexical_fingerprint) {
      return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> bytes =
        encode_image(segment, kept.holds.lexical_fingerprint, kept.tie);
    if (!bytes) return std::nullopt;
    SegmentImageFile file = kept;
    set_encoded(file, std::move(*bytes));
    return file;
  }
  return std::nullopt;
}

bool manifest_fits_records(const segments::model::SegmentManifest& manifest,
                           const FileChecksum& records) {
  return manifest.records_file && manifest.records_file->length == records.length &&
         manifest.records_file->crc32 == records.crc32;
}

CheckedSegmentImage check_segment_image(const StorePaths& paths,
                                        const segments::model::SegmentManifestEntry& entry,
                                        const FileChecksums& checksums, const FileChecksum& records,
                                        bool manifest_fits) {
  CheckedSegmentImage checked;
  if (!paths.root) return checked;
  const std::string file = segment_image_file(entry.segment_id);
  const fs::path path = *paths.root / file;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return checked;  // none yet: no problem to tell of
  const auto problem = [&](std::string_view reason) {
    checked.problem = fmt::format("{}: {}", path.string(), reason);
    checked.index.reset();
    return std::move(checked);
  };

  auto image = index::model::QueryImage::open(path.string());
  if (!image.ok()) {
    if (image.error().code() == ErrorCode::kFormatVersion) {
      return problem(fmt::format("an image of another version ({}); rebuilding from records",
                                 image.error().message()));
    }
    return problem(
        fmt::format("the image is damaged ({}); rebuilding from records", image.error().message()));
  }
  checked.read_checksum = FileChecksum{(*image)->size(), (*image)->file_crc32()};
  if (const std::vector<FileChecksum>* listed = listed_checksums(checksums, file);
      listed != nullptr &&
      std::find(listed->begin(), listed->end(), *checked.read_checksum) == listed->end()) {
    return problem(
        "the image is damaged: its length or CRC-32 is not one that metadata.json records; "
        "rebuilding from records");
  }
  const std::optional<std::span<const uint8_t>> section =
      (*image)->attachment(kSegmentImageSection);
  std::optional<ImageTie> tie = section ? decode_tie(*section) : std::nullopt;
  if (tie && tie->version != kSegmentRecordsTie && tie->version != kRecordsFileTie) {
    return problem("an image of another version; rebuilding from records");
  }
  if (!tie || tie->segment_id != entry.segment_id || !is_directory_name(tie->lexical_directory)) {
    return problem("the image is not one of this segment; rebuilding from records");
  }
  const bool written_with_these_records =
      tie->version == kRecordsFileTie
          ? tie->records_file == records
          : manifest_fits && entry.records && *entry.records == tie->segment_records;
  if (!written_with_these_records) {
    return problem("the image was written with other records; rebuilding from records");
  }
  Result<index::model::MemoryIndex> index = (*image)->index();
  if (!index.ok()) {
    return problem(
        fmt::format("the image is damaged ({}); rebuilding from records", index.error().message()));
  }
  // A segment builds its index with the default switches; an image of other ones ranks otherwise.
  const index::model::MemoryIndexOptions defaults;
  if (index->index_claim_tokens() != defaults.index_claim_tokens ||
      index->text_rerank_ngram() != defaults.text_rerank_ngram ||
      index->text_rerank_lcs() != defaults.text_rerank_lcs) {
    return problem("the image was built with other settings; rebuilding from records");
  }
  std::vector<std::string> doc_ids = entry.doc_ids;
  std::sort(doc_ids.begin(), doc_ids.end());
  std::vector<std::string_view> held(index->doc_u32_to_id().begin(), index->doc_u32_to_id().end());
  std::sort(held.begin(), held.end());
  if (!std::equal(doc_ids.begin(), doc_ids.end(), held.begin(), held.end())) {
    return problem(
        "the image holds other documents than segments.json assigns; rebuilding from "
        "records");
  }
  if (tie->chunkless && !std::includes(doc_ids.begin(), doc_ids.end(), tie->chunkless->begin(),
                                       tie->chunkless->end())) {
    return problem("the image is not one of this segment; rebuilding from records");
  }
  checked.image = std::move(image).value();
  checked.index = std::move(index).value();
  checked.lexical_directory = std::move(tie->lexical_directory);
  checked.doc_ids = std::move(doc_ids);
  checked.chunkless = std::move(tie->chunkless);
  checked.older_tie = tie->version == kRecordsFileTie;
  if (!checked.older_tie) {
    checked.on_disk =
        SegmentImageOnDisk{*checked.read_checksum, tie->segment_records, checked.lexical_directory,
                           std::string(checked.image->lexical_fingerprint())};
  }
  return checked;
}

std::optional<records::DocRecord> segment_image_record(const index::model::DocTable& docs,
                                                      const std::string& doc_id, bool chunkless) {
  // Decoded for the store, not kept by the index as well.
  std::optional<records::DocRecord> copy = docs.copy_of(doc_id);
  if (!copy) return std::nullopt;
  // The index gave a record without chunks one of its whole content; the store's has none.
  if (chunkless) copy->section_chunks.clear();
  if (copy->embedding) as_the_records_file_keeps(*copy->embedding);
  return copy;
}

OpenedSegmentImage open_segment_image(const StorePaths& paths,
                                      const segments::model::SegmentManifestEntry& entry,
                                      const FileChecksums& checksums, const FileChecksum& records,
                                      bool manifest_fits) {
  return open_segment_image(paths, entry,
                            check_segment_image(paths, entry, checksums, records, manifest_fits));
}

OpenedSegmentImage open_segment_image(const StorePaths& paths,
                                      const segments::model::SegmentManifestEntry& entry,
                                      CheckedSegmentImage checked) {
  OpenedSegmentImage opened;
  opened.rewrite = true;
  opened.problem = std::move(checked.problem);
  opened.read_checksum = checked.read_checksum;
  if (!paths.root || !checked.image || !checked.index) return opened;

  // The folder is the build's: when it does not open with the image's commit (missing, damaged,
  // rebuilt since), the build from the records deals with it.
  const fs::path directory = *paths.root / "segment-lexical" / checked.lexical_directory;
  Result<index::model::LexicalIndex> lexical =
      index::model::open_lexical_index(directory.string(), checked.image->lexical_fingerprint());
  if (!lexical.ok()) return opened;
  checked.index->attach_lexical(
      std::make_shared<const index::model::LexicalIndex>(std::move(lexical).value()));

  segments::model::MemoryIndexSegment segment;
  segment.segment_id = entry.segment_id;
  segment.doc_ids.edit() = std::move(checked.doc_ids);
  segment.index = std::make_shared<const index::model::MemoryIndex>(std::move(*checked.index));
  segment.image = std::move(checked.image);
  // An image written before the record keys, or with the older tie, is used, and written again
  // with them.
  opened.rewrite = !segment.image->has_record_keys() || checked.older_tie;
  if (!opened.rewrite) opened.on_disk = std::move(checked.on_disk);
  opened.segment = std::move(segment);
  return opened;
}

std::vector<std::string> sweep_segment_images(const StorePaths& paths,
                                              const std::vector<std::string>& keep) {
  std::vector<std::string> removed;
  if (!paths.root) return removed;
  const fs::path dir = *paths.root / kSegmentImagesDir;
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(dir, error))) return removed;
  const std::set<std::string> kept(keep.begin(), keep.end());
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string file =
        fmt::format("{}/{}", kSegmentImagesDir, it->path().filename().string());
    std::error_code kind_error;
    if (!it->is_regular_file(kind_error) || it->is_symlink(kind_error)) continue;
    if (!kept.contains(file)) stale.push_back(it->path());
  }
  if (error) {
    std::fprintf(stderr, "warning: segment sweep: %s: %s\n", shown(dir).c_str(),
                 error.message().c_str());
  }
  std::sort(stale.begin(), stale.end());
  for (const fs::path& path : stale) {
    std::error_code remove_error;
    fs::remove(path, remove_error);
    if (remove_error) {
      std::fprintf(stderr, "warning: segment sweep: %s: %s\n", shown(path).c_str(),
                   remove_error.message().c_str());
      continue;
    }
    removed.push_back(fmt::format("{}/{}", kSegmentImagesDir, path.filename().string()));
  }
  return removed;
}

}  // namespace kelvarin::pipeline::store
