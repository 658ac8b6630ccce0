// Corpus analysis helpers of the command engine. For now the section-kind folding that the
// cross-reference lint shares.
#pragma once

#include <string>
#include <string_view>

namespace kelvarin::engine::analysis {

// The canonical section kind of a heading: trimmed and lower-cased, then "unscoped" (empty,
// "(unscoped)", "(untitled section)"), or the kind of the first word list that occurs in it
// ("related", "troubleshooting", "setup", "configuration", "overview", "security", "routing"),
// or else the trimmed, lower-cased text itself.
std::string normalize_heading(std::string_view heading);

}  // namespace kelvarin::engine::analysis
