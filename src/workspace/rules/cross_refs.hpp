// The cross-reference lint: a page that mentions another page's subject in its running text
// without linking it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/config.hpp"
#include "workspace/graph/graph.hpp"

namespace kelvarin::workspace::rules::cross_refs {

// The phrases that count as a mention of a page: the raw concept trimmed, NFC, lower-cased and
// transliterated to ASCII (base); base with "-" and "_" as blanks (spaced); base without them;
// the English plural and singular of the spaced form. Empty forms dropped, byte order.
std::set<std::string> surface_forms(std::string_view raw_concept);

// Appends "Missing cross-ref in {} -> [[{}]] ({})" (page rel_path, mentioned concept, "high" or
// "low") for every concept a page mentions in its text but neither links nor is. Headings, code
// blocks, inline code and the sections listed in `ignore_crossref_sections` are not scanned;
// `scope_prefix` and `allowlist_concepts` narrow the pages and concepts checked. A phrase shared
// by two concepts matches neither.
void check_cross_refs(const workspace::graph::Graph& graph, std::vector<std::string>& issues,
                      const workspace::config::Config& config);

}  // namespace kelvarin::workspace::rules::cross_refs
