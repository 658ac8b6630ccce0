// Character tests and trims shared by the query analysis routines: Unicode letters and digits,
// the 32 ASCII punctuation characters, and byte ranges read back from a text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.hpp"

namespace kelvarin::query::query_semantics::text {

// A letter or number of any script (the Alphabetic property, or the Nd, Nl and No categories).
inline bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  return common::unicode::is_alphanumeric(cp);
}

// The printable ASCII characters that are neither letters, digits nor space ("!" to "~").
constexpr bool is_ascii_punctuation(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

inline std::string_view trim_ascii_punctuation(std::string_view word) {
  while (!word.empty() && is_ascii_punctuation(word.front()))
    word.remove_prefix(1);
  while (!word.empty() && is_ascii_punctuation(word.back()))
    word.remove_suffix(1);
  return word;
}

// The text without the leading and trailing characters for which keep(code point) is false.
template <typename Keep>
std::string_view trim_unless(std::string_view text, Keep&& keep) {
  std::size_t first = std::string_view::npos;
  std::size_t last_end = 0;
  for (const common::unicode::CodePoint& c : common::unicode::code_points(text)) {
    if (!keep(c.code_point)) continue;
    if (first == std::string_view::npos) first = c.offset;
    last_end = c.offset + c.length;
  }
  if (first == std::string_view::npos) return text.substr(0, 0);
  return text.substr(first, last_end - first);
}

// Trimmed of everything but letters and digits.
inline std::string_view trim_to_alphanumeric(std::string_view word) {
  return trim_unless(word, [](char32_t cp) { return is_alphanumeric(cp); });
}

// Trimmed of everything but letters, digits, "_" and "-".
inline std::string_view trim_to_word(std::string_view word) {
  return trim_unless(word,
                     [](char32_t cp) { return cp == '_' || cp == '-' || is_alphanumeric(cp); });
}

inline bool has_alphanumeric(std::string_view text) {
  for (const common::unicode::CodePoint& c : common::unicode::code_points(text)) {
    if (is_alphanumeric(c.code_point)) return true;
  }
  return false;
}

// The pieces of the text between characters that are not letters or digits, empty pieces dropped.
inline std::vector<std::string_view> alphanumeric_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (const common::unicode::CodePoint& c : common::unicode::code_points(text)) {
    if (is_alphanumeric(c.code_point)) {
      if (start == std::string_view::npos) start = c.offset;
    } else if (start != std::string_view::npos) {
      pieces.push_back(text.substr(start, c.offset - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// Whether byte `i` of the text starts a character or is its end.
constexpr bool is_char_boundary(std::string_view text, std::size_t i) {
  if (i == text.size()) return true;
  return i < text.size() && !common::unicode::is_continuation_byte(text[i]);
}

// The bytes start..end of `text` when both fall on its character boundaries, else `fallback`:
// ranges found in a lower-cased copy are read back from the text as written, and lower-casing
// may have moved them.
inline std::string_view range_or(std::string_view text, std::size_t start, std::size_t end,
                                 std::string_view fallback) {
  if (start <= end && is_char_boundary(text, start) && is_char_boundary(text, end)) {
    return text.substr(start, end - start);
  }
  return fallback;
}

// Whether the text contains one of the needles.
inline bool contains_any(std::string_view text, const std::vector<std::string>& needles) {
  for (const std::string& needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace kelvarin::query::query_semantics::text
