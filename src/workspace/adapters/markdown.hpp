// The Markdown corpus walker: the one place that reads a workspace's Markdown files. Each file
// becomes a SourcePage (names, text, headings, linked concepts) and a tier-0 record (per-file
// metadata), bounded by the caller's limits on file size, file count, depth and total size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

struct stat;

namespace kelvarin::workspace::adapters::markdown {

// The per-file metadata record of one Markdown page. Written only (never read back).
//
// JSON: "id", "source", "timestamp", "author_agent", "doc_length", "metadata" in this order;
// absent texts as null; `metadata` in byte order of its keys; always pretty-printed.
struct Tier0Record {
  std::string id;                           // the page's rel_path
  std::string source;                       // the page's rel_path again
  std::optional<std::string> timestamp;     // whole seconds since the epoch; absent before 1970
  std::optional<std::string> author_agent;  // front matter author/agent/author_agent/created_by
  std::uint64_t doc_length = 0;             // file size from the open handle, before reading
  std::map<std::string, std::string> metadata;

  bool operator==(const Tier0Record&) const = default;
};

void write_json(common::json::Writer& w, const Tier0Record& record);
// A list of records as a pretty JSON array (the engine's tier-0 listing).
std::string to_json_pretty(const std::vector<Tier0Record>& records);

// Why the corpus walk left files out. Per-file problems skip the file silently; the counts let a
// caller print one warning per command instead of one per file (standard output stays clean).
struct WalkSkips {
  std::uint64_t too_large = 0;        // over max_bytes
  std::uint64_t unreadable = 0;       // vanished, not openable, not a regular file, read error
  std::uint64_t not_utf8 = 0;         // content is not valid UTF-8
  bool stopped_at_max_files = false;  // the walk ended early at max_files
  bool stopped_at_max_total_bytes = false;  // the walk ended early at max_total_bytes

  std::uint64_t skipped_files() const { return too_large + unreadable + not_utf8; }
  bool any() const {
    return skipped_files() > 0 || stopped_at_max_files || stopped_at_max_total_bytes;
  }
  // The text of the caller's one warning, "" when nothing was left out, e.g. "skipped 3 Markdown
  // files (1 over max_bytes, 2 not valid UTF-8); walk stopped at max_files".
  std::string summary() const;
  bool operator==(const WalkSkips&) const = default;
};

// One Markdown file as read.
struct SourcePage {
  std::string path;  // walk base joined with the file's relative path (workspace::graph::path_text)
  std::string rel_path;     // workspace::graph::rel_path against the relative-path base
  std::string concept_;     // workspace::graph::normalize_concept(raw_concept)
  std::string raw_concept;  // the file stem; empty when the stem is not valid UTF-8
  std::string content;      // the whole file, front matter included
  std::vector<std::string> headings;
  std::set<std::string> links;  // concept keys of wiki and Markdown link targets

  bool operator==(const SourcePage&) const = default;
};

// The walk's result: pages[i] and records[i] describe the same file, in walk order.
struct Corpus {
  std::vector<SourcePage> pages;
  std::vector<Tier0Record> records;
  WalkSkips skipped;

  bool operator==(const Corpus&) const = default;
};

// One file's page and record as the walk that read it made them. Never changed once made: the
// walks that find the file unchanged hand out the same object.
struct WalkedPage {
  SourcePage page;
  Tier0Record record;

  bool operator==(const WalkedPage&) const = default;
};
using SharedPage = std::shared_ptr<const WalkedPage>;

// The walk's result with its pages shared, in walk order.
struct SharedCorpus {
  std::vector<SharedPage> pages;
  WalkSkips skipped;
};

// The pages a walk made, kept for the next walk of the same root: a file whose stat() gives the
// same size, modification and change times and inode is taken from here instead of being read and
// parsed again, unless it changed less than a second before it was read (a change within the same
// tick of the file system's clock would leave its times as they were). The cache holds the pages
// of the last walk only. Walks that share one cache run one after the other.
class PageCache {
 public:
  PageCache();
  ~PageCache();
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // How many files the last walk read (the others were taken from the cache).
  std::uint64_t last_walk_reads() const;

  struct State;

 private:
  friend Result<SharedCorpus> walk_markdown_pages(const std::filesystem::path& root,
                                                  std::uint64_t max_bytes, std::uint64_t max_files,
                                                  std::uint64_t max_depth,
                                                  std::uint64_t max_total_bytes, PageCache& cache);
  std::unique_ptr<State> state_;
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
// The same walk, the pages of unchanged files taken from `cache`, which then holds this walk's
// pages. The corpus is the one the walk without a cache gives.
Result<Corpus> build_markdown_corpus(const std::filesystem::path& root, std::uint64_t max_bytes,
                                     std::uint64_t max_files, std::uint64_t max_depth,
                                     std::uint64_t max_total_bytes, PageCache& cache);
// The same walk with its pages shared instead of copied: the pages of files unchanged since the
// cache's last walk are the very objects that walk gave, so a walk costs the files that changed
// and one stat() per file. pages[i] is the page and record of the corpus's i-th file.
Result<SharedCorpus> walk_markdown_pages(const std::filesystem::path& root, std::uint64_t max_bytes,
                                         std::uint64_t max_files, std::uint64_t max_depth,
                                         std::uint64_t max_total_bytes, PageCache& cache);

// One file of the walk as it was read: its name relative to the walk's base (a page's rel_path),
// its size, its modification time in whole seconds since the epoch (0 before it) and its bytes,
// valid UTF-8 or not. The views last for the visit only.
// What tells that a file may have changed: its size, its modification and change times (seconds
// and nanoseconds) and its inode number, as stat() gives them.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanos = 0;
  std::int64_t ctime_seconds = 0;
  std::int64_t ctime_nanos = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp that stat() data gives.
FileStamp stamp_of(const struct stat& st);

// `read` is false when the walk's ContentWanted declined the file: `content` is then empty.
struct WalkedFile {
  std::string_view rel_path;
  std::uint64_t size = 0;
  std::uint64_t mtime_seconds = 0;
  std::string_view content;
  bool read = true;
  FileStamp stamp;
};
using FileVisitor = std::function<void(const WalkedFile&)>;
// Whether the walk must read the file of this name and stamp (the stamp of a stat() that follows
// no link, taken before the file is opened).
using ContentWanted = std::function<bool(std::string_view rel_path, const FileStamp& stamp)>;

// The walk of build_markdown_corpus (same root choice, order, limits and skips), handing each file
// it reads to `visit` instead of making pages of them: what must change whenever the corpus does.
void walk_markdown_files(const std::filesystem::path& root, std::uint64_t max_bytes,
                         std::uint64_t max_files, std::uint64_t max_depth,
                         std::uint64_t max_total_bytes, const FileVisitor& visit);
// The same, reading only the files `wanted` asks for: the others are taken by their stamp alone
// (one stat() each) and visited unread. A declined file counts toward the limits by that stamp's
// size, as a read one does by the size of what was opened.
void walk_markdown_files(const std::filesystem::path& root, std::uint64_t max_bytes,
                         std::uint64_t max_files, std::uint64_t max_depth,
                         std::uint64_t max_total_bytes, const FileVisitor& visit,
                         const ContentWanted& wanted);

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

}  // namespace kelvarin::workspace::adapters::markdown
