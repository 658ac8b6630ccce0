/*
 * Computes CRC-32C piece by piece, with SSE4.2 instructions where the processor has them and with
 * tables built at compile time elsewhere. extend() chooses by a check that is cached on first use.
 * Both ways invert the CRC on entry and on exit, so a finished value can be passed back in to
 * continue. combine() works on finished CRCs alone, by polynomial multiplication.
 */
#include "common/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace kelvarin::common::crc32c {

namespace {

constexpr uint32_t kCastagnoliReflected = 0x82F63B78u;

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
using Crc32cTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Crc32cTables make_crc32c_tables() {
  Crc32cTables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int i = 0; i < 8; ++i)
      c = (c & 1) ? (c >> 1) ^ kCastagnoliReflected : c >> 1;
    t[0][b] = c;
  }
  // Each table takes the previous one's entry through one more zero byte, which is the bytewise
  // step with an input of 0.
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t b = 0; b < 256; ++b)
      t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr Crc32cTables kCrc32cTables = make_crc32c_tables();

uint32_t crc32c_load_le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(uint32_t crc, const unsigned char* p,
                                                        size_t n) {
  // The 8-byte instruction takes and returns 64 bits; the upper half stays zero, so the casts to
  // 32 bits lose nothing.
  uint64_t c = ~crc;
  // Single bytes are taken until the pointer is 8-byte aligned, so that the main loop loads
  // aligned words.
  for (; n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0; --n)
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
  }
  for (; n > 0; --n)
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
  return ~static_cast<uint32_t>(c);
}
#endif

bool crc32c_detect_hardware() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
#else
  return false;
#endif
}

}  // namespace

bool hardware_available() {
  static const bool available = crc32c_detect_hardware();
  return available;
}

uint32_t extend_portable(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t c = ~crc;
  const Crc32cTables& t = kCrc32cTables;
  for (; size >= 8; size -= 8, p += 8) {
    // The running CRC is folded into the first four bytes. The first byte has seven more after it
    // in the block and so uses t[7]; the eighth has none and uses t[0].
    const uint32_t lo = crc32c_load_le32(p) ^ c;
    const uint32_t hi = crc32c_load_le32(p + 4);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; size > 0; --size)
    c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

uint32_t extend_hardware(uint32_t crc, const void* data, size_t size) {
#if defined(__x86_64__)
  return crc32c_sse42(crc, static_cast<const unsigned char*>(data), size);
#else
  return extend_portable(crc, data, size);
#endif
}

uint32_t extend(uint32_t crc, const void* data, size_t size) {
  return hardware_available() ? extend_hardware(crc, data, size) : extend_portable(crc, data, size);
}

namespace {

// Arithmetic modulo the (reflected) polynomial, in the bit order of the CRC: bit 31 holds x^0.
uint32_t multiply(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  // Goes through the coefficients of a from x^0 upward while b is multiplied by x at each step; a
  // bit shifted out at the low end is reduced by the polynomial.
  for (uint32_t bit = uint32_t{1} << 31; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kCastagnoliReflected : b >> 1;
  }
  return product;
}

// x^(2^k) for every k a 64-bit length in bytes (8 * 2^63 bits) needs.
const std::array<uint32_t, 67>& powers_of_x() {
  static const std::array<uint32_t, 67> powers = [] {
    std::array<uint32_t, 67> table{};
    uint32_t power = uint32_t{1} << 30;  // x^1
    for (uint32_t& entry : table) {
      entry = power;
      power = multiply(power, power);
    }
    return table;
  }();
  return powers;
}

}  // namespace

uint32_t combine(uint32_t first, uint32_t second, uint64_t second_length) {
  // first * x^(8 * second_length), then the second's CRC on top.
  const std::array<uint32_t, 67>& powers = powers_of_x();
  uint32_t shift = uint32_t{1} << 31;  // x^0
  // Starts at 3 because the length counts bytes: its bit i stands for x^(2^(i+3)). A length of 5
  // uses powers[3] and powers[5], x^8 times x^32, which is x^40 for 40 bits. The top bit, 63, uses
  // powers[66], the last entry.
  for (size_t k = 3; second_length != 0; second_length >>= 1, ++k) {
    if ((second_length & 1) != 0) shift = multiply(powers[k], shift);
  }
  return multiply(shift, first) ^ second;
}

}  // namespace kelvarin::common::crc32c
