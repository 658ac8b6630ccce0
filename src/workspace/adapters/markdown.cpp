#include "workspace/adapters/markdown.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cmark.hpp"
#include "common/files.hpp"
#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "workspace/graph/concept_keys.hpp"

namespace kelvarin::workspace::adapters::markdown {

// ---- records ------------------------------------------------------------------------------------

void write_json(common::json::Writer& w, const Tier0Record& r) {
  w.begin_object();
  w.field("id", r.id)
      .field("source", r.source)
      .field("timestamp", r.timestamp)
      .field("author_agent", r.author_agent)
      .field("doc_length", r.doc_length)
      .field("metadata", r.metadata);
  w.end_object();
}

std::string to_json_pretty(const std::vector<Tier0Record>& records) {
  return common::json::to_text(records, common::json::Style::kPretty);
}

std::string WalkSkips::summary() const {
  std::string out;
  if (skipped_files() > 0) {
    std::vector<std::string> reasons;
    if (too_large > 0) reasons.push_back(fmt::format("{} over max_bytes", too_large));
    if (unreadable > 0) reasons.push_back(fmt::format("{} unreadable", unreadable));
    if (not_utf8 > 0) reasons.push_back(fmt::format("{} not valid UTF-8", not_utf8));
    out = fmt::format("skipped {} Markdown file{} (", skipped_files(),
                      skipped_files() == 1 ? "" : "s");
    for (size_t i = 0; i < reasons.size(); ++i)
      out += (i > 0 ? ", " : "") + reasons[i];
    out += ')';
  }
  for (auto [stopped, limit] : {std::pair{stopped_at_max_files, "max_files"},
                                std::pair{stopped_at_max_total_bytes, "max_total_bytes"}}) {
    if (!stopped) continue;
    if (!out.empty()) out += "; ";
    out += fmt::format("walk stopped at {}", limit);
  }
  return out;
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec,
                   st.st_ctim.tv_nsec,
                   static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

namespace fs = std::filesystem;
namespace unicode = common::unicode;
using common::cmark::CmarkTree;
using common::cmark::direct_text;
using common::files::UniqueFd;

const common::regex::Regex& heading_re() {
  static const common::regex::Regex re(R"((?m)^#{1,6}\s+(.*)$)");
  return re;
}
const common::regex::Regex& wiki_link_re() {
  static const common::regex::Regex re(R"(\[\[(.*?)\]\])");
  return re;
}
const common::regex::Regex& markdown_link_re() {
  static const common::regex::Regex re(R"(\[([^\]]+)\]\(([^)]+)\))");
  return re;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The extension test of the walk: exactly "md" after the last dot, and a dot at the start of the
// name does not begin an extension (".md" itself is not taken).
bool has_md_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "md";
}

std::string_view file_stem(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Heading nodes of the CommonMark tree, visited with a stack (a node's children pushed first to
// last before it is looked at), so sibling headings come out last first.
std::vector<std::string> commonmark_headings(std::string_view content) {
  std::vector<std::string> headings;
  CmarkTree tree(content);
  if (tree.root == nullptr) return headings;
  const common::cmark::Functions& cm = common::cmark::functions();
  std::vector<cmark_node*> stack{tree.root};
  while (!stack.empty()) {
    cmark_node* node = stack.back();
    stack.pop_back();
    for (cmark_node* child = cm.cmark_node_first_child(node); child != nullptr;
         child = cm.cmark_node_next(child))
      stack.push_back(child);
    if (cm.cmark_node_get_type(node) != CMARK_NODE_HEADING) continue;
    std::string text = direct_text(node);
    if (text.empty())
      text = fmt::format("(heading level {})", cm.cmark_node_get_heading_level(node));
    headings.push_back(std::move(text));
  }
  return headings;
}

}  // namespace

// ---- the page cache -----------------------------------------------------------------------------

struct PageCache::State {
  struct Entry {
    FileStamp stamp;
    std::int64_t read_at_ns = 0;  // when the walk that read the file began
    SharedPage page;
  };

  std::mutex mutex;                                // held for a whole walk
  std::string root;                                // the root the entries were walked from
  std::unordered_map<std::string, Entry> entries;  // by the file's path below the walk's base
  std::uint64_t last_walk_reads = 0;
};

PageCache::PageCache() : state_(std::make_unique<State>()) {}
PageCache::~PageCache() = default;

std::uint64_t PageCache::last_walk_reads() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_walk_reads;
}

namespace {

std::int64_t nanoseconds(std::int64_t seconds, std::int64_t nanos) {
  return seconds * 1'000'000'000 + nanos;
}

std::int64_t realtime_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now.tv_sec, now.tv_nsec);
}

// Whether a cached page of a file with this stamp may stand for the file: the file changed at
// least a second before the walk that read it began. A change made within the same tick of the
// file system's clock as an earlier one can leave every time as it was, so a page read that soon
// after a change may be older than the file.
bool settled_before(const FileStamp& stamp, std::int64_t read_at_ns) {
  const std::int64_t changed = std::max(nanoseconds(stamp.mtime_seconds, stamp.mtime_nanos),
                                        nanoseconds(stamp.ctime_seconds, stamp.ctime_nanos));
  return changed < read_at_ns - 1'000'000'000;
}

// ---- the walk -----------------------------------------------------------------------------------

struct Limits {
  std::uint64_t max_bytes;
  std::uint64_t max_files;
  std::uint64_t max_depth;
  std::uint64_t max_total_bytes;
};

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_* of the entry itself (links not followed)
};

