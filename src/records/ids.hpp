// Stable identifiers: document and chunk ids computed from the fields that define them, so the
// same source or chunk gets the same id in every run and every process.
//
//   "doc:"   + 16 lower-case hex digits of FNV-1a 64 over normalize_component(source), 0xFF
//   "chunk:" + 16 lower-case hex digits of FNV-1a 64 over
//              doc_id, 0xFF, normalized heading, 0xFF, normalized content, 0xFF,
//              decimal start line, 0xFF, decimal end line, 0xFF
//
// 0xFF never occurs in UTF-8 or in decimal digits, so no two component lists share a stream.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarin::records::ids {

// Splits at runs of Unicode White_Space, joins the words with one U+0020 and applies the full
// Unicode lower-case mapping (final sigma, U+0130 to U+0069 U+0307).
std::string normalize_component(std::string_view text);

// "doc:" and 16 hexadecimal digits; an empty or all-white-space source gives doc:af64724c8602eb6e.
std::string stable_doc_id_from_source(std::string_view source);

// "chunk:" and 16 hexadecimal digits. The document id is hashed exactly as given; heading and
// content are normalised first.
std::string stable_chunk_id(std::string_view doc_id, std::string_view heading,
                            std::string_view content, uint64_t start_line, uint64_t end_line);

}  // namespace kelvarin::records::ids
