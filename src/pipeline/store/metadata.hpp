// What a store directory says about itself (`metadata.json`), and the inspection records through
// which the status and index-inspection commands report a store and its query snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "pipeline/config.hpp"

namespace kelvarin::common::json {
class Writer;
class Value;
}  // namespace kelvarin::common::json

namespace kelvarin::pipeline::store {

inline constexpr uint32_t kStoreSchemaVersion = 1;
inline constexpr std::string_view kStoreLayoutVersion = "index-store-v1";

// One content of a store file: its length in bytes and zlib's CRC-32 of its bytes. JSON:
// {"length": ..., "crc32": ...}, both required.
struct FileChecksum {
  uint64_t length = 0;
  uint32_t crc32 = 0;

  bool operator==(const FileChecksum&) const = default;

  static FileChecksum of(std::string_view bytes);
};

// Store file, by its path under the store root ("semantic/records.json"), to the contents it may
// hold: a writer lists the content it is about to write beside the ones that may still be there,
// so that a crash between two writes never makes an intact file look damaged.
using FileChecksums = std::map<std::string, std::vector<FileChecksum>>;

// The contents `checksums` allows for `file`, or null when it names none (as in a store written
// before checksums were kept): such a file is taken as it is.
const std::vector<FileChecksum>* listed_checksums(const FileChecksums& checksums,
                                                  std::string_view file);

// The content of `metadata.json`. JSON: the four keys in field order, all required on read
// (other keys skipped), then "file_checksums" when there are any (an object of the files, each an
// array of FileChecksum), then "index_layout" when known; written pretty with two-space
// indentation, no trailing newline.
struct StoreMetadata {
  uint32_t schema_version = kStoreSchemaVersion;
  std::string layout_version{kStoreLayoutVersion};
  std::string crate_version;     // the release that last wrote the file; never compared
  std::string index_location;    // "in_memory", "under_corpus_root" or "explicit"; never compared
  FileChecksums file_checksums;  // empty in a store written before they were kept
  // "single" or "segmented": the layout of the store's writer, so that a reader need not guess
  // it from the files. None in a store written before it was kept (or by an older release).
  std::optional<std::string> index_layout;

  bool operator==(const StoreMetadata&) const = default;

  std::string to_json_pretty() const;
  static Result<StoreMetadata> from_json(std::string_view text);
};

void write_json(common::json::Writer& w, const StoreMetadata& metadata);
Status read_json(const common::json::Value& v, StoreMetadata& out);
void write_json(common::json::Writer& w, const FileChecksum& checksum);
Status read_json(const common::json::Value& v, FileChecksum& out);

// The location word of `metadata.json`.
std::string_view index_location_word(const config::IndexLocation& location);

// The layout word of `metadata.json` for an index mode.
inline constexpr std::string_view kSingleLayoutWord = "single";
inline constexpr std::string_view kSegmentedLayoutWord = "segmented";
std::string_view index_layout_word(const config::IndexMode& mode);

}  // namespace kelvarin::pipeline::store

namespace kelvarin::pipeline::store {

// Inspections are made on request and never stored. Their JSON forms are the commands' business.

struct MemoryIndexSegmentInspection {
  std::string segment_id;  // "global" for the single layout
  uint64_t document_count = 0;
  std::vector<std::string> doc_ids;
  // The segment's routing profile sizes; 0 for the single layout.
  uint64_t profile_term_count = 0;
  uint64_t profile_entity_count = 0;
  uint64_t profile_topic_count = 0;
  uint64_t profile_local_memory_count = 0;

  bool operator==(const MemoryIndexSegmentInspection&) const = default;
};

struct MemoryIndexSnapshotInspection {
  std::string layout;  // "single" or "segmented"
  uint64_t segment_count = 0;
  uint64_t global_document_count = 0;
  std::vector<MemoryIndexSegmentInspection> segments;

  bool operator==(const MemoryIndexSnapshotInspection&) const = default;
};

struct IndexStoreInspection {
  uint64_t source_document_count = 0;
  uint64_t record_count = 0;
  bool dirty = false;
  uint64_t store_revision = 0;
  uint64_t snapshot_revision = 0;
  std::vector<std::string> tombstones;  // ascending by bytes
  std::optional<MemoryIndexSnapshotInspection> snapshot;

  bool operator==(const IndexStoreInspection&) const = default;
};

}  // namespace kelvarin::pipeline::store
