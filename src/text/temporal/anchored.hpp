// Running a pattern only where it can match. Every match of the temporal patterns holds some
// short literal ("ago", "-", "年", "前"...); finding those with a fast substring search and running
// the pattern on a small window around each one gives the same matches as a scan of the whole
// text, at a fraction of the cost.
//
// What the caller promises, for a pattern, a text and its anchors (increasing byte offsets):
//   - every match of the pattern in the text contains an anchor;
//   - window(a) = [begin, end), with `end` on a character boundary, holds every match whose
//     first anchor is a;
//   - every span that contains a and that the pattern could match, whatever followed it, ends at
//     least one whole character before `end` (or `end` is the end of the text), so that \b and
//     optional tails read what they read in the whole text.
// Then for_each_anchored_match reports exactly the matches of captures_all, in order: the match
// whose first anchor is a is the leftmost one from max(begin, end of the last match), and a
// match found that starts after a is left to the later anchor it belongs to.
#pragma once

#include <string.h>  // memmem

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "common/regex.hpp"
#include "common/unicode.hpp"

namespace kelvarin::text::temporal::anchored {

struct Window {
  size_t begin;
  size_t end;
};

inline bool is_continuation(std::string_view text, size_t pos) {
  return common::unicode::is_continuation_byte(text[pos]);
}

// The start of the character before `pos` (pos > 0).
inline size_t previous_char(std::string_view text, size_t pos) {
  size_t p = pos - 1;
  while (p > 0 && pos - p < 4 && is_continuation(text, p))
    --p;
  return p;
}

// The offset after the character at `pos` (pos < text.size()).
inline size_t next_char(std::string_view text, size_t pos) {
  ++pos;
  while (pos < text.size() && is_continuation(text, pos))
    ++pos;
  return pos;
}

// `count` characters back from `pos`, not before 0.
inline size_t back_chars(std::string_view text, size_t pos, size_t count) {
  for (; count > 0 && pos > 0; --count)
    pos = previous_char(text, pos);
  return pos;
}

// `count` characters on from `pos`, not after the end.
inline size_t forward_chars(std::string_view text, size_t pos, size_t count) {
  for (; count > 0 && pos < text.size(); --count)
    pos = next_char(text, pos);
  return pos;
}

// The code point of the character that starts at `pos`.
inline char32_t char_at(std::string_view text, size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return byte;
  return common::unicode::decode_next(text, pos).code_point;
}

// White space as the patterns' \s may read it (White_Space holds every \s character).
inline bool white_space_at(std::string_view text, size_t pos) {
  return common::unicode::is_white_space(char_at(text, pos));
}

// Back from `pos` over white space characters.
inline size_t skip_white_space_back(std::string_view text, size_t pos) {
  while (pos > 0) {
    const size_t p = previous_char(text, pos);
    if (!white_space_at(text, p)) break;
    pos = p;
  }
  return pos;
}

// Back from `pos` over at most `count` characters for which `keep(code point)` holds.
template <typename Keep>
size_t skip_back(std::string_view text, size_t pos, size_t count, Keep&& keep) {
  for (; count > 0 && pos > 0; --count) {
    const size_t p = previous_char(text, pos);
    if (!keep(char_at(text, p))) break;
    pos = p;
  }
  return pos;
}

// The first occurrence of a non-empty literal at or after `from`, or npos. (memmem, unlike a
// search led by the first byte, stays fast when that byte is common, as lead bytes of Han are.)
inline size_t find_literal(std::string_view text, std::string_view literal, size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  const void* at = memmem(text.data() + from, text.size() - from, literal.data(), literal.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

inline bool contains(std::string_view text, std::string_view literal) {
  return find_literal(text, literal) != std::string_view::npos;
}

// Every occurrence of each literal, in increasing order of offset.
inline std::vector<size_t> occurrences(std::string_view text,
                                       std::initializer_list<std::string_view> literals) {
  std::vector<size_t> out;
  for (const std::string_view literal : literals) {
    for (size_t at = find_literal(text, literal); at != std::string_view::npos;
         at = find_literal(text, literal, at + 1))
      out.push_back(at);
  }
  if (literals.size() > 1) std::sort(out.begin(), out.end());
  return out;
}

// Calls visit(match) for every match of captures_all(text), in order, given anchors and windows
// that keep the contract above.
template <typename WindowOf, typename Visit>
void for_each_anchored_match(const common::regex::Regex& re, std::string_view text,
                             const std::vector<size_t>& anchors, WindowOf&& window_of,
                             Visit&& visit) {
  size_t pos = 0;  // where the last match ended
  for (const size_t anchor : anchors) {
    if (anchor < pos) continue;
    const Window w = window_of(anchor);
    // The pattern sees the whole text before the window (for \b) and nothing after it.
    const auto m = re.captures(text.substr(0, w.end), std::max(w.begin, pos));
    // A match that starts after the anchor belongs to a later anchor, which looks again with
    // its own window.
    if (!m || m->start() > anchor) continue;
    pos = m->end();
    visit(*m);
  }
}

}  // namespace kelvarin::text::temporal::anchored
