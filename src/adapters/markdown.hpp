// The Markdown corpus walker: the one place that reads a workspace's Markdown files. Each file
// becomes a SourcePage (names, text, headings, linked concepts) and a tier-0 record (per-file
// metadata), bounded by the caller's limits on file size, file count, depth and total size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "graph/graph.hpp"

namespace kelvarin::adapters::markdown {

// One Markdown file as read.
struct SourcePage {
  std::string path;         // walk base joined with the file's relative path (lossy UTF-8)
  std::string rel_path;     // graph::rel_path against the relative-path base
  std::string concept_;     // graph::normalize_concept(raw_concept)
  std::string raw_concept;  // the file stem; empty when the stem is not valid UTF-8
  std::string content;      // the whole file, front matter included
  std::vector<std::string> headings;
  std::set<std::string> links;  // concept keys of wiki and Markdown link targets

  bool operator==(const SourcePage&) const = default;
};

// The walk's result: pages[i] and records[i] describe the same file, in walk order.
struct Corpus {
  std::vector<SourcePage> pages;
  std::vector<graph::Tier0Record> records;
  graph::WalkSkips skipped;
};

// Walks `root` and reads its Markdown files (extension exactly "md").
//
// - `root` a regular file: only that file, relative to its parent ("." when it has none).
// - `<root>/docs` a directory: that folder is walked, names stay relative to `root`.
// - otherwise `root` itself.
//
// Directories are walked depth first, each one's entries in byte order of their names, down to
// `max_depth` levels (the base's entries are level 1); symbolic links are never followed below
// the base. Counting a file past `max_files`, or a running size total past `max_total_bytes`,
// ends the walk with what was collected. A file over `max_bytes`, one that cannot be opened as a
// regular file or read, and one that is not valid UTF-8 is skipped; `skipped` counts them.
Result<Corpus> build_markdown_corpus(const std::filesystem::path& root, std::uint64_t max_bytes,
                                     std::uint64_t max_files, std::uint64_t max_depth,
                                     std::uint64_t max_total_bytes);

// The key/value pairs of a front matter block: a first line of exactly "---", then "key: value"
// lines up to a line "---" (or the end). Keys are trimmed and lower-cased; values trimmed and
// stripped of surrounding double and then single quotes; a later key replaces an earlier one.
std::map<std::string, std::string> parse_frontmatter_kv(std::string_view text);

// The page's headings: capture 1 of "(?m)^#{1,6}\s+(.*)$", trimmed, non-empty, in order; when
// there is none, the CommonMark heading nodes (last first; see the .cpp).
std::vector<std::string> extract_headings(std::string_view content);

// The concept keys of the content's wiki links ("[[target]]") and Markdown links
// ("[text](target)", images included).
std::set<std::string> extract_links(std::string_view content);

}  // namespace kelvarin::adapters::markdown
