/*
 * Seals a file's bytes with a trailer and takes that trailer apart again. append_footer fixes the
 * order of the fields, while the readers find them by fixed distances from the end, so a change to
 * the layout has to be made on both sides.
 */
#include "fulltext/footer.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include <cstring>

#include "fulltext/error.hpp"

namespace kelvarin::fulltext {

namespace {

// Copied with memcpy because a footer field can start at any offset, where reading through a cast
// pointer could be misaligned.
uint32_t load_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

uint32_t crc32_of(std::string_view bytes, uint32_t crc) {
  return static_cast<uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

void append_footer(std::string& bytes, std::string_view magic) {
  // Both values are taken before anything is appended: the CRC covers the body alone, while the
  // length already counts the footer, so a 100-byte body records 120.
  const uint32_t crc = crc32_of(bytes);
  const uint64_t length = bytes.size() + kFooterSize;
  bytes.append(reinterpret_cast<const char*>(&crc), sizeof crc);
  bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
  bytes.append(magic.substr(0, 8));
}

Result<std::string_view> footer_body(std::string_view file, std::string_view magic) {
  // The size test comes first, since the subtractions here and below would wrap around on a
  // shorter file.
  if (file.size() < kFooterSize || file.substr(file.size() - 8) != magic.substr(0, 8)) {
    return make_error(ErrorKind::kCorrupt, "no footer: the file is truncated or of another kind");
  }
  // The length begins 16 bytes before the end, 8 of its own and 8 of magic: offset 104 in a
  // 120-byte file.
  const uint64_t length = load_u64(file.data() + file.size() - 16);
  if (length != file.size()) {
    return make_error(
        ErrorKind::kCorrupt,
        fmt::format("the footer gives a length of {} bytes, the file has {}", length, file.size()));
  }
  return file.substr(0, file.size() - kFooterSize);
}

bool footer_crc_matches(std::string_view file) {
  if (file.size() < kFooterSize) return false;
  const std::string_view body = file.substr(0, file.size() - kFooterSize);
  return crc32_of(body) == load_u32(file.data() + body.size());
}

}  // namespace kelvarin::fulltext
