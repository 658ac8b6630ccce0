#include "common/hash.hpp"

#include "common/openssl.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kelvarin::common::hash {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// OpenSSL fails here only when out of memory or when SHA-256 is missing from the build; neither
// leaves anything sensible to do.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fatal: SHA-256: %s failed\n", what);
  std::abort();
}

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
  v3_ ^= block;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

void SipHasher13::write(std::string_view bytes) {
  total_size_ += bytes.size();
  for (char c : bytes) {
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
  write(std::string_view(bytes, 8));
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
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
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::reset() {
  const openssl::Functions& ssl = openssl::functions();
  if (ssl.EVP_DigestInit_ex(ctx_, ssl.EVP_sha256(), nullptr) != 1) die("EVP_DigestInit_ex");
}

void Sha256::update(std::string_view bytes) {
  update(bytes.data(), bytes.size());
}

void Sha256::update(const void* data, size_t size) {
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
  reset();
  return digest;
}

std::string Sha256::finish_hex() {
  return to_hex(finish());
}

Sha256Digest sha256(std::string_view bytes) {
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
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kHexDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

std::string hex_u64_unpadded(uint64_t value) {
  std::string out = hex_u64(value);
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