class Walk {
 public:
  // `walk_base` names the walked directory in page paths ("" for a bare-file root); `open_base`
  // is its resolved form, the start of every open, so that a base reached through a symbolic link
  // still works while no link below it is followed.
  // With a visitor, every file read is handed to it (valid UTF-8 or not) instead of becoming a
  // page.
  // With `wanted` as well, a file it declines is visited by its stamp alone, unread.
  // With a cache (and no visitor), unchanged files are taken from it, and it then holds the pages
  // of this walk.
  Walk(Limits limits, fs::path walk_base, fs::path rel_base, std::string open_base,
       const FileVisitor* visitor, const ContentWanted* wanted = nullptr,
       PageCache::State* cache = nullptr)
      : limits_(limits),
        walk_base_(std::move(walk_base)),
        rel_base_(std::move(rel_base)),
        open_base_(std::move(open_base)),
        visitor_(visitor),
        wanted_(visitor != nullptr ? wanted : nullptr),
        cache_(visitor == nullptr ? cache : nullptr),
        started_ns_(realtime_ns()) {}

  void walk_directory(int dir_fd, const std::string& rel_dir, std::uint64_t level) {
    std::vector<DirEntry> entries = list_directory(dir_fd);
    for (const DirEntry& entry : entries) {
      if (stopped_) return;
      const std::uint64_t entry_level = level + 1;
      if (entry_level > limits_.max_depth) return;
      std::string rel = rel_dir.empty() ? entry.name : rel_dir + "/" + entry.name;
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) type = lookup_type(dir_fd, entry.name);
      if (type == DT_DIR) {
        if (entry_level >= limits_.max_depth) continue;  // its contents lie too deep
        int fd =
            ::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;  // unreadable directories are skipped
        UniqueFd sub(fd);
        walk_directory(sub.get(), rel, entry_level);
      } else if (type == DT_REG && has_md_extension(entry.name)) {
        take_file(dir_fd, rel, entry.name);
      }
    }
  }

  // The single file of a file root, at level 1 of its parent.
  void take_single_file(const std::string& name) {
    if (limits_.max_depth >= 1) take_file(-1, name, name);
  }

  // The pages of the files read, in walk order (a walk without a cache). Each file is checked and
  // parsed on its own, so they are made side by side.
  Corpus take_result() && {
    std::vector<std::optional<WalkedPage>> made(read_.size());
    tbb::parallel_for(size_t{0}, read_.size(), [&](size_t i) { made[i] = make_page(read_[i]); });
    for (std::optional<WalkedPage>& page : made) {
      if (!page) {
        ++corpus_.skipped.not_utf8;
        continue;
      }
      corpus_.pages.push_back(std::move(page->page));
      corpus_.records.push_back(std::move(page->record));
    }
    return std::move(corpus_);
  }

  // The same pages shared: those taken from the cache as they are, the others made side by side.
  // With a cache, it then holds the pages of this walk.
  SharedCorpus take_shared() && {
    std::vector<SharedPage> pages(read_.size());
    tbb::parallel_for(size_t{0}, read_.size(), [&](size_t i) {
      if (read_[i].cached) {
        pages[i] = std::move(read_[i].cached);
        return;
      }
      if (std::optional<WalkedPage> made = make_page(read_[i]))
        pages[i] = std::make_shared<const WalkedPage>(std::move(*made));
    });
    if (cache_ != nullptr) {
      std::unordered_map<std::string, PageCache::State::Entry> entries;
      entries.reserve(read_.size());
      std::uint64_t reads = 0;
      for (size_t i = 0; i < read_.size(); ++i) {
        const bool from_cache = read_[i].from_cache;
        if (!from_cache) ++reads;
        if (!pages[i]) continue;
        entries.insert_or_assign(
            std::move(read_[i].rel),
            PageCache::State::Entry{stamp_of(read_[i].st),
                                    from_cache ? read_[i].read_at_ns : started_ns_, pages[i]});
      }
      cache_->entries = std::move(entries);
      cache_->last_walk_reads = reads;
    }
    SharedCorpus out;
    out.pages.reserve(pages.size());
    for (SharedPage& page : pages) {
      if (!page) {
        ++corpus_.skipped.not_utf8;
        continue;
      }
      out.pages.push_back(std::move(page));
    }
    out.skipped = corpus_.skipped;
    return out;
  }

 private:
  static unsigned char lookup_type(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    return DT_UNKNOWN;
  }

  // The directory's entries in byte order of their names, so every machine walks alike. They are
  // read straight from the walk's own handle, which nothing else reads: a directory costs a
  // system call or two rather than the half dozen of a stream opened on a duplicate.
  static std::vector<DirEntry> list_directory(int dir_fd) {
    std::vector<DirEntry> entries;
    alignas(8) char buffer[32 * 1024];
    while (true) {
      const long n = ::syscall(SYS_getdents64, dir_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the end, or a listing that cannot go on: keep what was read
      for (long at = 0; at < n;) {
        struct Record {
          ino64_t inode;
          off64_t offset;
          unsigned short length;
          unsigned char type;
          char name[1];
        };
        const auto* record = reinterpret_cast<const Record*>(buffer + at);
        at += record->length;
        const std::string_view name = record->name;
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), record->type});
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  // The file `name` of the directory `dir_fd` (the walk's own handle on it, reached without
  // following links), or with dir_fd < 0 the file `rel` under the resolved base.
  void take_file(int dir_fd, const std::string& rel, const std::string& name) {
    ++taken_;
    if (taken_ > limits_.max_files) {
      corpus_.skipped.stopped_at_max_files = true;
      stopped_ = true;
      return;
    }
    WalkSkips& skipped = corpus_.skipped;
    UniqueFd fd;
    struct stat st {};
    if (wanted_ != nullptr && take_unread(dir_fd, rel, name)) return;
    if (cache_ != nullptr && take_cached(dir_fd, rel, name)) return;
    if (dir_fd >= 0) {
      // Opening from the directory handle spares resolving the whole path again for every file;
      // the checks are those of open_regular_file: no link followed, regular files only.
      const int file =
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (file < 0) {
        ++skipped.unreadable;
        return;
      }
      fd = UniqueFd(file);
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ++skipped.unreadable;
        return;
      }
    } else {
      auto opened = common::files::open_regular_file(open_base_ + "/" + rel);
      if (!opened.ok()) {
        ++skipped.unreadable;
        return;
      }
      fd = std::move(opened).value();
      if (::fstat(fd.get(), &st) != 0) {
        ++skipped.unreadable;
        return;
      }
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size > limits_.max_bytes) {
      ++skipped.too_large;
      return;
    }
    total_ = saturating_add(total_, size);
    if (total_ > limits_.max_total_bytes) {
      corpus_.skipped.stopped_at_max_total_bytes = true;
      stopped_ = true;
      return;
    }
    std::string content;
    switch (read_bounded(fd.get(), size, content)) {
      case ReadOutcome::kOk:
        break;
      case ReadOutcome::kTooLarge:
        ++skipped.too_large;
        return;
      case ReadOutcome::kError:
        ++skipped.unreadable;
        return;
    }
    if (visitor_ != nullptr) {
      const std::string rel_path = workspace::graph::rel_path(rel_base_, entry_path(rel));
      const WalkedFile file{rel_path,
                            size,
                            st.st_mtim.tv_sec >= 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0,
                            content,
                            /*read=*/true,
                            stamp_of(st)};
      (*visitor_)(file);
      return;
    }
    read_.push_back(ReadFile{rel, name, std::move(content), size, st, nullptr, false, 0});
  }

  // Takes the file's page from the cache when the file is as it was when the page was made,
  // returning true; false leaves it to be read. The file passes the same limits as a read one.
  bool take_cached(int dir_fd, const std::string& rel, const std::string& name) {
    const auto entry = cache_->entries.find(rel);
    if (entry == cache_->entries.end()) return false;
    struct stat st {};
    if (!stat_regular(dir_fd, rel, name, st)) return false;
    const FileStamp stamp = stamp_of(st);
    if (stamp != entry->second.stamp || !settled_before(stamp, entry->second.read_at_ns)) {
      return false;
    }
    if (within_limits_unopened(stamp.size)) {
      read_.push_back(ReadFile{
          rel, name, {}, stamp.size, st, entry->second.page, true, entry->second.read_at_ns});
    }
    return true;
  }

  // The stat() of the file (no link followed), when it is a regular file.
  bool stat_regular(int dir_fd, const std::string& rel, const std::string& name,
                    struct stat& st) const {
    const int got = dir_fd >= 0 ? ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                                : ::lstat((open_base_ + "/" + rel).c_str(), &st);
    return got == 0 && S_ISREG(st.st_mode);
  }

  // Whether a file taken without opening it, by its stat() size, stays within the limits, as a
  // read one must; one that does not is counted as left out (or ends the walk).
  bool within_limits_unopened(std::uint64_t size) {
    if (size > limits_.max_bytes) {
      ++corpus_.skipped.too_large;
      return false;
    }
    total_ = saturating_add(total_, size);
    if (total_ > limits_.max_total_bytes) {
      corpus_.skipped.stopped_at_max_total_bytes = true;
      stopped_ = true;
      return false;
    }
    return true;
  }

  // Visits the file unread when `wanted_` declines it, returning true; false leaves it to be
  // opened and read as any other (a file whose stat() fails or that is no regular file included:
  // the open tells of it as before). A declined file passes the same limits, by its stamp.
  bool take_unread(int dir_fd, const std::string& rel, const std::string& name) {
    struct stat st {};
    if (!stat_regular(dir_fd, rel, name, st)) return false;
    const std::string rel_path = workspace::graph::rel_path(rel_base_, entry_path(rel));
    const FileStamp stamp = stamp_of(st);
    if ((*wanted_)(rel_path, stamp)) return false;
    const std::uint64_t size = stamp.size;
    if (!within_limits_unopened(size)) return true;
    const WalkedFile file{rel_path,
                          size,
                          st.st_mtim.tv_sec >= 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0,
                          {},
                          /*read=*/false,
                          stamp};
    (*visitor_)(file);
    return true;
  }

  enum class ReadOutcome { kOk, kTooLarge, kError };

  // Reads to the end, but never more than max_bytes + 1 bytes: a file that grew past the limit
  // after its size was taken is refused instead of read whole. The bytes land in a buffer kept
  // from file to file (no fresh zero-filled memory per file) and are copied out once.
  ReadOutcome read_bounded(int fd, std::uint64_t size_hint, std::string& out) {
    const std::uint64_t cap = saturating_add(limits_.max_bytes, 1);
    size_t limit = static_cast<size_t>(std::min<std::uint64_t>(saturating_add(size_hint, 1), cap));
    size_t used = 0;
    while (true) {
      if (used == limit) {
        if (used >= cap) break;
        limit = static_cast<size_t>(
            std::min<std::uint64_t>(std::max<std::uint64_t>(used * 2, 4096), cap));
      }
      if (read_buffer_.size() < limit) read_buffer_.resize(limit);
      ssize_t n = ::read(fd, read_buffer_.data() + used, limit - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ReadOutcome::kError;
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
      // All the bytes its size promised and a short read: the end, without a call to hear so.
      if (used == size_hint && used < limit) break;
    }
    if (used > limits_.max_bytes) return ReadOutcome::kTooLarge;
    out.assign(read_buffer_.data(), used);
    return ReadOutcome::kOk;
  }

  fs::path entry_path(const std::string& rel) const {
    return walk_base_.empty() ? fs::path(rel) : walk_base_ / rel;
  }

  // A file read whole, to be made a page once the walk is done.
  struct ReadFile {
    std::string rel;
    std::string name;
    std::string content;
    std::uint64_t size = 0;
    struct stat st {};
    // A file taken from the cache: its page, and when the walk that read it began.
    SharedPage cached;
    bool from_cache = false;
    std::int64_t read_at_ns = 0;
  };

  // The page and record of a file read (its content moved into the page); nothing when the file
  // is not UTF-8.
  std::optional<WalkedPage> make_page(ReadFile& file) const {
    if (!unicode::is_valid_utf8(file.content)) return std::nullopt;
    const std::string& rel = file.rel;
    const std::string& name = file.name;
    std::string& content = file.content;
    const std::uint64_t size = file.size;
    const struct stat& st = file.st;
    const fs::path path = entry_path(rel);
    SourcePage page;
    page.path = workspace::graph::path_text(path.native());
    page.rel_path = workspace::graph::rel_path(rel_base_, path);
    std::string_view stem = file_stem(name);
    page.raw_concept = unicode::is_valid_utf8(stem) ? std::string(stem) : std::string();
    page.concept_ = workspace::graph::normalize_concept(page.raw_concept);
    page.links = extract_links(content);
    page.headings = extract_headings(content);

    Tier0Record record;
    record.id = page.rel_path;
    record.source = page.rel_path;
    if (st.st_mtim.tv_sec >= 0) record.timestamp = std::to_string(st.st_mtim.tv_sec);
    record.doc_length = size;

    std::map<std::string, std::string> front = parse_frontmatter_kv(content);
    for (const char* key : {"author", "agent", "author_agent", "created_by"}) {
      auto it = front.find(key);
      if (it != front.end()) {
        record.author_agent = it->second;
        break;
      }
    }
    std::map<std::string, std::string>& meta = record.metadata;
    meta["concept"] = page.concept_;
    meta["raw_concept"] = page.raw_concept;
    meta["file_ext"] = "md";
    meta["heading_count"] = std::to_string(page.headings.size());
    meta["outbound_link_count"] = std::to_string(page.links.size());
    meta["path"] = page.path;
    for (const char* key : {"supersedes", "supersedes_id"}) {
      auto it = front.find(key);
      if (it != front.end()) {
        meta["supersedes_id"] = it->second;
        break;
      }
    }
    if (front.contains("author")) meta["frontmatter_author"] = "true";
    if (front.contains("agent")) meta["frontmatter_agent"] = "true";
    meta["file_size_bytes"] = std::to_string(size);

    page.content = std::move(content);
    return WalkedPage{std::move(page), std::move(record)};
  }

  Limits limits_;
  fs::path walk_base_;
  fs::path rel_base_;
  std::string open_base_;
  std::uint64_t taken_ = 0;
  std::uint64_t total_ = 0;
  bool stopped_ = false;
  const FileVisitor* visitor_ = nullptr;
  const ContentWanted* wanted_ = nullptr;
  PageCache::State* cache_ = nullptr;
  std::int64_t started_ns_ = 0;
  std::vector<char> read_buffer_;
  std::vector<ReadFile> read_;
  Corpus corpus_;
};

