// CRC-32C (the Castagnoli polynomial, reflected 0x82F63B78, as iSCSI and ext4 use it): the
// checksum of files checked in full on every open. x86-64 processors with SSE4.2 compute it with
// one instruction per 8 bytes, several times faster than zlib's CRC-32; elsewhere a table-driven
// loop gives the same values. The choice is made once, at run time.
//
//   uint32_t crc = common::crc32c::extend(0, first.data(), first.size());
//   crc = common::crc32c::extend(crc, rest.data(), rest.size());   // == the CRC of both
//   common::crc32c::value("123456789") == 0xE3069283
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvarin::common::crc32c {

// The CRC of the bytes that gave `crc` followed by `data` (start from 0).
uint32_t extend(uint32_t crc, const void* data, size_t size);

inline uint32_t value(std::string_view bytes) {
  return extend(0, bytes.data(), bytes.size());
}

// The CRC of two byte strings one after the other from the CRC of each and the second's length,
// without reading them: combine(value(a), value(b), b.size()) == value(a + b).
uint32_t combine(uint32_t first, uint32_t second, uint64_t second_length);

// The two ways, for tests and benchmarks. extend_hardware may be called only when
// hardware_available() holds.
bool hardware_available();
uint32_t extend_portable(uint32_t crc, const void* data, size_t size);
uint32_t extend_hardware(uint32_t crc, const void* data, size_t size);

}  // namespace kelvarin::common::crc32c
