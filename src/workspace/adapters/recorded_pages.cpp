/*
 * Encodes a corpus walk's page stamps and content hashes as a checksummed byte string, decodes
 * such a string, and matches a new walk against it. Decoding gives the whole recording or nothing.
 * A PageWalk only borrows the earlier recording, which must stay alive and unchanged while the
 * walk runs, and owns the one it builds. must_read leaves its lookup in members that the next
 * add_read or add_unread uses, so one page must be finished before the next is asked about.
 */
#include "workspace/adapters/recorded_pages.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/crc32c.hpp"
#include "common/hash.hpp"

namespace kelvarin::workspace::adapters::recorded_pages {

namespace {

constexpr std::string_view kRecordMagic{"KVQPAGES", 8};
constexpr uint32_t kRecordVersion = 1;
// 8 + 4 + 4 bytes. The checksum covers only what follows them, so decode has to compare the magic
// and the version itself.
constexpr size_t kRecordUnchecked = 16;  // the magic, the version and the checksum

// Shifts put the low byte first whatever the host's byte order: 0x0102 in 4 bytes becomes 02 01 00
// 00. Bits above the given width are dropped.
void rp_put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>(v >> (8 * i)));
}

// The length has four bytes, so a text must be shorter than 4 GiB. "ab" becomes 02 00 00 00 61 62.
void rp_put_text(std::string& out, std::string_view text) {
  rp_put(out, text.size(), 4);
  out.append(text);
}

// Reads the fields of a recording in order; any read past the end fails the whole decode.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}
  std::optional<uint64_t> number(int width) {
    // at_ never passes the end, so the subtraction cannot wrap. A failed read leaves the position
    // where it was.
    if (bytes_.size() - at_ < static_cast<size_t>(width)) return std::nullopt;
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
      v = (v << 8) | static_cast<uint8_t>(bytes_[at_ + static_cast<size_t>(i)]);
    at_ += static_cast<size_t>(width);
    return v;
  }
  std::optional<std::string_view> text() {
    const std::optional<uint64_t> size = number(4);
    // The length is compared with what is left instead of being added to at_, so no length can
    // overflow the position. The view returned points into the input; decode copies it.
    if (!size || bytes_.size() - at_ < *size) return std::nullopt;
    const std::string_view out = bytes_.substr(at_, static_cast<size_t>(*size));
    at_ += static_cast<size_t>(*size);
    return out;
  }
  bool at_end() const { return at_ == bytes_.size(); }
  size_t left() const { return bytes_.size() - at_; }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

}  // namespace

uint64_t content_hash(std::string_view content) {
  common::hash::SipHasher13 h;
  // The length goes in first, and file_content_hash must feed the hasher the same way for the two
  // hashes of one text to agree.
  h.write_u64(content.size());
  h.write(content);
  return h.finish();
}

std::optional<uint64_t> file_content_hash(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  common::hash::SipHasher13 h;
  // The length is hashed before any byte is read, so the size is taken up front and the bytes are
  // counted against it below.
  h.write_u64(size);
  char buffer[64 * 1024];
  uint64_t read = 0;
  while (true) {
    // pread takes its own offset: the file is read from byte 0 wherever the descriptor stands, and
    // the descriptor's position does not move.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(read));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    read += static_cast<uint64_t>(n);
    if (read > size) return std::nullopt;
    h.write(std::string_view(buffer, static_cast<size_t>(n)));
  }
  // The file shrank while it was read; growth was caught inside the loop.
  if (read != size) return std::nullopt;
  return h.finish();
}