bool is_existing_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The resolved directory that opens start from; empty when it cannot be resolved.
std::string resolved(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return {};
  return canonical.native();
}

}  // namespace

std::map<std::string, std::string> parse_frontmatter_kv(std::string_view text) {
  std::map<std::string, std::string> out;
  auto next_line = [&text](size_t& pos) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  size_t pos = 0;
  if (next_line(pos) != "---") return out;
  while (pos <= text.size()) {
    std::string_view line = unicode::trim_white_space(next_line(pos));
    if (line == "---") break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = unicode::to_lower(unicode::trim_white_space(line.substr(0, colon)));
    std::string_view value = unicode::trim_white_space(line.substr(colon + 1));
    while (!value.empty() && value.front() == '"')
      value.remove_prefix(1);
    while (!value.empty() && value.back() == '"')
      value.remove_suffix(1);
    while (!value.empty() && value.front() == '\'')
      value.remove_prefix(1);
    while (!value.empty() && value.back() == '\'')
      value.remove_suffix(1);
    if (!key.empty() && !value.empty()) out[std::move(key)] = std::string(value);
  }
  return out;
}

std::vector<std::string> extract_headings(std::string_view content) {
  std::vector<std::string> headings;
  for (const common::regex::Match& m : heading_re().captures_all(content)) {
    std::string_view text = unicode::trim_white_space(m[1]);
    if (!text.empty()) headings.emplace_back(text);
  }
  if (headings.empty()) headings = commonmark_headings(content);
  return headings;
}

