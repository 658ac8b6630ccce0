// The binary core of a memory index: the sixteen tables that are costly to build, and their
// compact positional encoding.
//
// The file has no header, magic, version or checksum; a byte's meaning comes from its position
// alone. Values:
//   unsigned integers  0..250 as one byte; 0xFB + 2 bytes, 0xFC + 4 bytes, 0xFD + 8 bytes
//                      (little-endian). The writer uses the shortest form, the reader takes any.
//   32-bit floats      the 4 IEEE 754 bytes, little-endian, bit for bit.
//   texts              byte length, then the UTF-8 bytes.
//   lists, maps        element count, then the elements (a map entry is its key, then its value).
//   records, pairs     their fields one after another.
// Maps are written in byte order of their keys, so equal tables always give identical bytes.
//
// The decoder trusts nothing: a text length is checked against the bytes left before anything
// is reserved, and no declared count reserves more than 1 MiB ahead of the data. It checks only
// the encoding; whether the numbers inside fit their tables is checked by the index load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "index/model_types.hpp"
#include "index/records.hpp"

namespace kelvarin::index::model {

// Hash maps keyed by text that can be probed with a string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Document id to record. A plain hash map: the full-text build takes exactly this type.
using DocMap = std::unordered_map<std::string, DocRecord>;

// The sixteen persisted tables of a memory index, in their stored order. See index/model.hpp
// for what each holds.
struct PersistedMemoryCore {
  TextMap<std::vector<EntityPosting>> entity_to_docs;
  TextMap<std::vector<TermPosting>> term_to_docs;
  TextMap<std::vector<TermPosting>> claim_to_docs;
  TextMap<std::vector<std::string>> topic_to_docs;
  TextMap<std::vector<std::string>> doc_type_to_docs;
  TextMap<uint32_t> doc_id_to_u32;
  std::vector<std::string> doc_u32_to_id;
  TextMap<uint32_t> chunk_id_to_u32;
  std::vector<ChunkMeta> chunks;
  std::vector<std::vector<uint32_t>> doc_to_chunks;
  TextMap<uint32_t> term_lexicon;
  TextMap<uint32_t> entity_lexicon;
  std::vector<std::vector<ChunkPosting>> term_postings_chunk;
  std::vector<std::vector<ChunkPosting>> entity_postings_chunk;
  std::vector<std::vector<uint32_t>> chunk_terms;
  std::vector<std::vector<uint32_t>> chunk_entities;

  bool operator==(const PersistedMemoryCore&) const = default;

  // The encoded tables (the whole core file).
  std::vector<uint8_t> encode() const;

  // Decodes a core from the start of `bytes`; also returns how many bytes it used. Bytes after
  // the core are not looked at. A repeated map key keeps its later value.
  static Result<std::pair<PersistedMemoryCore, size_t>> decode_core(std::span<const uint8_t> bytes);

  // Checks every number against the table it indexes: document numbers, chunk numbers, term and
  // entity numbers and the lengths of the per-document, per-chunk, per-term and per-entity lists.
  // Fails with "invalid binary core: {reason}".
  Status validate() const;
};

}  // namespace kelvarin::index::model

namespace kelvarin::index::core_file {

// Appends encoded values to a byte buffer.
class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}

  void unsigned_int(uint64_t v) {
    if (v <= 250) {
      out_.push_back(static_cast<uint8_t>(v));
    } else {
      unsigned_int_long(v);
    }
  }
  void f32(float v);
  void text(std::string_view s);

 private:
  void unsigned_int_long(uint64_t v);

  std::vector<uint8_t>& out_;
};

// Reads encoded values from the front of a byte slice, failing at the first fault with the
// decoder's messages: "Unexpected end of input (need N more bytes)", "Invalid integer type:
// expected u32, found u64" (also u128 for 0xFE and "reserved" for 0xFF), "UTF-8 error at byte
// offset N: ...".
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in) : in_(in) {}

  Result<uint64_t> u64();
  Result<uint32_t> u32();
  Result<float> f32();
  Result<std::string> text();

  // The same reads without a Result per value, for the table decoder's inner loops: false on a
  // fault, whose error then waits in take_error().
  bool read_u64(uint64_t& out) { return read_unsigned(out, false); }
  bool read_u32(uint32_t& out) {
    uint64_t v = 0;
    if (!read_unsigned(v, true)) return false;
    out = static_cast<uint32_t>(v);  // at most 4 payload bytes were read
    return true;
  }
  bool read_f32(float& out);
  bool read_text(std::string& out);
  Error take_error() { return std::move(error_); }

  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }

 private:
  bool read_unsigned(uint64_t& out, bool is_u32) {
    if (pos_ < in_.size() && in_[pos_] <= 250) {
      out = in_[pos_++];
      return true;
    }
    return read_unsigned_slow(out, is_u32);
  }
  bool read_unsigned_slow(uint64_t& out, bool is_u32);
  bool fail(Error error) {
    error_ = std::move(error);
    return false;
  }
  bool end_of_input(size_t need);

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  Error error_;
};

// The length of the longest valid UTF-8 prefix of `bytes`, and a description of the sequence
// that stops it; the description is empty when the whole text is valid.
std::pair<size_t, std::string> utf8_valid_prefix(std::string_view bytes);

// How many elements a list or map of `count` declared elements may reserve before they arrive:
// never more than 1 MiB of `element_size`-byte elements.
size_t capped_reservation(uint64_t count, size_t element_size);

}  // namespace kelvarin::index::core_file
