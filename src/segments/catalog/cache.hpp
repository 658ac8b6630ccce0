// The segment catalog cache file: a built catalog kept on disk under a fingerprint of the segments'
// identity and content, so that reopening an unchanged store loads the catalog instead of
// rebuilding it (SegmentCatalog::load_or_build).
//
//   const std::string fingerprint = catalog::catalog_fingerprint(segments);
//   const std::string path = catalog::catalog_cache_path(lexical_root, fingerprint);
//   auto catalog = catalog::SegmentCatalog::load_or_build(segments, generation, path, fingerprint);
//
// The file lies in "segment-catalog" beside the lexical root, named "{fingerprint}.bin". Its bytes
// are the compact positional encoding of index/core_file.hpp: version (u32, 1), fingerprint, then
// the catalog's fields in their declared order, maps and sets in byte order of their keys, so
// equal catalogs give identical files. The cache is an optimisation only: a file that is missing,
// unreadable, malformed, of another version or fingerprint, or inconsistent with the segments is
// silently rebuilt; a failed write prints a warning.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "segments/catalog/catalog.hpp"

namespace kelvarin::segments::model {
struct MemoryIndexSegment;
}  // namespace kelvarin::segments::model

namespace kelvarin::segments::catalog {

inline constexpr uint32_t kCatalogCacheVersion = 1;

// The content of a cache file.
struct PersistedSegmentCatalog {
  uint32_t version = kCatalogCacheVersion;
  std::string fingerprint;
  SegmentCatalog catalog;
};

// The lower-case hexadecimal SHA-256 over "vostrel-segment-catalog-v1" and, for each segment in
// ascending byte order of its id: the id and a zero byte; for each of its doc ids, the id and a
// zero byte, then, when its index holds that record, the content hash and each semantic tag
// followed by a zero byte. The generation is not part of it. A segment opened from a query image
// that carries its records' keys (QueryImage::record_keys) gives these bytes from the keys, so
// that an open decodes no record for it.
std::string catalog_fingerprint(std::span<const model::MemoryIndexSegment> segments);

// "{parent of the lexical root}/segment-catalog/{fingerprint}.bin" (the root itself when it has
// no parent).
std::string catalog_cache_path(std::string_view lexical_root, std::string_view fingerprint);

std::vector<uint8_t> encode_persisted_catalog(const PersistedSegmentCatalog& persisted);
// The same bytes without a copy of the catalog.
std::vector<uint8_t> encode_catalog_file(uint32_t version, std::string_view fingerprint,
                                         const SegmentCatalog& catalog);

// Decodes a cache file's content from the start of `bytes` (bytes after it are ignored). Every
// length and count is checked against the bytes left before anything is allocated, texts must be
// UTF-8, and a 32-bit field refuses the 8-byte integer form.
Result<PersistedSegmentCatalog> decode_persisted_catalog(std::span<const uint8_t> bytes);

// Writes `catalog`, the catalog of `segments`, to its cache file under `lexical_root` when no
// regular file of that name is there yet, through the crash-safe writer. For a catalog no build
// wrote, such as one patched by an edit's refresh, so that the next load of these segments finds
// it; a file already there is left alone (a damaged one is still rebuilt by load_or_build).
Status store_catalog_cache(std::string_view lexical_root,
                           std::span<const model::MemoryIndexSegment> segments,
                           const SegmentCatalog& catalog);

// Whether a decoded file may stand for the catalog of these segments: version 1, the same
// fingerprint, segment ids equal to the segments' sorted ids, the segment count, the keys of the
// summaries, the profiles and the positions exactly the segment ids (every summary and profile
// present), and each position the segment's place in the list.
bool accepts_persisted_catalog(const PersistedSegmentCatalog& persisted,
                               std::span<const model::MemoryIndexSegment> segments,
                               std::string_view fingerprint);

}  // namespace kelvarin::segments::catalog
