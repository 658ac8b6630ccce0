// The lint configuration of a project: extra noise words, sections and paths to ignore, concepts
// that need no cross-reference and a prefix that narrows the cross-reference check. The record
// keeps every text as written; each consumer normalises the list it reads with normalize_list.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvarin::config {

// The default value (every list empty, no scope prefix) is what a project without a
// configuration file gets.
struct Config {
  std::vector<std::string> stopwords;                 // extra concepts that count as noise
  std::vector<std::string> ignore_sections;           // sections the concept analysis skips
  std::vector<std::string> ignore_crossref_sections;  // sections the cross-reference lint skips
  std::vector<std::string> ignore_paths;              // path fragments whose pages are dropped
  std::vector<std::string> allowlist_concepts;        // when not empty, the only concepts reported
  std::optional<std::string> scope_prefix;            // limits the cross-reference lint

  bool operator==(const Config&) const = default;
};

// Each entry trimmed of Unicode White_Space and lower-cased with full Unicode case mapping;
// entries empty after that are dropped. Order and duplicates are kept.
std::vector<std::string> normalize_list(const std::vector<std::string>& items);

}  // namespace kelvarin::config
