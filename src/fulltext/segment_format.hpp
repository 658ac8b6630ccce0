// The byte layout of a segment image, shared by the builder, the merger and the reader; nothing
// outside the engine's segment code includes it.
//
//   header | field table (one entry per schema field) | sections, each 8-aligned | part crc |
//   footer
//
// Offsets are from the start of the image; 0 marks an absent section. The part crc (u32) covers
// the header, the field table and each indexed field's term offsets, term bytes and trie, the
// parts every open reads; the footer (fulltext/footer.hpp) covers everything before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fulltext/footer.hpp"
#include "fulltext/schema.hpp"
#include "fulltext/term_trie.hpp"

namespace kelvarin::fulltext::segment_format {

inline constexpr char kMagic[8] = {'K', 'V', 'F', 'T', 'S', 'E', 'G', '\0'};

// Bytes after the body: the part crc and the footer.
inline constexpr size_t kTrailerSize = 4 + kFooterSize;

struct ImageHeader {
  char magic[8];
  uint32_t version;
  uint32_t num_fields;
  uint32_t max_doc;
  uint32_t reserved;
  uint64_t stored_offsets_off;  // u64 × (max_doc + 1)
  uint64_t stored_bytes_off;
  uint64_t stored_bytes_len;
};
static_assert(sizeof(ImageHeader) == 48);

struct FieldHeader {
  uint32_t num_terms;
  uint8_t indexed;
  uint8_t record;
  uint8_t has_norms;
  uint8_t reserved;
  uint64_t total_tokens;
  uint64_t term_bytes_off;
  uint64_t term_bytes_len;
  uint64_t term_offsets_off;       // u32 × (num_terms + 1)
  uint64_t postings_offsets_off;   // u64 × (num_terms + 1) (bytes)
  uint64_t positions_offsets_off;  // u64 × (num_terms + 1) (bytes)
  uint64_t postings_off;           // per term (fulltext/postings.hpp), then padding
  uint64_t postings_len;           // bytes, padding included
  uint64_t num_postings;
  uint64_t positions_off;
  uint64_t positions_len;
  uint64_t norms_off;  // u32 × max_doc
  uint64_t trie_off;   // the terms' trie (fulltext/term_trie.hpp)
  uint64_t trie_nodes;
};
static_assert(sizeof(FieldHeader) == 120);

inline size_t align8(size_t n) {
  return (n + 7) & ~size_t{7};
}

// What one field holds, from which its sections are sized.
struct FieldShape {
  uint64_t num_terms = 0;
  uint64_t term_bytes = 0;
  uint64_t num_postings = 0;
  uint64_t postings_bytes = 0;   // padding included
  uint64_t positions_bytes = 0;  // ignored without positions
  uint64_t total_tokens = 0;
  uint64_t trie_nodes = 0;
};

// Where everything goes.
struct ImageLayout {
  ImageHeader header{};
  std::vector<FieldHeader> fields;
  size_t body_size = 0;  // the image is body_size + kTrailerSize bytes
};

// Places the sections of an image of `schema` holding `max_doc` documents; `shapes` has one entry
// per schema field (those of fields that are not indexed are ignored).
ImageLayout lay_out_image(const Schema& schema, const std::vector<FieldShape>& shapes,
                          uint32_t max_doc, uint64_t stored_bytes);

// A zeroed image of the layout's size with the header and field table written.
std::string start_image(const ImageLayout& layout);

// One field's postings, positions and trie in the image's form, made before the layout (they
// size it).
struct EncodedSections {
  std::vector<uint64_t> postings_offsets{0};
  std::vector<uint64_t> positions_offsets{0};
  std::string postings;
  std::string positions;
  term_trie::Built trie;

  // Copies them to the places `fh` gives them in the image starting at `image`.
  void write(const FieldHeader& fh, char* image) const;
};

}  // namespace kelvarin::fulltext::segment_format
