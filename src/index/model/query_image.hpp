// A query image: what queries read of one memory index (the document table, the lexicon lookups,
// the document postings, the per-document tables, the participation postings and the filter
// bitmaps) and its records, in one file laid out to be read in place. The query cache keeps one
// per configuration, so a warm query maps a file instead of decoding and rebuilding an index.
//
//   auto bytes = encode_query_image(index, lexical_fingerprint, attachments);   // a built index
//   auto image = QueryImage::open(path);        // checks size and checksum, then maps the file
//   auto index = (*image)->index();             // tables read in place; records on first use
//
// The file: a header (magic "KVQIMAGE", format version, CRC-32C of everything after the first 16
// bytes (zlib's CRC-32 in images of version 5, which still open, as do those of version 6, which
// lack the record keys), file size, section count), a table of sections (id, offset, length) and
// the sections, each a run of blocks (a 64-bit length, the payload, padding to 8 bytes). Arrays are
// stored as the flat tables hold them (index/model/flat_tables.hpp), little-endian; the rest is in
// the core file's value encoding (index/core_file.hpp). Opening checks the checksum over every byte
// (reading the file, not the mapping, so the check leaves the pages unmapped) and the structure of
// every table it maps; a record is checked when it is decoded, and one that fails reads as absent.
// A damaged or foreign file is a kCorrupt error, another version a kFormatVersion one.
//
// An index opened from an image has no binary core: the tables that only a build, a store or an
// export reads stay empty, and to_bytes() refuses it. It holds no full-text index; the caller
// opens the directory whose commit the image names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::index::model {

class MemoryIndex;

// The version of the layout described above.
inline constexpr uint32_t kQueryImageVersion = 7;
// The last version without the record keys (see QueryImage::record_keys); its images still open.
inline constexpr uint32_t kQueryImageKeylessVersion = 6;
// The last version whose checksum is zlib's CRC-32; its images still open.
inline constexpr uint32_t kQueryImageZlibVersion = 5;

// A section a caller stores beside the index; ids from kFirstAttachmentId up.
inline constexpr uint32_t kFirstAttachmentId = 1000;
struct ImageAttachment {
  uint32_t id = 0;
  std::string bytes;
};

// The image of a built index whose records it holds, every document numbered both ways and no
// posting naming an id outside the document table (every index a build makes). Errors:
// kInvalidArgument naming what does not hold.
Result<std::vector<uint8_t>> encode_query_image(const MemoryIndex& index,
                                                std::string_view lexical_fingerprint,
                                                std::span<const ImageAttachment> attachments = {});

class QueryImage : public std::enable_shared_from_this<QueryImage> {
 public:
  struct OpenOptions {
    // Whether file_crc32() is wanted: for an image checked by CRC-32C it costs a second CRC over
    // every byte, so a caller that never lists the file's zlib CRC-32 turns it off.
    bool file_crc32 = true;
  };
  // Opens the image in the regular file `path` (never through a symbolic link).
  static Result<std::shared_ptr<const QueryImage>> open(const std::string& path,
                                                        const OpenOptions& options);
  static Result<std::shared_ptr<const QueryImage>> open(const std::string& path) {
    return open(path, OpenOptions{});
  }
  // The image in `bytes` (kept by the image).
  static Result<std::shared_ptr<const QueryImage>> from_bytes(std::vector<uint8_t> bytes);

  ~QueryImage();
  QueryImage(const QueryImage&) = delete;
  QueryImage& operator=(const QueryImage&) = delete;

  // The memory index over the image. Errors: kCorrupt when a table does not hold together.
  Result<MemoryIndex> index() const;

  // The fingerprint of the full-text index written with the image.
  std::string_view lexical_fingerprint() const { return lexical_fingerprint_; }
  // A caller's section, if the image has it.
  std::optional<std::span<const uint8_t>> attachment(uint32_t id) const;
  // The image's bytes with the caller's section `id` (kFirstAttachmentId up) holding `bytes`
  // instead, or added after the others; every other section is copied as it is. Lets a caller
  // restate what it keeps beside an index without encoding the index again. The result is of the
  // current version: an image of version 6 gains its record keys there (its records read once;
  // kInvalidArgument when one cannot be read).
  Result<std::vector<uint8_t>> with_attachment(uint32_t id, std::string_view bytes) const;
  // What a reader needing no more of a record than its id, content hash and semantic tags (a
  // segment catalog's fingerprint) reads instead of decoding it: every record's, in ascending
  // byte order of the ids, viewing the image's bytes (valid while the image lives). None when the
  // image has none (written at version 6) or they do not hold together.
  struct RecordKey {
    std::string_view doc_id;
    std::string_view content_hash;
    std::vector<std::string_view> semantic_tags;
  };
  std::optional<std::vector<RecordKey>> record_keys() const;
  // Whether the image has them (every image of the current version), without reading them.
  bool has_record_keys() const;

  // The checksum in the header (of everything after its first 16 bytes) and the file's size.
  uint32_t checksum() const { return checksum_; }
  // The checksum in the header of encoded image bytes (0 when they are too short for one).
  static uint32_t header_checksum(std::span<const uint8_t> bytes);
  uint64_t size() const { return bytes_.size(); }
  // zlib's CRC-32 of the whole file, header included (as a store lists its files' contents); 0
  // when an image checked by CRC-32C was opened with file_crc32 off.
  uint32_t file_crc32() const { return file_crc32_; }

  struct Section {
    uint32_t id = 0;
    std::span<const uint8_t> bytes;
  };

 private:
  QueryImage() = default;
  static Result<std::shared_ptr<const QueryImage>> parse(std::shared_ptr<QueryImage> image);
  std::optional<std::span<const uint8_t>> section(uint32_t id) const;

  // Exactly one of the two holds the bytes.
  std::vector<uint8_t> owned_;
  void* mapped_ = nullptr;
  size_t mapped_size_ = 0;

  std::span<const uint8_t> bytes_;
  std::vector<Section> sections_;
  std::string lexical_fingerprint_;
  uint32_t checksum_ = 0;
  uint32_t file_crc32_ = 0;
};

}  // namespace kelvarin::index::model
