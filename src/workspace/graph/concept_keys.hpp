// Concept keys: the one canonical form to which page names, link targets and phrases of running
// text are reduced before they are compared. These are part of the workspace graph's vocabulary
// (namespace graph) but live in a light header of their own so that text analysis, the corpus
// walker and the lint can share them without the graph itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::workspace::graph {

// NFC, trimmed of White_Space, lower-cased, every "-" and "_" turned into one blank (runs are not
// collapsed), transliterated to ASCII ("[?]" for a character without one) and lower-cased again.
// No trim after transliteration: "x-" gives "x ".
std::string normalize_concept(std::string_view text);
// The same into `out`, reusing its storage (for loops over many texts).
void normalize_concept_into(std::string_view text, std::string& out);

// The concept a link target points to: the part before the first "#", trimmed; none when that is
// empty or starts with "http://", "https://", "mailto:" or "tel:" (exact, case-sensitive).
// Trailing "/" are removed and the file stem of the last "/"-separated component is taken
// ("docs/guide.md" gives "guide", ".env" stays ".env"); the result is normalize_concept of it.
std::optional<std::string> concept_from_link_target(std::string_view target);

// `path` relative to `base` when it lies under it (whole components compared), else `path` whole;
// as text by path_text. A path equal to the base gives "".
std::string rel_path(const std::filesystem::path& base, const std::filesystem::path& path);

// The text that names a path (a page's id and source): its bytes as they are when they are valid
// UTF-8 holding no escape, else with every byte outside a valid UTF-8 sequence, and every byte of
// each U+FFFD, escaped as U+FFFD and the byte's two upper-case hexadecimal digits (so "x\xE9.md"
// gives "x\uFFFDE9.md"). An escape is U+FFFD followed by two of "0-9A-F". Two paths never give one
// text, see the .cpp.
std::string path_text(std::string_view bytes);
// The bytes a path_text came from: `text` itself when it holds no escape, else every escape
// turned back into its byte.
std::string path_bytes(std::string_view text);

// The canonical section kind of a heading: trimmed and lower-cased, then "unscoped" (empty,
// "(unscoped)", "(untitled section)"), or the kind of the first word list that occurs in it
// ("related", "troubleshooting", "setup", "configuration", "overview", "security", "routing"),
// or else the trimmed, lower-cased text itself.
std::string normalize_heading(std::string_view heading);

}  // namespace kelvarin::workspace::graph