int64_t file_clock_seconds() {
  struct timespec now {};
  // The coarse clock can lag the precise one by a tick. With the precise clock at 100.001 and the
  // coarse one still at 99.999, a file changed right after this call could carry second 99 and
  // wrongly look older than a recording begun at 100.
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

std::string CorpusPages::encode() const {
  std::string out(kRecordMagic);
  rp_put(out, kRecordVersion, 4);
  rp_put(out, 0, 4);  // the checksum, filled in last
  rp_put_text(out, root);
  rp_put(out, static_cast<uint64_t>(recorded_at_seconds), 8);
  rp_put(out, pages.size(), 8);
  for (const PageRecord& page : pages) {
    rp_put_text(out, page.rel_path);
    rp_put(out, page.stamp.size, 8);
    rp_put(out, static_cast<uint64_t>(page.stamp.mtime_seconds), 8);
    rp_put(out, static_cast<uint64_t>(page.stamp.mtime_nanos), 8);
    rp_put(out, static_cast<uint64_t>(page.stamp.ctime_seconds), 8);
    rp_put(out, static_cast<uint64_t>(page.stamp.ctime_nanos), 8);
    rp_put(out, page.stamp.inode, 8);
    rp_put(out, page.content_hash, 8);
  }
  // Computed once all fields are in place, then written over the zeros at offset 12, after the 8
  // bytes of magic and 4 of version.
  const uint32_t crc = common::crc32c::value(std::string_view(out).substr(kRecordUnchecked));
  for (int i = 0; i < 4; ++i)
    out[12 + static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
  return out;
}

std::optional<CorpusPages> CorpusPages::decode(std::string_view bytes) {
  // The size is checked first because substr throws when it starts past the end.
  if (bytes.size() < kRecordUnchecked || bytes.substr(0, kRecordMagic.size()) != kRecordMagic)
    return std::nullopt;
  RecordReader header(bytes.substr(kRecordMagic.size(), 8));
  // The operands run left to right, so the first read is the version and the second the checksum.
  if (header.number(4) != kRecordVersion ||
      header.number(4) != common::crc32c::value(bytes.substr(kRecordUnchecked))) {
    return std::nullopt;
  }
  RecordReader r(bytes.substr(kRecordUnchecked));
  CorpusPages out;
  const std::optional<std::string_view> root = r.text();
  const std::optional<uint64_t> recorded_at = r.number(8);
  const std::optional<uint64_t> count = r.number(8);
  // Each page takes at least its name's length and seven numbers.
  constexpr size_t kLeastPageBytes = 4 + 7 * 8;
  // Bounds the count before reserve uses it: a page takes at least 60 bytes, so 600 bytes left
  // allow at most 10 pages. Dividing avoids the overflow that multiplying a huge count could
  // cause.
  if (!root || !recorded_at || !count || *count > r.left() / kLeastPageBytes) return std::nullopt;
  out.root = std::string(*root);
  out.recorded_at_seconds = static_cast<int64_t>(*recorded_at);
  out.pages.reserve(static_cast<size_t>(*count));
  for (uint64_t i = 0; i < *count; ++i) {
    const std::optional<std::string_view> rel_path = r.text();
    std::optional<uint64_t> fields[7];
    for (auto& field : fields)
      field = r.number(8);
    // Reads past the end only give empty values, so one test after the name and all seven numbers
    // is enough. The numbers follow encode's order.
    if (!rel_path || std::any_of(std::begin(fields), std::end(fields),
                                 [](const std::optional<uint64_t>& f) { return !f; })) {
      return std::nullopt;
    }
    PageRecord page;
    page.rel_path = std::string(*rel_path);
    page.stamp.size = *fields[0];
    page.stamp.mtime_seconds = static_cast<int64_t>(*fields[1]);
    page.stamp.mtime_nanos = static_cast<int64_t>(*fields[2]);
    page.stamp.ctime_seconds = static_cast<int64_t>(*fields[3]);
    page.stamp.ctime_nanos = static_cast<int64_t>(*fields[4]);
    page.stamp.inode = *fields[5];
    page.content_hash = *fields[6];
    out.pages.push_back(std::move(page));
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

// For a recording begun in second 100, times in second 99 pass and times in second 100 do not. The
// change time is needed too, because a program can set a modification time back.
bool page_is_trusted(const FileStamp& recorded, const FileStamp& now, int64_t recorded_at_seconds) {
  return recorded == now && now.mtime_seconds < recorded_at_seconds &&
         now.ctime_seconds < recorded_at_seconds;
}

// ---- PageWalk -----------------------------------------------------------------------------------

PageWalk::PageWalk(std::string root, const CorpusPages* recorded)
    : recorded_(recorded != nullptr && recorded->root == root ? recorded : nullptr) {
  // The initializer above has already compared root, so it can be moved from here.
  pages_.root = std::move(root);
  pages_.recorded_at_seconds = file_clock_seconds();
  if (recorded_ != nullptr) pages_.pages.reserve(recorded_->pages.size());
}

const PageRecord* PageWalk::recorded_page(std::string_view rel_path) {
  if (recorded_ == nullptr) return nullptr;
  // The position advances only on a match. With a, b, c recorded and a, c walked, c is found by
  // name and next_ stays on b.
  if (next_ < recorded_->pages.size() && recorded_->pages[next_].rel_path == rel_path)
    return &recorded_->pages[next_++];
  if (by_name_.empty()) {
    for (const PageRecord& page : recorded_->pages)
      by_name_.emplace(page.rel_path, &page);
  }
  const auto found = by_name_.find(rel_path);
  return found == by_name_.end() ? nullptr : found->second;
}

bool PageWalk::must_read(std::string_view rel_path, const FileStamp& stamp) {
  // A copy, since the caller's view may not outlast the call.
  looked_at_.assign(rel_path);
  seen_ = recorded_page(rel_path);
  trusted_ =
      seen_ != nullptr && page_is_trusted(seen_->stamp, stamp, recorded_->recorded_at_seconds);
  return !trusted_;
}

const PageRecord& PageWalk::add_read(std::string_view rel_path, const FileStamp& stamp,
                                     uint64_t hash) {
  // A page the walk reads without asking first (one it could not stat) is looked up here.
  const PageRecord* seen = looked_at_ == rel_path ? seen_ : recorded_page(rel_path);
  looked_at_.clear();
  ++pages_read_;
  // A page with a new stamp but the same bytes counts as well: unless the new stamp is recorded,
  // the next walk would read the page again.
  if (seen == nullptr || !(seen->stamp == stamp) || seen->content_hash != hash) ++pages_new_;
  pages_.pages.push_back(PageRecord{std::string(rel_path), stamp, hash});
  // The reference lasts until the next page is added, which may reallocate the vector.
  return pages_.pages.back();
}

const PageRecord& PageWalk::add_unread(std::string_view rel_path, const FileStamp& stamp) {
  // must_read vouched for this page just before.
  const uint64_t hash = seen_ != nullptr ? seen_->content_hash : 0;
  looked_at_.clear();
  pages_.pages.push_back(PageRecord{std::string(rel_path), stamp, hash});
  return pages_.pages.back();
}

bool PageWalk::tells_more() const {
  // The size comparison catches removed pages, which never raise pages_new_: 3 recorded and 2
  // found unchanged gives true. Ask after the last page and before finish, which moves the pages
  // out.
  return recorded_ == nullptr || pages_new_ > 0 || pages_.pages.size() != recorded_->pages.size();
}

}  // namespace kelvarin::workspace::adapters::recorded_pages
