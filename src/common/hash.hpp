// Hashes used across kelvarin: FNV-1a 64 for the stable identifiers (fast, fixed forever, hashed
// component by component), SipHash-1-3 for the keys of stored caches and state files, and SHA-256
// for content hashes, plus lower-case hexadecimal helpers.
//
//   common::hash::Fnv1a64 h;             // incremental
//   h.update(doc_id); h.update_byte(0xFF);
//   std::string digits = common::hash::hex_u64(h.digest());   // 16 digits, zero-padded
//
//   std::string hex = common::hash::sha256_hex(bytes);        // 64 lower-case digits
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace kelvarin::common::hash {

// ---- FNV-1a 64 ------------------------------------------------------------------------------

inline constexpr uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ULL;  // 14695981039346656037
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ULL;             // 1099511628211

// The published 64-bit FNV-1a: for each byte, xor then multiply by the prime (mod 2^64).
struct Fnv1a64 {
  uint64_t state = kFnv1a64OffsetBasis;

  constexpr void update_byte(uint8_t byte) {
    state ^= byte;
    state *= kFnv1a64Prime;
  }
  constexpr void update(std::string_view bytes) {
    for (char c : bytes)
      update_byte(static_cast<uint8_t>(c));
  }
  void update(const void* data, size_t size) {
    update(std::string_view(static_cast<const char*>(data), size));
  }
  constexpr uint64_t digest() const { return state; }
};

constexpr uint64_t fnv1a64(std::string_view bytes) {
  Fnv1a64 h;
  h.update(bytes);
  return h.digest();
}

// ---- SipHash-1-3 ------------------------------------------------------------------------------

// SipHash with one compression round per 8-byte block and three finalisation rounds, under the
// all-zero 128-bit key: the keyless 64-bit hash whose values name stored files, so it is fixed
// forever. Values are fed as typed pieces, so that ("ab", "c") and ("a", "bc") differ:
//
//   common::hash::SipHasher13 h;
//   h.write_str("alice"); h.write_str("s1");   // each text's bytes, then 0xFF
//   h.write_u64(42);                           // 8 bytes, little-endian
//   std::string name = common::hash::hex_u64(h.finish());
class SipHasher13 {
 public:
  // Raw bytes, with no separator.
  void write(std::string_view bytes);
  // A text: its UTF-8 bytes, then the byte 0xFF (which no UTF-8 text holds).
  void write_str(std::string_view text);
  // An integer as 8 bytes, least significant first.
  void write_u64(uint64_t value);
  // An optional text: 0 when absent, else 1 and the text.
  void write_optional_str(const std::optional<std::string>& text);
  // A list of texts: their count, then each text.
  void write_strs(std::span<const std::string> texts);
  // The hash of everything written so far; writing may go on afterwards.
  uint64_t finish() const;

 private:
  void compress(uint64_t block);

  uint64_t v0_ = 0x736f6d6570736575ULL;  // "somepseudorandomlygeneratedbytes" xor the zero key
  uint64_t v1_ = 0x646f72616e646f6dULL;
  uint64_t v2_ = 0x6c7967656e657261ULL;
  uint64_t v3_ = 0x7465646279746573ULL;
  uint64_t tail_ = 0;        // the bytes of the unfinished block, little-endian
  size_t tail_size_ = 0;     // 0..7
  uint64_t total_size_ = 0;  // every byte written, mod 2^64
};

// ---- SHA-256 ----------------------------------------------------------------------------------

using Sha256Digest = std::array<uint8_t, 32>;

// Incremental SHA-256 over OpenSSL's EVP interface. Move-only. After finish() the object starts
// over, as if newly constructed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(const void* data, size_t size);
  Sha256Digest finish();
  std::string finish_hex();  // 64 lower-case hexadecimal digits

 private:
  void reset();
  evp_md_ctx_st* ctx_;  // owned; null only after a move
};

// One-shot SHA-256. Short inputs (ids, keys, paths) are hashed without OpenSSL, so that a command
// hashing only those never loads it; the digest is the same either way.
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// ---- hexadecimal ------------------------------------------------------------------------------

// Exactly 16 lower-case hexadecimal digits, most significant first, zero-padded on the left.
std::string hex_u64(uint64_t value);
// Lower-case hexadecimal digits without leading zeros ("0" for zero).
std::string hex_u64_unpadded(uint64_t value);

// Two lower-case hexadecimal digits per byte, in order.
std::string to_hex(std::span<const uint8_t> bytes);
std::string to_hex(std::string_view bytes);

}  // namespace kelvarin::common::hash
