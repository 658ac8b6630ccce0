// The history entry of one chunk, kept by the store for every chunk it has indexed, and its JSON
// form (the lifecycle of the records file and the separate lifecycle list file).
//
// A record type, below the text layer: the temporal fact store reads the chunk versions too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/shared_map.hpp"

namespace kelvarin::common::json {
class Writer;
class Value;
class Stream;
}  // namespace kelvarin::common::json

namespace kelvarin::records {

// JSON: the eight keys in field order, absent optionals as null. The optionals may be left out
// of an object (and read as absent); every other key is required. An object or the array of the
// values in field order is read; unknown keys are skipped.
struct ChunkLifecycleMeta {
  std::string chunk_id;     // the chunk's stable id; the key the store keeps the entry under
  std::string doc_id;       // the document that holds or held the chunk
  std::string lineage_key;  // ties the versions of one chunk together across revisions
  uint32_t version = 1;     // 1 for the first chunk of a lineage, one more for each successor
  bool is_latest = false;   // the current chunk of its lineage
  std::optional<std::string> supersedes_chunk_id;
  uint64_t updated_at_ms = 0;                // last change, milliseconds since the Unix epoch
  std::optional<std::string> change_reason;  // "bootstrap" or "upsert"

  bool operator==(const ChunkLifecycleMeta&) const = default;

  std::string to_json() const;
  static Result<ChunkLifecycleMeta> from_json(std::string_view text);
};

// The store's lifecycle: entries by chunk id; copies share entries until changed.
using ChunkLifecycleMap = common::SharedMap<std::string, ChunkLifecycleMeta>;

// The lifecycle list file: a JSON array of entries, compact or pretty (two-space indentation),
// no trailing newline. Reading fails as a whole at the first bad entry.
std::string chunk_lifecycle_to_json(std::span<const ChunkLifecycleMeta> entries);
std::string chunk_lifecycle_to_json_pretty(std::span<const ChunkLifecycleMeta> entries);
Result<std::vector<ChunkLifecycleMeta>> chunk_lifecycle_from_json(std::string_view text);

void write_json(common::json::Writer& w, const ChunkLifecycleMeta& meta);
Status read_json(const common::json::Value& v, ChunkLifecycleMeta& out);
Status read_json(common::json::Stream& s, ChunkLifecycleMeta& out);

}  // namespace kelvarin::records
