// The pages a corpus walk read, recorded so that the next walk reads only the pages that changed:
// each page's stamp (workspace::adapters::markdown::FileStamp, taken before its bytes were read)
// and the hash of those bytes. A recorded hash stands for a page while the page's stamp is the
// recorded one and the page was not changed within the clock tick the recording walk began in
// (git's rule for racily clean files); otherwise the page is read again.
//
//   PageWalk walk(root_text, recorded);              // recorded: the last walk's pages, or null
//   for each page, in the walk's order:
//     if (walk.must_read(rel_path, stamp)) walk.add_read(rel_path, stamp, content_hash(bytes));
//     else walk.add_unread(rel_path, stamp);         // the recorded hash
//   CorpusPages next = std::move(walk).finish();     // what to record for the next walk
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "workspace/adapters/markdown.hpp"

struct stat;

namespace kelvarin::workspace::adapters::recorded_pages {

using markdown::FileStamp;
using markdown::stamp_of;

// The hash a page's bytes are recorded with: SipHash-1-3 of their length, then the bytes.
uint64_t content_hash(std::string_view content);

// content_hash of the bytes of the open regular file `fd`, read from its start to its end in
// pieces (memory stays small whatever the file's size); none when it cannot be read or its size
// changed while it was read.
std::optional<uint64_t> file_content_hash(int fd);

// The whole second of the clock that file times come from (the kernel's coarse clock): a file
// changed after this call has times at least this. A walk takes it before it stats its first page.
int64_t file_clock_seconds();

// A page as a walk found it: the stamp taken before its bytes were read, and their hash.
struct PageRecord {
  std::string rel_path;
  FileStamp stamp;
  uint64_t content_hash = 0;
  bool operator==(const PageRecord&) const = default;
};

// The pages of one corpus (`root`, its path as the walk's owner names it) in walk order, and the
// whole second of the clock (file_clock_seconds) when the walk that found them began. Encoded as
// magic "KVQPAGES", version, CRC-32C of what follows the first 16 bytes, then the fields
// little-endian. Bytes that do not decode are no record at all (every page is read, then
// recorded again).
struct CorpusPages {
  std::string root;
  int64_t recorded_at_seconds = 0;
  std::vector<PageRecord> pages;
  bool operator==(const CorpusPages&) const = default;

  std::string encode() const;
  static std::optional<CorpusPages> decode(std::string_view bytes);
};

// A recording of a corpus of a few megabytes' worth of pages is far below this; a bound keeps a
// planted file from exhausting memory.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{512} << 20;

// Whether a page's recorded hash still stands for it: its stamp is the recorded one and both its
// times fall in a second before the one the recording walk began in. A page changed within the
// same clock tick as the time it was recorded with keeps its size and times, so a page whose times
// are not strictly older than the recording is read again (racily clean, in git's words). Times
// are compared in whole seconds, so file systems that keep coarser times than the clock are safe
// down to a one-second granularity.
bool page_is_trusted(const FileStamp& recorded, const FileStamp& now, int64_t recorded_at_seconds);

// One walk over a corpus matched, page by page, against the recording of an earlier walk (used
// only when it is of the same root), making the recording of this one. Pages are looked up in the
// recorded order first, so a walk in the same order as the recording finds each page at once.
class PageWalk {
 public:
  // The walk begins: the clock is read now (file_clock_seconds).
  PageWalk(std::string root, const CorpusPages* recorded);

  // Whether the page must be read: no recorded hash stands for it (page_is_trusted).
  bool must_read(std::string_view rel_path, const FileStamp& stamp);
  // The page as read, with the hash of its bytes.
  const PageRecord& add_read(std::string_view rel_path, const FileStamp& stamp, uint64_t hash);
  // The page left unread, with the recorded hash; only after must_read said false for it.
  const PageRecord& add_unread(std::string_view rel_path, const FileStamp& stamp);

  uint64_t pages_read() const { return pages_read_; }
  // Whether this walk's pages tell more than the recorded ones: worth recording. A page read again
  // only because it was written too close to the recording, and found as recorded, tells nothing.
  bool tells_more() const;
  const CorpusPages& pages() const { return pages_; }
  CorpusPages finish() && { return std::move(pages_); }

 private:
  const PageRecord* recorded_page(std::string_view rel_path);

  const CorpusPages* recorded_;
  CorpusPages pages_;
  std::size_t next_ = 0;
  std::unordered_map<std::string_view, const PageRecord*> by_name_;  // made when order differs
  // The recorded page of the page must_read looked at last, and whether it was trusted.
  std::string looked_at_;
  const PageRecord* seen_ = nullptr;
  bool trusted_ = false;
  uint64_t pages_read_ = 0;
  std::size_t pages_new_ = 0;
};

}  // namespace kelvarin::workspace::adapters::recorded_pages
