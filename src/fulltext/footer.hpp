// The footer every file of an index ends with: a CRC-32 of everything before it, the file's length
// and a magic number naming the kind of file. Opening checks the magic and the length (cheap, and
// enough to catch a truncated or foreign file); verifying checks the CRC over every byte.
//
//   [ body ... ][ crc32 : u32 ][ length : u64 ][ magic : 8 bytes ]   little-endian
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kelvarin::fulltext {

inline constexpr size_t kFooterSize = 20;

// Magic numbers of the footers.
inline constexpr std::string_view kCommitFooterMagic{"KVFTCMT\0", 8};
inline constexpr std::string_view kSegmentFooterMagic{"KVFTSGE\0", 8};

// zlib's CRC-32 of `bytes`, continuing `crc`.
uint32_t crc32_of(std::string_view bytes, uint32_t crc = 0);

// Appends the footer of `magic` to `bytes`.
void append_footer(std::string& bytes, std::string_view magic);

// The body of `file` (everything before the footer) when the file ends with a footer of `magic`
// whose length is the file's; a kCorrupt error saying what is wrong otherwise.
Result<std::string_view> footer_body(std::string_view file, std::string_view magic);

// Whether the CRC in the footer of `file` matches its body; footer_body must have passed.
bool footer_crc_matches(std::string_view file);

}  // namespace kelvarin::fulltext
