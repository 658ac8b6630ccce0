// Correction cues: the words ("supersedes", "instead of", "no longer", ...) by which a text says
// that it corrects an earlier statement, and the value such a text names as the corrected one.
// Cues are always looked for in the lower-cased text.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::facts::semantic_relations {

// In the order they are tried.
inline constexpr std::array<std::string_view, 8> kCorrectionCues = {
    "supersedes",   "replaces",   "instead of", "no longer",
    "changed from", "moved from", "previously", "formerly"};
inline constexpr std::array<std::string_view, 6> kReferenceCues = {
    "supersedes", "instead of", "replaces", "replaced by", "changed from", "moved from"};

// The byte position of the first acceptable occurrence of `word` in `text`: neither the
// character before nor the one after it is a letter or digit (Unicode), and an even number of
// double quotes precede it (it is not inside a quoted passage). Nothing when there is none.
std::optional<size_t> find_cue_word(std::string_view text, std::string_view word);

// Whether the lower-cased text holds any correction cue.
bool has_correction_cue(std::string_view text);

// What a text's reference cue names.
struct CueReference {
  enum class Kind { Named, Unnamed, Empty };
  Kind kind = Kind::Unnamed;
  std::string value;  // the lower-cased value, for Named only

  static CueReference named(std::string value) { return {Kind::Named, std::move(value)}; }
  static CueReference unnamed() { return {Kind::Unnamed, {}}; }
  static CueReference empty() { return {Kind::Empty, {}}; }
  bool operator==(const CueReference&) const = default;
};

// The value the first usable reference cue of the lower-cased text names: Named with the text up
// to the next punctuation mark ('replaces "Redis", ...' names 'redis'); Unnamed without such a
// cue, or when the value is a back-reference ("it", "this", "that", "the old ...", "the former
// ...", "the previous ..."); Empty when nothing usable follows the cue. A cue followed by ":" is
// a label, and the next cue of the list is tried.
CueReference cue_reference(std::string_view text);

// The phrase cut before its first correction cue, trimmed; a cue with nothing but white space
// before it does not cut ('postgres instead of mysql' gives 'postgres'; 'instead of mysql' stays
// whole). Cues are found in the lower-cased phrase and cut the phrase as written.
std::string strip_correction_cue_tail(std::string_view phrase);

}  // namespace kelvarin::facts::semantic_relations
