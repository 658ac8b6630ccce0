// The segment manifest: which documents form which segment of a segmented index, as the store
// keeps it in `segments.json`.
//
// JSON: {"generation": 7, "segments": [{"segment_id": "alpha", "doc_ids": ["d1", "d2"]}]}, keys
// in field order, pretty with two-space indentation when written for the store. A store's
// checkpoint adds "records_file" ({"length", "crc32"}: the records file the manifest was written
// with) after "segments", and "records" ({"length", "crc32c"}: the digest of the segment's
// records, records_digest) after each entry's "doc_ids"; both are left out when absent (a manifest
// written before they were kept). The reader is strict: the other keys of each object are
// required, a repeated key is refused naming the field, other keys are skipped, an object may be
// given as the array of its values in field order, and nothing but white space may follow the
// value. A value of the wrong shape is reported as expecting "struct SegmentManifest" or "struct
// SegmentManifestEntry".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::common::json {
class Writer;
class Value;
}  // namespace kelvarin::common::json

namespace kelvarin::segments::model {

// The length and CRC-32C of a segment's records as the store's records file writes them, one
// after the other in the entry's doc-id order: what ties a segment's image to its records alone,
// so that a checkpoint leaves the image of a segment whose records did not change as it is.
struct SegmentRecordsDigest {
  uint64_t length = 0;
  uint32_t crc32c = 0;

  bool operator==(const SegmentRecordsDigest&) const = default;
};

// The length and (zlib) CRC-32 of the records file, as the store's metadata lists it.
struct RecordsFileChecksum {
  uint64_t length = 0;
  uint32_t crc32 = 0;

  bool operator==(const RecordsFileChecksum&) const = default;
};

struct SegmentManifestEntry {
  std::string segment_id;
  std::vector<std::string> doc_ids;  // the segment's order
  std::optional<SegmentRecordsDigest> records = std::nullopt;

  bool operator==(const SegmentManifestEntry&) const = default;
};

struct SegmentManifest {
  uint64_t generation = 0;
  std::vector<SegmentManifestEntry> segments;  // the index's segment order
  // The records file the entries' digests were taken from.
  std::optional<RecordsFileChecksum> records_file = std::nullopt;

  bool operator==(const SegmentManifest&) const = default;

  std::string to_json() const;
  std::string to_json_pretty() const;

  static Result<SegmentManifest> from_json(std::string_view text);
  static Result<SegmentManifest> from_json_bytes(std::span<const std::uint8_t> bytes);
};

void write_json(common::json::Writer& w, const SegmentRecordsDigest& digest);
Status read_json(const common::json::Value& v, SegmentRecordsDigest& out);
void write_json(common::json::Writer& w, const RecordsFileChecksum& checksum);
Status read_json(const common::json::Value& v, RecordsFileChecksum& out);
void write_json(common::json::Writer& w, const SegmentManifestEntry& entry);
Status read_json(const common::json::Value& v, SegmentManifestEntry& out);
void write_json(common::json::Writer& w, const SegmentManifest& manifest);
Status read_json(const common::json::Value& v, SegmentManifest& out);

}  // namespace kelvarin::segments::model
