// The lint configuration of a project: extra noise words, sections and paths to ignore, concepts
// that need no cross-reference and a prefix that narrows the cross-reference check. The record
// keeps every text as written; each consumer normalises the list it reads with normalize_list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::common::json {
class Value;
}  // namespace kelvarin::common::json

namespace kelvarin::workspace::config {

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

// The file's current name and the one from the program's former name, read as a fallback.
inline constexpr std::string_view kConfigFileName = "kelvarin.json";
inline constexpr std::string_view kLegacyConfigFileName = "vostrel.json";

// The default --max-config-bytes.
inline constexpr std::uint64_t kDefaultMaxConfigBytes = 2'000'000;

// The JSON form: one object whose keys are all optional ("struct Config"); unknown keys are
// ignored, a repeated key is refused, lists hold strings, `scope_prefix` a string or null.
Status read_json(const common::json::Value& v, Config& out);
Result<Config> parse_config(std::string_view text);

// Reads one configuration file. It is opened non-blocking and must be a regular file ("not a
// regular file"); one larger than `max_bytes` is refused before reading ("config too large"),
// and at most `max_bytes` + 1 bytes are ever read, so a device or a FIFO can neither hang nor
// exhaust the reader. Errors are the operating system's or the JSON reader's text. A symbolic
// link is followed.
Result<Config> load_from_path(const std::filesystem::path& path, std::uint64_t max_bytes);

// The configuration of a project command. With `explicit_path` only that file is read (it may be
// a symbolic link). Otherwise kelvarin.json and then vostrel.json are looked for in `root` (its
// parent folder when `root` names a file); these are never followed when they are symbolic links.
// A file that is there but unusable fails the call when `strict` ("Failed to load config at {}:
// {}", "Failed to load legacy config at {}: {}"), else prints a warning on standard error and the
// search goes on; without any file the default record is returned silently.
Result<Config> load_config(const std::optional<std::filesystem::path>& explicit_path,
                           const std::filesystem::path& root, bool strict, std::uint64_t max_bytes);

}  // namespace kelvarin::workspace::config
