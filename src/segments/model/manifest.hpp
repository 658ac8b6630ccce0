// The segment manifest: which documents form which segment of a segmented index, as the store
// keeps it in `segments.json`.
//
// JSON: {"generation": 7, "segments": [{"segment_id": "alpha", "doc_ids": ["d1", "d2"]}]}, keys
// in field order, pretty with two-space indentation when written for the store. The reader is
// strict: both keys of each object are required, a repeated key is refused naming the field, other
// keys are skipped, an object may be given as the array of its values in field order, and nothing
// but white space may follow the value. A value of the wrong shape is reported as expecting
// "struct SegmentManifest" or "struct SegmentManifestEntry".
#pragma once

#include <cstdint>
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

struct SegmentManifestEntry {
  std::string segment_id;
  std::vector<std::string> doc_ids;  // the segment's order

  bool operator==(const SegmentManifestEntry&) const = default;
};

struct SegmentManifest {
  uint64_t generation = 0;
  std::vector<SegmentManifestEntry> segments;  // the index's segment order

  bool operator==(const SegmentManifest&) const = default;

  std::string to_json() const;
  std::string to_json_pretty() const;

  static Result<SegmentManifest> from_json(std::string_view text);
  static Result<SegmentManifest> from_json_bytes(std::span<const std::uint8_t> bytes);
};

void write_json(common::json::Writer& w, const SegmentManifestEntry& entry);
Status read_json(const common::json::Value& v, SegmentManifestEntry& out);
void write_json(common::json::Writer& w, const SegmentManifest& manifest);
Status read_json(const common::json::Value& v, SegmentManifest& out);

}  // namespace kelvarin::segments::model