std::set<std::string> extract_links(std::string_view content) {
  std::set<std::string> links;
  for (const common::regex::Match& m : wiki_link_re().captures_all(content)) {
    if (auto concept_key =
            workspace::graph::concept_from_link_target(unicode::trim_white_space(m[1])))
      links.insert(std::move(*concept_key));
  }
  for (const common::regex::Match& m : markdown_link_re().captures_all(content)) {
    if (auto concept_key = workspace::graph::concept_from_link_target(m[2]))
      links.insert(std::move(*concept_key));
  }
  return links;
}

namespace {

// The walk of `root` as build_markdown_corpus describes it, done; nothing when there is nothing
// to walk (the result is then empty, and a cache stays as it was).
std::optional<Walk> run_walk(const std::filesystem::path& root, const Limits& limits,
                             const FileVisitor* visitor, const ContentWanted* wanted = nullptr,
                             PageCache::State* cache = nullptr) {
  // The fixed patterns abort at their first use if they were ever broken, so compile them here,
  // before anything is read.
  (void)heading_re();
  (void)wiki_link_re();
  (void)markdown_link_re();

  std::error_code ec;
  if (fs::is_regular_file(root, ec)) {
    // A bare file name walks its file in "." but keeps the name as given in page paths.
    fs::path parent = root.parent_path();
    fs::path name = root.filename();
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !has_md_extension(name.native())) {
      return std::nullopt;
    }
    std::string open_base = resolved(parent.empty() ? fs::path(".") : parent);
    if (open_base.empty()) return std::nullopt;
    std::optional<Walk> walk(std::in_place, limits, parent, parent.empty() ? fs::path(".") : parent,
                             std::move(open_base), visitor, wanted, cache);
    walk->take_single_file(name.native());
    return walk;
  }

