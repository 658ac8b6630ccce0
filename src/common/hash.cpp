/*
 * Computes 64-bit SipHash-1-3 values and SHA-256 digests, and spells numbers and bytes as
 * hexadecimal text. The SipHash side gathers bytes into 8-byte blocks, mixes a block into four
 * state words as soon as it is full, and finishes on a copy of that state. SHA-256 takes two
 * routes: the incremental class keeps an OpenSSL context that it starts again after a digest,
 * while the one-shot function hashes inputs up to 16 KiB with local code and hands longer ones to
 * OpenSSL. A failed OpenSSL call ends the process, so callers have no error to check.
 */
#include "common/hash.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/openssl.hpp"

namespace kelvarin::common::hash {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// OpenSSL fails here only when out of memory or when SHA-256 is missing from the build; neither
// leaves anything sensible to do.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fatal: SHA-256: %s failed\n", what);
  std::abort();
}

// b must lie in 1..63: with 0 or 64 one of the two shifts would span the full width, which is
// undefined.
constexpr uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

// One SipRound.
constexpr void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

// ---- SipHash-1-3

void SipHasher13::compress(uint64_t block) {
  // The block enters v3 before the round and v0 after it; changing this order changes the hash
  // values.
  v3_ ^= block;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

void SipHasher13::write(std::string_view bytes) {
  total_size_ += bytes.size();
  for (char c : bytes) {
    // The cast to uint8_t matters for bytes from 0x80 up: a signed char would be sign-extended and
    // set the bits of the later bytes too. The third byte of a block (tail_size_ 2) lands in bits
    // 16..23.
    tail_ |= uint64_t{static_cast<uint8_t>(c)} << (8 * tail_size_);
    if (++tail_size_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
}

void SipHasher13::write_str(std::string_view text) {
  write(text);
  write(std::string_view("\xFF", 1));
}

void SipHasher13::write_u64(uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<char>(value >> (8 * i));
  // Going through write lets the integer straddle two blocks when the tail already holds some
  // bytes.
  write(std::string_view(bytes, 8));
}

void SipHasher13::write_optional_str(const std::optional<std::string>& text) {
  write_u64(text ? 1 : 0);
  if (text) write_str(*text);
}

void SipHasher13::write_strs(std::span<const std::string> texts) {
  write_u64(texts.size());
  for (const std::string& text : texts)
    write_str(text);
}

uint64_t SipHasher13::finish() const {
  // The rounds run on copies, which is what lets this const method leave the running state and the
  // unfinished block as they were.
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The tail fills at most the low seven bytes, so the top byte is free for the length mod 256.
  // After 10 written bytes, two sit in the tail and the top byte is 0x0A.
  const uint64_t last = tail_ | (total_size_ << 56);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i)
    sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// ---- SHA-256

Sha256::Sha256() : ctx_(openssl::functions().EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) die("EVP_MD_CTX_new");
  reset();
}

Sha256::~Sha256() {
  // A moved-from hasher holds no context and needs no library.
  if (ctx_ != nullptr) openssl::functions().EVP_MD_CTX_free(ctx_);
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) openssl::functions().EVP_MD_CTX_free(ctx_);
    // Emptying the source leaves one owner, so the context is freed once.
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::reset() {
  const openssl::Functions& ssl = openssl::functions();
  // The same context is started again instead of being reallocated; the constructor and finish
  // both rely on this.
  if (ssl.EVP_DigestInit_ex(ctx_, ssl.EVP_sha256(), nullptr) != 1) die("EVP_DigestInit_ex");
}

void Sha256::update(std::string_view bytes) {
  update(bytes.data(), bytes.size());
}

void Sha256::update(const void* data, size_t size) {
  // An empty view may carry a null pointer, so it goes no further.
  if (size == 0) return;
  if (openssl::functions().EVP_DigestUpdate(ctx_, data, size) != 1) die("EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (openssl::functions().EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 ||
      length != digest.size()) {
    die("EVP_DigestFinal_ex");
  }
  // A finalised context takes no more data until it is initialised again.
  reset();
  return digest;
}

std::string Sha256::finish_hex() {
  return to_hex(finish());
}

namespace {

// ---- short one-shot SHA-256 (FIPS 180-4)
//
// The short commands hash a few short texts (a session id, a socket's folder) and nothing else:
// loading and initialising libcrypto for them would cost several milliseconds, while the hash of a
// short text costs a few microseconds here. Longer inputs go to OpenSSL, whose code uses the
// processor's SHA instructions.

constexpr size_t kShortSha256Bytes = 16 * 1024;

constexpr uint32_t kSha256Round[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie in 1..31, for the same reason as in rotl.
constexpr uint32_t sha256_rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// Reads exactly 64 bytes from block and folds them into state, so blocks must be passed in message
// order.
void sha256_block(uint32_t (&state)[8], const unsigned char* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  }
  // Words 16 to 63 are derived from earlier ones, which is why this loop must run upwards.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = sha256_rotr(w[i - 15], 7) ^ sha256_rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = sha256_rotr(w[i - 2], 17) ^ sha256_rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t s1 = sha256_rotr(e, 6) ^ sha256_rotr(e, 11) ^ sha256_rotr(e, 25);
    // The bracketed term takes the bit of f where e has a 1 and the bit of g where it has a 0.
    const uint32_t t1 = h + s1 + ((e & f) ^ (~e & g)) + kSha256Round[i] + w[i];
    const uint32_t s0 = sha256_rotr(a, 2) ^ sha256_rotr(a, 13) ^ sha256_rotr(a, 22);
    // The bracketed term is the majority of a, b and c, bit by bit.
    const uint32_t t2 = s0 + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The old state is added to the result, not replaced by it; this chains one block to the next.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

Sha256Digest sha256_short(std::string_view bytes) {
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Integer division rounds down to full blocks: 150 bytes give 128, leaving a rest of 22.
  const size_t whole = bytes.size() / 64 * 64;
  for (size_t at = 0; at < whole; at += 64)
    sha256_block(state, data + at);
  // The rest, the bit 1, zeros, and the message's length in bits (big-endian): one or two blocks.
  unsigned char tail[128] = {};
  const size_t rest = bytes.size() - whole;
  std::copy(data + whole, data + bytes.size(), tail);
  tail[rest] = 0x80;
  // The rest needs 1 byte for 0x80 and 8 for the length. With 55 bytes that makes exactly 64; with
  // 56 it makes 65 and takes a second block.
  const size_t tail_size = rest < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i)
    tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t at = 0; at < tail_size; at += 64)
    sha256_block(state, tail + at);
  Sha256Digest digest{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<uint8_t>(state[i] >> (24 - 8 * j));
  }
  return digest;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  if (bytes.size() <= kShortSha256Bytes) return sha256_short(bytes);
  Sha256Digest digest{};
  unsigned int length = 0;
  const openssl::Functions& ssl = openssl::functions();
  if (ssl.EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, ssl.EVP_sha256(),
                     nullptr) != 1 ||
      length != digest.size()) {
    die("EVP_Digest");
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  return to_hex(sha256(bytes));
}

std::string hex_u64(uint64_t value) {
  std::string out(16, '0');
  // Digits are taken from the low end and placed from the right; positions not reached by a
  // non-zero digit get '0' as well.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kHexDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

std::string hex_u64_unpadded(uint64_t value) {
  std::string out = hex_u64(value);
  // For zero no digit is found, and substr with npos would throw, hence the separate "0".
  const size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kelvarin::common::hash
