// The compiled form of a LexicalStore (compile_image) and the view that reads it in place.
//
// The build makes the image once from the lexicons and compiles it into the program, so that a
// process reads the store where it lies: no decompression, parsing, stemming or allocation. A
// lookup reads the small bucket table, which soon stays resident, and then one place: its
// bucket, with the blocks of the bucket's keys right after it. (The kernel maps the pages around
// each page read from the program file, so every separate place read costs resident memory.)
// All numbers are little-endian 32-bit values; offsets count from the image's first byte; a text
// is its length in LEB128 and its bytes.
//
//   header   64 bytes: "kvlexmap", version, key count, link count, bucket count (a power of
//            two), bucket bytes, zeros
//   buckets  bucket count x the offset of a bucket; a key's bucket is picked by the low bits of
//            its hash
//   keys     key count x the offset of a block, in byte order of the keys
//   then every bucket, in order:
//     key count, key count x tag (the high half of the key's hash), key count x block offset
//     the blocks of its keys, in byte order of the keys, each at a multiple of four:
//       link count, key (the offset of its text)
//       link count x {confidence (float bits), text, key, relation}, strongest first
//       the texts of the key and its links, each once, then zeros to a multiple of four
//
// Keys, lists and texts are placed in one order fixed by the store, so the same store gives the
// same bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "text/query_expansion.hpp"

namespace kelvarin::text::query_expansion::image {

inline constexpr std::string_view kMagic = "kvlexmap";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 64;
// Keys per bucket, on average at most: the bucket table stays a few pages, a bucket one place.
inline constexpr std::size_t kKeysPerBucket = 16;
inline constexpr std::size_t kBlockHeaderBytes = 8;
inline constexpr std::size_t kLinkBytes = 16;

inline std::uint32_t load_u32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  return value;
}

// The hash that places a key in its bucket: FNV-1a, whose low bits alone spread poorly over a
// power-of-two table, finished with MurmurHash3's 64-bit mix.
inline std::uint64_t key_hash(std::string_view key) {
  std::uint64_t h = common::hash::fnv1a64(key);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The text at `offset`.
inline std::string_view text_at(const std::uint8_t* image, std::uint32_t offset) {
  const std::uint8_t* at = image + offset;
  std::size_t length = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t byte = *at++;
    length |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) break;
  }
  return {reinterpret_cast<const char*>(at), length};
}

// The link whose record is at `record`.
inline LexicalStore::Link link_at(const std::uint8_t* image, const std::uint8_t* record) {
  return {{{text_at(image, load_u32(record + 4)), text_at(image, load_u32(record + 8))}},
          std::bit_cast<float>(load_u32(record)),
          static_cast<Relation>(load_u32(record + 12))};
}

}  // namespace kelvarin::text::query_expansion::image

namespace kelvarin::text::query_expansion {

// An image whose header and size have been checked.
class LexicalStore::Image {
 public:
  // The image in `bytes`, or why they are not one.
  static Result<Image> open(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const { return data_; }
  std::size_t key_count() const { return key_count_; }
  // The key at position `i` in byte order.
  std::string_view key(std::size_t i) const;
  // The first link record of `key` and the number of its links; {null, 0} when it has none.
  std::pair<const std::uint8_t*, std::size_t> find(std::string_view key) const;

 private:
  const std::uint8_t* data_ = nullptr;
  const std::uint8_t* buckets_ = nullptr;
  const std::uint8_t* keys_ = nullptr;
  std::uint32_t bucket_mask_ = 0;
  std::uint32_t key_count_ = 0;
};

}  // namespace kelvarin::text::query_expansion