  fs::path walk_base = root;
  if (is_existing_directory(root / "docs")) walk_base = root / "docs";
  std::string open_base = resolved(walk_base);
  if (open_base.empty()) return std::nullopt;
  int fd = ::open(open_base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd base(fd);
  std::optional<Walk> walk(std::in_place, limits, walk_base, root, std::move(open_base), visitor,
                           wanted, cache);
  walk->walk_directory(base.get(), "", 0);
  return walk;
}

Corpus corpus_of(std::optional<Walk> walk) {
  return walk ? std::move(*walk).take_result() : Corpus{};
}

// The cache's state, emptied first when it holds the pages of another root; its lock is held.
PageCache::State& state_for(PageCache::State& state, const std::filesystem::path& root) {
  if (state.root != root.native()) {
    state.entries.clear();
    state.root = root.native();
  }
  return state;
}

}  // namespace

Result<Corpus> build_markdown_corpus(const std::filesystem::path& root, std::uint64_t max_bytes,
                                     std::uint64_t max_files, std::uint64_t max_depth,
                                     std::uint64_t max_total_bytes) {
  return corpus_of(
      run_walk(root, Limits{max_bytes, max_files, max_depth, max_total_bytes}, nullptr));
}

Result<SharedCorpus> walk_markdown_pages(const std::filesystem::path& root, std::uint64_t max_bytes,
                                         std::uint64_t max_files, std::uint64_t max_depth,
                                         std::uint64_t max_total_bytes, PageCache& cache) {
  std::lock_guard lock(cache.state_->mutex);
  std::optional<Walk> walk =
      run_walk(root, Limits{max_bytes, max_files, max_depth, max_total_bytes}, nullptr, nullptr,
               &state_for(*cache.state_, root));
  return walk ? std::move(*walk).take_shared() : SharedCorpus{};
}

