/*
 * Finds fixed cue words in a text and reads the words around them. `find_cue_word` compares bytes
 * exactly, so the three functions that call it lower-case their text first and then try a cue list
 * entry by entry. They differ in which hit counts: `has_correction_cue` stops at the first cue
 * found, `cue_reference` at the first list entry with a usable hit, wherever that stands in the
 * text, and `strip_correction_cue_tail` goes through the whole list for the leftmost one.
 */
#include "facts/semantic_relations/cues.hpp"

#include "common/unicode.hpp"

namespace kelvarin::facts::semantic_relations {

namespace {

namespace unicode = common::unicode;

// Whether the character that ends right before `pos` is a letter or digit.
bool alphanumeric_before(std::string_view text, size_t pos) {
  if (pos == 0) return false;
  size_t start = pos - 1;
  // Steps back to the lead byte, so that a multi-byte letter such as 'é' is decoded whole.
  while (start > 0 && unicode::is_continuation_byte(text[start]))
    --start;
  const unicode::Decoded d = unicode::decode_next(text, start);
  // A stray continuation byte right before `pos` is no character of its own.
  return d.valid && start + d.length == pos && unicode::is_alphanumeric(d.code_point);
}

bool alphanumeric_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  const unicode::Decoded d = unicode::decode_next(text, pos);
  return d.valid && unicode::is_alphanumeric(d.code_point);
}

bool is_back_reference(std::string_view value) {
  return value == "it" || value == "this" || value == "that" || value.starts_with("the old ") ||
         value.starts_with("the former ") || value.starts_with("the previous ");
}

}  // namespace

std::optional<size_t> find_cue_word(std::string_view text, std::string_view word) {
  if (word.empty()) return std::nullopt;
  size_t quotes = 0;  // double quotes in text[0, counted)
  size_t counted = 0;
  size_t from = 0;
  while (true) {
    const size_t pos = text.find(word, from);
    if (pos == std::string_view::npos) return std::nullopt;
    // `counted` carries on from the last hit, so no byte is checked for a quote twice, however
    // many hits are refused.
    for (; counted < pos; ++counted)
      quotes += text[counted] == '"' ? 1 : 0;
    if (!alphanumeric_before(text, pos) && !alphanumeric_at(text, pos + word.size()) &&
        quotes % 2 == 0)
      return pos;
    from = pos + 1;
  }
}

bool has_correction_cue(std::string_view text) {
  const std::string lowered = unicode::to_lower(text);
  for (std::string_view cue : kCorrectionCues) {
    if (find_cue_word(lowered, cue)) return true;
  }
  return false;
}

CueReference cue_reference(std::string_view text) {
  const std::string lowered = unicode::to_lower(text);
  for (std::string_view cue : kReferenceCues) {
    const auto pos = find_cue_word(lowered, cue);
    if (!pos) continue;
    std::string_view rest =
        unicode::trim_start_white_space(std::string_view(lowered).substr(*pos + cue.size()));
    if (rest.empty()) return CueReference::empty();
    if (rest.front() == ':') continue;  // a label ("Supersedes: ..."), not a reference
    // The stop set below holds both quotes, so an opening quote left in place would end the value
    // at length 0.
    if (rest.front() == '\'' || rest.front() == '"')
      rest = unicode::trim_start_white_space(rest.substr(1));
    const size_t end = rest.find_first_of("!\"',.:;?");
    const std::string_view value = unicode::trim_white_space(
        rest.substr(0, end == std::string_view::npos ? rest.size() : end));
    if (value.empty()) return CueReference::empty();
    if (is_back_reference(value)) return CueReference::unnamed();
    return CueReference::named(std::string(value));
  }
  return CueReference::unnamed();
}

std::string strip_correction_cue_tail(std::string_view phrase) {
  const unicode::LowerCased lowered = unicode::to_lower_with_offsets(phrase);
  size_t cut = phrase.size();
  for (std::string_view cue : kCorrectionCues) {
    const auto pos = find_cue_word(lowered.text, cue);
    if (!pos) continue;
    // Lower-casing can change the byte length of a letter, so the hit is mapped back before it
    // cuts the phrase as written.
    const size_t at = lowered.source_offset(*pos);
    // In 'redis previously mysql no longer used' the list reaches 'no longer' first (byte 23);
    // 'previously' (byte 6) then moves the cut left, which leaves 'redis'.
    if (at < cut && !unicode::trim_white_space(phrase.substr(0, at)).empty()) cut = at;
  }
  return std::string(unicode::trim_white_space(phrase.substr(0, cut)));
}

}  // namespace kelvarin::facts::semantic_relations