Result<Corpus> build_markdown_corpus(const std::filesystem::path& root, std::uint64_t max_bytes,
                                     std::uint64_t max_files, std::uint64_t max_depth,
                                     std::uint64_t max_total_bytes, PageCache& cache) {
  KELVARIN_ASSIGN_OR_RETURN(
      SharedCorpus shared,
      walk_markdown_pages(root, max_bytes, max_files, max_depth, max_total_bytes, cache));
  // The pages stay shared with the cache; the caller gets copies.
  Corpus corpus;
  corpus.pages.reserve(shared.pages.size());
  corpus.records.reserve(shared.pages.size());
  for (const SharedPage& page : shared.pages) {
    corpus.pages.push_back(page->page);
    corpus.records.push_back(page->record);
  }
  corpus.skipped = shared.skipped;
  return corpus;
}

void walk_markdown_files(const std::filesystem::path& root, std::uint64_t max_bytes,
                         std::uint64_t max_files, std::uint64_t max_depth,
                         std::uint64_t max_total_bytes, const FileVisitor& visit) {
  run_walk(root, Limits{max_bytes, max_files, max_depth, max_total_bytes}, &visit);
}

void walk_markdown_files(const std::filesystem::path& root, std::uint64_t max_bytes,
                         std::uint64_t max_files, std::uint64_t max_depth,
                         std::uint64_t max_total_bytes, const FileVisitor& visit,
                         const ContentWanted& wanted) {
  run_walk(root, Limits{max_bytes, max_files, max_depth, max_total_bytes}, &visit, &wanted);
}

}  // namespace kelvarin::workspace::adapters::markdown
