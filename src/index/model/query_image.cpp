/*
 * Writes a MemoryIndex out as one checksummed byte image and opens such an image again as an index
 * that reads much of its data in place. encode_query_image feeds sections to ImageWriter, each
 * holding length-prefixed blocks padded to 8 bytes, and finish() joins them behind a header and a
 * section table. On the way back open() or from_bytes() checks magic, version and checksum,
 * parse() finds the sections, and index() checks and assembles the tables through Blocks and
 * Values. Tables that view the image's bytes share a pointer that keeps the image alive, and
 * records are decoded one by one when asked for. Writer and reader agree only through the section
 * ids and the order of blocks and values inside a section, so a change on one side needs its twin
 * on the other.
 */
#include "index/model/query_image.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/crc32c.hpp"
#include "common/files.hpp"
#include "index/core_file.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/memory_index_tables.hpp"
#include "index/model/record_codec.hpp"
#include "index/model/sorted_entries.hpp"

namespace kelvarin::index::model {

namespace {

// The length is given, so the constant is exactly the 8 bytes that finish() writes and the readers
// compare.
constexpr std::string_view kMagic{"KVQIMAGE", 8};
// Magic 8, version 4 (at 8), checksum 4 (at 12), total size 8 (at 16), section count 4 (at 24) and
// 4 zero bytes make 32.
constexpr size_t kHeaderSize = 32;
// Id 4, zero 4, offset 8, length 8. Being a multiple of 8, like the header, it leaves the body
// behind the table aligned for any number of sections.
constexpr size_t kSectionEntrySize = 24;
// Bytes the checksum does not cover: the magic, the version and the checksum itself.
constexpr size_t kUnchecked = 16;
// Bounds the count read from a header before the table size is computed from it: at most 4096 x 24
// + 32 = 98336 bytes, far from overflowing.
constexpr uint32_t kMaxSections = 4096;
// 1 MiB, the most that open() holds of a file at a time while it checks the checksum.
constexpr size_t kReadChunk = size_t{1} << 20;
// Stands for "undated" in the dates section, so the reader has to test for it before it turns a
// day number into a date.
constexpr int64_t kNoDate = std::numeric_limits<int64_t>::min();

// These numbers are stored in images and sections are looked up by them, not by their place, so a
// number keeps its meaning once written and a retired one stays unused. Callers' own sections
// start at kFirstAttachmentId, which with_attachment enforces.
enum SectionId : uint32_t {
  kMeta = 1,
  kDocIds = 2,
  // The document numbers in byte order of their ids; ImageRecords::number searches it. For ids
  // "b", "a" as documents 0 and 1 it holds 1, 0.
  kDocOrder = 3,
  kRecords = 4,
  kTermKeys = 5,
  kEntityKeys = 6,
  kTermPostings = 7,
  kEntityPostings = 8,
  kDocEntityKeys = 9,
  kDocTopicTokens = 10,
  kDocTypeTokens = 11,
  // One int64 day number per document, kNoDate where it has no date.
  kDocDates = 12,
  kClaimPostings = 13,
  kClaimTokens = 14,
  kFilterBitmaps = 15,
  // 16, the rerank texts, is no longer written: no query reads them.
  kRerankNumbers = 17,
  // One text per document, unlike the group ids, topics and types below, which hold a list of
  // texts for each.
  kDocSources = 18,
  kDocGroupIds = 19,
  kDocTopics = 20,
  kDocTypes = 21,
  // Per document, the places of its tokens in the kRerankVocabulary texts, so a token's text is
  // stored once however many documents use it.
  kRerankTokens = 22,
  kRerankVocabulary = 23,
  // One byte per document, 1 when its record has any temporal terms; the answer can be had without
  // decoding the record.
  kDocTemporalTerms = 24,
  kRoutingTexts = 25,
  // Since version 7 (and in images restated since): each record's id, content hash and semantic
  // tags, for readers that need no more of a record than that.
  kRecordKeys = 26,
};

// Switches of the index, one bit each in the meta section.
constexpr uint64_t kClaimTokensFlag = 1;
// The switches are masks joined with |: claim tokens and LCS on with n-grams off is stored as 1 |
// 4 = 5.
constexpr uint64_t kNgramFlag = 2;
constexpr uint64_t kLcsFlag = 4;

// One error code and message prefix for every kind of damage found while reading; `what` names the
// part that did not fit.
Error corrupt(std::string_view what) {
  return Error(ErrorCode::kCorrupt, fmt::format("query image is damaged: {}", what));
}

// `crc` is the running value, 0 for the first bytes; passing a result back in continues it over
// the next ones. crc32_z takes a size_t length, so spans past 4 GiB are not cut short.
uint32_t crc32_of(std::span<const uint8_t> bytes, uint32_t crc) {
  return static_cast<uint32_t>(crc32_z(crc, bytes.data(), bytes.size()));
}

// The header checksum of an image of `version`: zlib's CRC-32 up to version 5, CRC-32C since (an
// image is checked in full on every open, and CRC-32C is one instruction per 8 bytes).
uint32_t image_checksum_of(uint64_t version, std::span<const uint8_t> bytes, uint32_t crc) {
  // Either branch continues a running value that starts at 0, which lets open() feed a file chunk
  // by chunk and get what from_bytes() gets in one call.
  if (version == kQueryImageZlibVersion) return crc32_of(bytes, crc);
  return common::crc32c::extend(crc, bytes.data(), bytes.size());
}

// Versions that can be opened, while finish() writes only kQueryImageVersion. They differ here in
// the checksum used and in whether the record keys section must be there, which parse() checks.
bool readable_version(uint64_t version) {
  return version == kQueryImageVersion || version == kQueryImageKeylessVersion ||
         version == kQueryImageZlibVersion;
}

// Kept apart from corrupt() by its error code, so a caller can tell an image of another version
// from a damaged one.
Error other_version(uint64_t version) {
  return Error(ErrorCode::kFormatVersion,
               fmt::format("query image version {} is not {}", version, kQueryImageVersion));
}

// Appends the low `bytes` bytes of v, lowest first, whatever the host's byte order: 0x0102 in 4
// bytes becomes 02 01 00 00.
void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Goes from the highest byte down, shifting what it has by 8 each time. Nothing is checked here:
// the caller must know that at + width lies within `bytes`.
uint64_t get_le(std::span<const uint8_t> bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | bytes[at + static_cast<size_t>(i)];
  return v;
}

// Rounds up to a multiple of 8 by adding 7 and clearing the low three bits: 13 becomes 16, and 16
// stays 16.
size_t padded(size_t n) {
  return (n + 7) & ~size_t{7};
}

// ---- writing ------------------------------------------------------------------------------------

// The image's body is gathered as pieces: small blocks are written into a buffer, and a large
// payload handed over as parts keeps its parts as they are. finish() copies every piece once, to
// its place in the image, on several threads.
class ImageWriter {
 public:
  // Pads first, so a section starts on a multiple of 8 even after raw bytes that did not end on
  // one; parse() refuses any other offset. The length stays 0 until end().
  void begin(uint32_t id) {
    pad();
    entries_.push_back({id, size_, 0});
  }
  // Sections cannot nest: this closes the one begun last, taking everything written since, the
  // padding of its blocks included.
  void end() { entries_.back().length = size_ - entries_.back().offset; }

  // Layout of a block: 8 bytes of unpadded payload length, the payload, then zeros up to a
  // multiple of 8. Thirteen bytes of payload thus take 8 + 16 = 24. Blocks::next reads exactly
  // this.
  void block(std::span<const uint8_t> payload) {
    put_length(payload.size());
    if (payload.size() < kOwnPieceBytes) {
      append(payload);
    } else {  // a piece of its own: growing the buffer by it would copy the buffer again
      // A copy is needed because the span belongs to the caller and the pieces live until
      // finish(); block_of moves its parts in instead.
      own(std::vector<uint8_t>(payload.begin(), payload.end()));
    }
    pad();
  }
  // A block of the texts one after the other.
  template <typename Texts>
  void texts_block(const Texts& texts) {
    // The length goes before the payload, so the texts are measured in a pass of their own; the
    // same sum lets the buffer be reserved once.
    size_t length = 0;
    for (const auto& text : texts)
      length += std::string_view(text).size();
    put_length(length);
    std::vector<uint8_t> bytes;
    bytes.reserve(length);
    for (const auto& text : texts) {
      const std::string_view view(text);
      bytes.insert(bytes.end(), view.begin(), view.end());
    }
    own(std::move(bytes));
    pad();
  }
  // A block whose payload is `parts`, one after the other.
  void block_of(std::vector<std::vector<uint8_t>> parts) {
    // The reader sees one block whose length is the sum of the parts; where one part ends and the
    // next begins is not recorded.
    size_t length = 0;
    for (const std::vector<uint8_t>& part : parts)
      length += part.size();
    put_length(length);
    for (std::vector<uint8_t>& part : parts)
      own(std::move(part));
    pad();
  }
  template <typename T>
  void array(std::span<const T> values) {
    // Elements go out as they lie in memory, in the host's byte order, because Blocks::array hands
    // the same bytes back as a span of T without converting them. T must therefore be free of
    // pointers and keep its layout.
    block(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()),
                                   values.size_bytes()));
  }
  void text(std::string_view bytes) {
    block(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // A section's blocks copied as they are (padding included).
  void raw(std::span<const uint8_t> blocks) { append(blocks); }

  // The section table comes before the body, and its size is known only once the last section is
  // begun. Entries therefore hold offsets within the body, and this adds body_at to them. With
  // three sections the table ends at 32 + 72 = 104, and a section at body offset 40 is recorded at
  // 144.
  std::vector<uint8_t> finish() const {
    const size_t table_end = kHeaderSize + entries_.size() * kSectionEntrySize;
    const size_t body_at = padded(table_end);
    std::vector<uint8_t> out;
    out.reserve(body_at);
    for (const char c : kMagic)
      out.push_back(static_cast<uint8_t>(c));
    put_le(out, kQueryImageVersion, 4);
    put_le(out, 0, 4);  // the checksum, filled in last
    // The size of the whole image, header included; parse() compares it with the bytes it was
    // given.
    put_le(out, body_at + size_, 8);
    put_le(out, entries_.size(), 4);
    put_le(out, 0, 4);
    for (const Entry& entry : entries_) {
      put_le(out, entry.id, 4);
      put_le(out, 0, 4);
      put_le(out, body_at + entry.offset, 8);
      put_le(out, entry.length, 8);
    }
    out.resize(body_at + size_, 0);
    // Running starts of the pieces in the image: sizes 10 and 6 with body_at 104 give 104, 114,
    // 120. Each piece then has a range of its own, so the copies below need no lock.
    std::vector<size_t> at(pieces_.size() + 1, body_at);
    for (size_t i = 0; i < pieces_.size(); ++i)
      at[i + 1] = at[i] + pieces_[i].size();
    tbb::parallel_for(size_t{0}, pieces_.size(), [&](size_t i) {
      if (!pieces_[i].empty())
        std::memcpy(out.data() + at[i], pieces_[i].data(), pieces_[i].size());
    });
    // Comes after the copies, since it covers the table and the body too. It starts at byte 16,
    // which leaves out its own field, still zero at this point.
    const uint32_t crc =
        image_checksum_of(kQueryImageVersion, std::span<const uint8_t>(out).subspan(kUnchecked), 0);
    for (int i = 0; i < 4; ++i)
      out[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
    return out;
  }

 private:
  // `offset` counts from the start of the body, not of the image; see finish().
  struct Entry {
    uint32_t id;
    size_t offset;
    size_t length;
  };
  // The buffer small writes go to: the last piece while no part was handed over after it.
  std::vector<uint8_t>& buffer() {
    // After a piece was handed over whole, small writes must open a new one: appending to the
    // large piece could move all of it in memory, and the bytes have to stay in order.
    if (!open_) {
      pieces_.emplace_back();
      open_ = true;
    }
    return pieces_.back();
  }
  // Payloads from this size on are kept as pieces of their own.
  static constexpr size_t kOwnPieceBytes = size_t{1} << 20;

  // Closing the buffer is what keeps later small writes out of this piece. An empty vector may
  // come in too; it becomes an empty piece that finish() skips.
  void own(std::vector<uint8_t> bytes) {
    size_ += bytes.size();
    pieces_.push_back(std::move(bytes));
    open_ = false;
  }
  // The first buffer() call opens a piece if none is open, so the second returns the same one.
  void append(std::span<const uint8_t> bytes) {
    buffer().insert(buffer().end(), bytes.begin(), bytes.end());
    size_ += bytes.size();
  }
  // Leaves the payload that follows on a multiple of 8, as long as the block itself started on
  // one.
  void put_length(uint64_t length) {
    put_le(buffer(), length, 8);
    size_ += 8;
  }
  // Alignment is reckoned within the body; as the body starts on a multiple of 8, it holds in the
  // image as well. An already aligned size adds no bytes.
  void pad() {
    const size_t to = padded(size_);
    buffer().resize(buffer().size() + (to - size_), 0);
    size_ = to;
  }

  // The body in order. Their sizes must add up to size_, since finish() sizes the image by size_
  // but places the pieces by their own sizes.
  std::vector<std::vector<uint8_t>> pieces_;
  // True while the last piece is a buffer that may still grow.
  bool open_ = false;
  size_t size_ = 0;  // of the body
  std::vector<Entry> entries_;
};

// Two blocks, offsets then bytes, the order in which read_text_table takes them.
void put_text_table(ImageWriter& w, const TextTable& table) {
  w.array(table.offsets());
  w.text(table.bytes());
}

// What put_text_table writes of TextTable::from_texts(texts), without making the table.
template <typename Texts>
void put_texts(ImageWriter& w, const Texts& texts) {
  // One more offset than texts, text i lying between offsets i and i + 1: "ab", "", "c" gives 0,
  // 2, 2, 3. No texts still give the single offset 0.
  std::vector<uint32_t> offsets;
  offsets.reserve(std::size(texts) + 1);
  offsets.push_back(0);
  for (const auto& text : texts)
    offsets.push_back(offsets.back() + static_cast<uint32_t>(std::string_view(text).size()));
  w.array(std::span<const uint32_t>(offsets));
  w.texts_block(texts);
}

// Encodes documents 0 to count - 1 on several threads, a run of them into each part, by
// `encode(n, part)`; ends[n + 1] becomes the end of document n in the parts one after the other,
// counted in `unit`s of bytes (ends[0] is 0).
template <typename End, typename Encode>
std::vector<std::vector<uint8_t>> encode_in_parts(size_t count, size_t unit, std::vector<End>& ends,
                                                  const Encode& encode) {
  // Documents are handed out in runs so that a task is worth its cost and there are few parts. 300
  // documents make (300 + 127) / 128 = 3 parts: 0 to 127, 128 to 255 and 256 to 299.
  constexpr size_t kDocsPerPart = 128;
  const size_t part_count = (count + kDocsPerPart - 1) / kDocsPerPart;
  const auto last_of = [&](size_t p) { return std::min(count, (p + 1) * kDocsPerPart); };
  std::vector<std::vector<uint8_t>> parts(part_count);
  ends.assign(count + 1, 0);
  // Each task fills its own part and the `ends` of its own documents, so nothing is shared. At
  // this stage an end counts from the start of its part.
  tbb::parallel_for(size_t{0}, part_count, [&](size_t p) {
    for (size_t n = p * kDocsPerPart; n < last_of(p); ++n) {
      encode(n, parts[p]);
      ends[n + 1] = static_cast<End>(parts[p].size() / unit);
    }
  });
  // Shifts the ends by what the parts before hold. If part 0 has 40 units, document 128, which
  // ends at 3 within part 1, gets 43. This has to wait for all parts, as their sizes are not known
  // sooner.
  End before = 0;
  for (size_t p = 0; p < part_count; ++p) {
    for (size_t n = p * kDocsPerPart; n < last_of(p); ++n)
      ends[n + 1] += before;
    before += static_cast<End>(parts[p].size() / unit);
  }
  return parts;
}

// Three blocks: the row offsets, then the two of the text table. read_text_lists expects one row
// per document, that is count + 1 row offsets.
void put_text_lists(ImageWriter& w, const TextLists& lists) {
  w.array(lists.rows());
  put_text_table(w, lists.texts());
}

// Offsets then values; read_postings and the rerank tokens are read back in that order.
template <typename T>
void put_flat_lists(ImageWriter& w, const FlatLists<T>& lists) {
  w.array(lists.offsets());
  w.array(lists.values());
}

// Layout: the number of claims, then per claim its text, its number of postings and a document
// number and score for each. Claims are taken through sorted_entries, not in the map's own order.
std::vector<uint8_t> encode_claim_postings(const MemoryIndex& index) {
  std::vector<uint8_t> out;
  core_file::Encoder e(out);
  e.unsigned_int(index.claim_to_docs().size());
  for (const auto* entry : sorted_entries(index.claim_to_docs())) {
    e.text(entry->first);
    e.unsigned_int(entry->second.size());
    for (const NumberedPosting& p : entry->second) {
      e.unsigned_int(p.doc);
      e.f32(p.score);
    }
  }
  return out;
}

// Three levels, each led by its count: documents, the claims of a document, the tokens of a claim.
// Documents are named only by their place, so one without claims must still write its 0.
std::vector<uint8_t> encode_claim_tokens(const MemoryIndex& index) {
  std::vector<uint8_t> out;
  core_file::Encoder e(out);
  e.unsigned_int(index.doc_claim_tokens().size());
  for (const auto& per_claim : index.doc_claim_tokens()) {
    e.unsigned_int(per_claim.size());
    for (const auto& tokens : per_claim) {
      e.unsigned_int(tokens.size());
      for (const std::string& token : tokens)
        e.text(token);
    }
  }
  return out;
}

// Layout: the number of filter keys, then per key its text and number of values, then per value
// its text and the serialized bitmap.
Result<std::vector<uint8_t>> encode_filter_bitmaps(const MemoryIndex& index) {
  std::vector<uint8_t> out;
  core_file::Encoder e(out);
  e.unsigned_int(index.filter_bitmaps().size());
  std::vector<char> buffer;
  for (const auto* key : sorted_entries(index.filter_bitmaps())) {
    e.text(key->first);
    e.unsigned_int(key->second.size());
    for (const auto* value : sorted_entries(key->second)) {
      e.text(value->first);
      const query::DocBitmap& bitmap = value->second;
      // The buffer is reused from bitmap to bitmap. Both calls must ask for the same form, here
      // the portable one (true), or the size would not fit what write() puts there.
      buffer.resize(bitmap.getSizeInBytes(true));
      const size_t written = bitmap.write(buffer.data(), true);
      // Serialized bitmaps are not UTF-8, so the reader has to fetch them with Values::bytes and
      // not with Values::text.
      e.text(std::string_view(buffer.data(), written));
    }
  }
  return out;
}

// What must hold of an index for its image to stand for it.
Status check_writable(const MemoryIndex& index) {
  auto refuse = [](std::string_view why) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("index cannot be written as a query image: {}", why));
  };
  // Attachments are added to an existing image by with_attachment, which copies its sections and
  // needs no encoding from such an index.
  if (index.from_query_image()) return refuse("it was opened from one");
  const size_t count = index.doc_u32_to_id().size();
  if (!index.unnumbered_ids().empty() || index.doc_id_to_u32().size() != count ||
      index.docs().size() != count) {
    return refuse("its document table does not name every record once");
  }
  // With all three sizes equal to count, finding each number again through its own id proves that
  // no id occurs twice and that each has a record. encode_query_image relies on this when it looks
  // records up.
  for (uint32_t n = 0; n < count; ++n) {
    auto number = index.doc_id_to_u32().find(index.doc_u32_to_id()[n]);
    if (number == index.doc_id_to_u32().end() || number->second != n ||
        !index.docs().contains(index.doc_u32_to_id()[n])) {
      return refuse("its document table does not name every record once");
    }
  }
  // read_claim_postings refuses document numbers from count on, so an image with one could be
  // written but not opened.
  for (const auto& [key, list] : index.claim_to_docs()) {
    for (const NumberedPosting& p : list) {
      if (p.doc >= count) return refuse("a claim posting names no document");
    }
  }
  // The reader refuses a per-document table whose rows differ from the document count, so a
  // mismatch is caught before anything is written.
  const auto fits = [count](size_t rows) { return rows == count; };
  if (!fits(index.doc_entity_keys().size()) || !fits(index.doc_topic_tokens().size()) ||
      !fits(index.doc_type_tokens().size()) || !fits(index.doc_dates().size()) ||
      !fits(index.doc_sources().size()) || !fits(index.doc_group_ids().size()) ||
      !fits(index.doc_topics().size()) || !fits(index.doc_types().size())) {
    return refuse("a per-document table does not cover the documents");
  }
  return ok_status();
}

// ---- reading ------------------------------------------------------------------------------------

// The blocks of one section, in order.
class Blocks {
 public:
  explicit Blocks(std::span<const uint8_t> section) : rest_(section) {}

  // Returns the next payload as a view and moves past its padding. The first test must come first,
  // or size() - 8 would wrap around.
  Result<std::span<const uint8_t>> next() {
    if (rest_.size() < 8) return corrupt("a section ends inside a block length");
    const uint64_t length = get_le(rest_, 0, 8);
    if (length > rest_.size() - 8) return corrupt("a block runs past its section");
    const std::span<const uint8_t> payload = rest_.subspan(8, static_cast<size_t>(length));
    // The minimum allows a last block whose padding is missing: with 21 bytes left and a length of
    // 13, the step of 24 is cut to 21.
    rest_ = rest_.subspan(std::min(rest_.size(), 8 + padded(static_cast<size_t>(length))));
    return payload;
  }
  // Views the payload as T in place, so it must be a whole number of elements and start where a T
  // may start. Padded blocks in sections that begin on a multiple of 8 provide the latter when the
  // image itself is aligned.
  template <typename T>
  Result<std::span<const T>> array() {
    KELVARIN_ASSIGN_OR_RETURN(std::span<const uint8_t> payload, next());
    if (payload.size() % sizeof(T) != 0 ||
        reinterpret_cast<uintptr_t>(payload.data()) % alignof(T) != 0) {
      return corrupt("an array block is not whole or not aligned");
    }
    return std::span<const T>(reinterpret_cast<const T*>(payload.data()),
                              payload.size() / sizeof(T));
  }
  Result<std::string_view> text() {
    KELVARIN_ASSIGN_OR_RETURN(std::span<const uint8_t> payload, next());
    return std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size());
  }

 private:
  std::span<const uint8_t> rest_;
};

// The table views the image's bytes, and `keep` is what holds them. A default table has no offsets
// at all and is accepted only if there are no bytes either.
Result<TextTable> read_text_table(Blocks& blocks, std::shared_ptr<const void> keep) {
  KELVARIN_ASSIGN_OR_RETURN(std::span<const uint32_t> offsets, blocks.array<uint32_t>());
  KELVARIN_ASSIGN_OR_RETURN(std::string_view bytes, blocks.text());
  if (offsets.empty()) {
    if (!bytes.empty()) return corrupt("texts without offsets");
    return TextTable();
  }
  if (!well_formed_offsets(offsets, bytes.size())) return corrupt("text offsets out of order");
  return TextTable(offsets, bytes, std::move(keep));
}

// Rows index into the texts, so the texts are read first and the rows then checked against their
// number. No rows at all is a valid form only where no documents are expected.
Result<TextLists> read_text_lists(Blocks& blocks, const std::shared_ptr<const void>& keep,
                                  size_t rows_wanted) {
  KELVARIN_ASSIGN_OR_RETURN(std::span<const uint32_t> rows, blocks.array<uint32_t>());
  KELVARIN_ASSIGN_OR_RETURN(TextTable texts, read_text_table(blocks, keep));
  if (rows.empty()) {
    if (!texts.empty() || rows_wanted != 0) return corrupt("per-document texts without rows");
    return TextLists();
  }
  if (rows.size() != rows_wanted + 1 || !well_formed_offsets(rows, texts.size())) {
    return corrupt("per-document text rows do not fit");
  }
  return TextLists(rows, std::move(texts), keep);
}

// `rows_wanted` is the size of the lexicon whose ids select the rows; with one offset more than
// rows, every id finds both ends of its list.
Result<FlatLists<DocPosting>> read_postings(Blocks& blocks, const std::shared_ptr<const void>& keep,
                                            size_t rows_wanted) {
  KELVARIN_ASSIGN_OR_RETURN(std::span<const uint32_t> offsets, blocks.array<uint32_t>());
  KELVARIN_ASSIGN_OR_RETURN(std::span<const DocPosting> values, blocks.array<DocPosting>());
  if (offsets.empty()) {
    if (!values.empty() || rows_wanted != 0) return corrupt("postings without offsets");
    return FlatLists<DocPosting>();
  }
  if (offsets.size() != rows_wanted + 1 || !well_formed_offsets(offsets, values.size())) {
    return corrupt("posting offsets do not fit");
  }
  return FlatLists<DocPosting>(offsets, values, keep);
}

// Reads the keys and their ids in place. from_sorted can refuse them, which is treated as damage.
Result<LexiconTrie> read_lexicon(Blocks& blocks, const std::shared_ptr<const void>& keep) {
  KELVARIN_ASSIGN_OR_RETURN(TextTable keys, read_text_table(blocks, keep));
  KELVARIN_ASSIGN_OR_RETURN(std::span<const uint32_t> ids, blocks.array<uint32_t>());
  std::optional<LexiconTrie> trie = LexiconTrie::from_sorted(std::move(keys), ids, keep);
  if (!trie) return corrupt("lexicon keys out of order");
  return std::move(*trie);
}

// Decodes the core-file encoded payload of a section, failing as damage.
class Values {
 public:
  // The bytes are kept beside the decoder because bytes() has to start a new decoder further on.
  explicit Values(std::span<const uint8_t> bytes) : all_(bytes), d_(bytes) {}
  bool number(uint64_t& out) { return d_.read_u64(out); }
  bool u32(uint32_t& out) { return d_.read_u32(out); }
  bool f32(float& out) { return d_.read_f32(out); }
  bool text(std::string& out) { return d_.read_text(out); }
  bool text_view(std::string_view& out) { return d_.read_text_view(out); }
  // For counts that size a container. A counted item takes at least one byte, so a count above the
  // bytes left must be damage; refusing it here also keeps a damaged count from asking for a huge
  // allocation.
  bool count(size_t& out) {
    uint64_t n = 0;
    if (!d_.read_u64(n) || n > d_.remaining()) return false;
    out = static_cast<size_t>(n);
    return true;
  }
  // Bytes written as a text that need not be one (a serialized bitmap): no UTF-8 check.
  bool bytes(std::span<const uint8_t>& out) {
    uint64_t n = 0;
    if (!d_.read_u64(n) || n > d_.remaining()) return false;
    // Takes the raw bytes around the decoder and restarts it behind them. If the decoder began at
    // 0 and has read 5 bytes, a length of 20 yields bytes 5 to 24 and offset_ becomes 25.
    const size_t at = offset_ + d_.position();
    out = all_.subspan(at, static_cast<size_t>(n));
    offset_ = at + static_cast<size_t>(n);
    d_ = core_file::Decoder(all_.subspan(offset_));
    return true;
  }
  bool at_end() const { return d_.remaining() == 0; }

 private:
  std::span<const uint8_t> all_;
  // Positions of d_ count from here, so it must move whenever d_ is replaced.
  size_t offset_ = 0;  // where d_ starts in all_
  core_file::Decoder d_;
};

// Document numbers are checked here once, so that later users of the lists can index per-document
// tables with them.
Result<TextMap<PostingList>> read_claim_postings(std::span<const uint8_t> bytes, size_t doc_count) {
  Values v(bytes);
  TextMap<PostingList> out;
  size_t keys = 0;
  if (!v.count(keys)) return corrupt("claim postings");
  for (size_t i = 0; i < keys; ++i) {
    std::string key;
    size_t n = 0;
    if (!v.text(key) || !v.count(n)) return corrupt("claim postings");
    PostingList list(n);
    for (NumberedPosting& p : list) {
      if (!v.u32(p.doc) || !v.f32(p.score) || p.doc >= doc_count) return corrupt("claim postings");
    }
    out.insert_or_assign(std::move(key), std::move(list));
  }
  // Bytes left over mean that the counts and the data disagree, which is damage even though every
  // value could be read.
  if (!v.at_end()) return corrupt("claim postings");
  return out;
}

// Mirrors encode_claim_tokens level by level; each count sizes its vector before the level below
// is read into it.
Result<std::vector<std::vector<std::vector<std::string>>>> read_claim_tokens(
    std::span<const uint8_t> bytes) {
  Values v(bytes);
  std::vector<std::vector<std::vector<std::string>>> out;
  size_t docs = 0;
  if (!v.count(docs)) return corrupt("claim tokens");
  out.resize(docs);
  for (auto& per_claim : out) {
    size_t claims = 0;
    if (!v.count(claims)) return corrupt("claim tokens");
    per_claim.resize(claims);
    for (auto& tokens : per_claim) {
      size_t n = 0;
      if (!v.count(n)) return corrupt("claim tokens");
      tokens.resize(n);
      for (std::string& token : tokens) {
        if (!v.text(token)) return corrupt("claim tokens");
      }
    }
  }
  if (!v.at_end()) return corrupt("claim tokens");
  return out;
}

Result<TextMap<TextMap<query::DocBitmap>>> read_filter_bitmaps(std::span<const uint8_t> bytes,
                                                               size_t doc_count) {
  Values v(bytes);
  TextMap<TextMap<query::DocBitmap>> out;
  size_t keys = 0;
  if (!v.count(keys)) return corrupt("filter bitmaps");
  for (size_t i = 0; i < keys; ++i) {
    std::string key;
    size_t values = 0;
    if (!v.text(key) || !v.count(values)) return corrupt("filter bitmaps");
    // Made before the values are read, so a key with no values is still there, with an empty map.
    TextMap<query::DocBitmap>& by_value = out[key];
    for (size_t j = 0; j < values; ++j) {
      std::string value;
      std::span<const uint8_t> serialized;
      if (!v.text(value) || !v.bytes(serialized)) return corrupt("filter bitmaps");
      // readSafe throws on bytes that are not a bitmap; that is turned into an ordinary error
      // here, as the callers work with Result.
      try {
        query::DocBitmap bitmap = query::DocBitmap::readSafe(
            reinterpret_cast<const char*>(serialized.data()), serialized.size());
        // An empty bitmap has no largest element to test and passes even when there are no
        // documents. Otherwise its largest number speaks for all of them.
        if (!bitmap.isEmpty() && bitmap.maximum() >= doc_count) return corrupt("filter bitmaps");
        by_value.insert_or_assign(std::move(value), std::move(bitmap));
      } catch (const std::exception&) {
        return corrupt("filter bitmaps");
      }
    }
  }
  if (!v.at_end()) return corrupt("filter bitmaps");
  return out;
}

// The records of an image, each decoded on first use and kept for the life of the image's index.
class ImageRecords final : public DocTable::Source {
 public:
  // ids_ is declared before slots_ and so initialized first, which sizing slots_ by ids_ needs.
  // The spans are taken as given: index() has already checked the order and the offsets.
  ImageRecords(std::shared_ptr<const void> keep, TextTable ids, std::span<const uint32_t> order,
               std::span<const uint64_t> offsets, std::span<const uint8_t> blobs)
      : keep_(std::move(keep)),
        ids_(std::move(ids)),
        order_(order),
        offsets_(offsets),
        blobs_(blobs),
        slots_(std::make_unique<std::atomic<const records::DocRecord*>[]>(ids_.size())) {
    // Null in a slot means "not decoded yet".
    for (size_t n = 0; n < ids_.size(); ++n)
      slots_[n].store(nullptr, std::memory_order_relaxed);
  }
  // Slots own their records, apart from the shared kUnreadable marker, which must not be deleted.
  ~ImageRecords() override {
    for (size_t n = 0; n < ids_.size(); ++n) {
      const records::DocRecord* record = slots_[n].load(std::memory_order_relaxed);
      if (record != nullptr && record != &kUnreadable) delete record;
    }
  }

  size_t size() const override { return ids_.size(); }

  std::optional<uint32_t> number(std::string_view doc_id) const override {
    // Binary search over ids through order_, which holds numbers, not ids. lower_bound gives the
    // first id not below doc_id, so equality is still to be tested: searching "b" among "a" and
    // "c" lands on "c" and must give nothing.
    const auto found =
        std::lower_bound(order_.begin(), order_.end(), doc_id,
                         [this](uint32_t n, std::string_view id) { return ids_[n] < id; });
    if (found == order_.end() || ids_[*found] != doc_id) return std::nullopt;
    return *found;
  }

  // The returned pointer stays valid as long as this table, since a filled slot is never changed.
  // Threads may decode the same record at once; the exchange lets one result in and the others
  // take it.
  const records::DocRecord* record(uint32_t n) const override {
    if (n >= ids_.size()) return nullptr;
    const records::DocRecord* held = slots_[n].load(std::memory_order_acquire);
    if (held == nullptr) {
      // A record that fails to decode fills its slot with the marker, so the failure is remembered
      // and not tried again on every call.
      const records::DocRecord* made = &kUnreadable;
      if (std::optional<records::DocRecord> decoded = decode(n)) {
        made = new records::DocRecord(std::move(*decoded));
      }
      // On success the record is published with its contents visible to threads that load the slot
      // with acquire. On failure the exchange has put the other thread's pointer into `held`.
      if (slots_[n].compare_exchange_strong(held, made, std::memory_order_acq_rel)) {
        held = made;
      } else if (made != &kUnreadable) {
        delete made;  // another thread decoded it first; `held` is theirs
      }
    }
    return held == &kUnreadable ? nullptr : held;
  }

  // Unlike record(), leaves an empty slot empty, so going through many records this way does not
  // keep them all in memory. A record already held is copied and not decoded again.
  std::optional<records::DocRecord> copy_of(uint32_t n) const override {
    if (n >= ids_.size()) return std::nullopt;
    const records::DocRecord* held = slots_[n].load(std::memory_order_acquire);
    if (held == nullptr) return decode(n);
    if (held == &kUnreadable) return std::nullopt;
    return *held;
  }

 private:
  // Only its address counts, as the mark of a slot whose record could not be read.
  static const records::DocRecord kUnreadable;

  // A record must be the one its number names; anything else reads as absent.
  std::optional<records::DocRecord> decode(uint32_t n) const {
    // `n` must be below size(); offsets_ has one entry more, which makes n + 1 valid for the last
    // record too.
    Result<records::DocRecord> decoded = decode_record(
        blobs_.subspan(offsets_[n], static_cast<size_t>(offsets_[n + 1] - offsets_[n])));
    if (!decoded.ok() || decoded->doc_id != ids_[n]) return std::nullopt;
    return std::move(decoded).value();
  }

  std::shared_ptr<const void> keep_;
  TextTable ids_;
  std::span<const uint32_t> order_;  // numbers in byte order of their ids
  std::span<const uint64_t> offsets_;
  std::span<const uint8_t> blobs_;
  std::unique_ptr<std::atomic<const records::DocRecord*>[]> slots_;
};

// Defined here because a static member of the class's own type cannot be initialized inside the
// class, where the type is still incomplete.
const records::DocRecord ImageRecords::kUnreadable{};

// The record keys section's one block: the count, then for each document in ascending byte order
// of its id, its id, content hash and semantic tags. Errors: kInvalidArgument naming a record
// that cannot be read.
Result<std::vector<uint8_t>> record_keys_payload(const MemoryIndex& index) {
  // Views of the index's own ids, sorted without copying their text. QueryImage::record_keys
  // refuses keys that are not strictly ascending.
  std::vector<std::string_view> ids(index.doc_u32_to_id().begin(), index.doc_u32_to_id().end());
  std::sort(ids.begin(), ids.end());
  std::vector<uint8_t> out;
  core_file::Encoder e(out);
  e.unsigned_int(ids.size());
  for (const std::string_view id : ids) {
    const records::DocRecord* record = index.docs().find(id);
    // Can happen with an index opened from an image, whose records are decoded only now;
    // with_attachment calls this for such an index.
    if (record == nullptr) {
      return Error(ErrorCode::kInvalidArgument, fmt::format("the record of {} cannot be read", id));
    }
    e.text(record->doc_id);
    e.text(record->content_hash);
    e.unsigned_int(record->semantic_tags.size());
    for (const std::string& tag : record->semantic_tags)
      e.text(tag);
  }
  return out;
}

}  // namespace

// ---- encode -------------------------------------------------------------------------------------

Result<std::vector<uint8_t>> encode_query_image(const MemoryIndex& index,
                                                std::string_view lexical_fingerprint,
                                                std::span<const ImageAttachment> attachments) {
  // Has to come first: the code below looks up records and fills per-document tables without
  // testing again that they fit.
  KELVARIN_TRY_STATUS(check_writable(index));
  const size_t count = index.doc_u32_to_id().size();
  ImageWriter w;

  {
    std::vector<uint8_t> meta;
    core_file::Encoder e(meta);
    // The order is fixed by the readers: parse() reads all three values, while index() stops
    // before the fingerprint.
    e.unsigned_int(count);
    e.unsigned_int((index.index_claim_tokens() ? kClaimTokensFlag : 0) |
                   (index.text_rerank_ngram() ? kNgramFlag : 0) |
                   (index.text_rerank_lcs() ? kLcsFlag : 0));
    e.text(lexical_fingerprint);
    w.begin(kMeta);
    w.block(meta);
    w.end();
  }

  // Sections are written even when they hold nothing, since index() treats a missing one as
  // damage.
  w.begin(kDocIds);
  put_texts(w, index.doc_u32_to_id());
  w.end();

  std::vector<uint32_t> order(count);
  for (uint32_t n = 0; n < count; ++n)
    order[n] = n;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return index.doc_u32_to_id()[a] < index.doc_u32_to_id()[b];
  });
  w.begin(kDocOrder);
  w.array(std::span<const uint32_t>(order));
  w.end();

  {
    std::vector<uint64_t> offsets;
    std::vector<std::vector<uint8_t>> blobs =
        encode_in_parts(count, 1, offsets, [&](size_t n, std::vector<uint8_t>& out) {
          // The pointer is used untested because check_writable has found each id in docs().
          encode_record(*index.docs().find(index.doc_u32_to_id()[n]), out);
        });
    w.begin(kRecords);
    w.array(std::span<const uint64_t>(offsets));
    w.block_of(std::move(blobs));
    w.end();
  }
  {
    KELVARIN_ASSIGN_OR_RETURN(std::vector<uint8_t> keys, record_keys_payload(index));
    w.begin(kRecordKeys);
    w.block(keys);
    w.end();
  }

  // Three blocks per lexicon, the key texts' two and then the ids, as read_lexicon takes them.
  for (const auto& [id, trie] :
       {std::pair{kTermKeys, &index.term_trie()}, std::pair{kEntityKeys, &index.entity_trie()}}) {
    w.begin(id);
    put_text_table(w, trie->keys());
    w.array(trie->ids());
    w.end();
  }
  for (const auto& [id, postings] : {std::pair{kTermPostings, &index.term_postings_doc()},
                                     std::pair{kEntityPostings, &index.entity_postings_doc()}}) {
    w.begin(id);
    put_flat_lists(w, *postings);
    w.end();
  }
  // All of these have one row per document, and index() reads the same six ids in a loop of its
  // own.
  for (const auto& [id, lists] :
       {std::pair{kDocEntityKeys, &index.doc_entity_keys()},
        std::pair{kDocTopicTokens, &index.doc_topic_tokens()},
        std::pair{kDocTypeTokens, &index.doc_type_tokens()},
        std::pair{kDocGroupIds, &index.doc_group_ids()}, std::pair{kDocTopics, &index.doc_topics()},
        std::pair{kDocTypes, &index.doc_types()}}) {
    w.begin(id);
    put_text_lists(w, *lists);
    w.end();
  }
  w.begin(kDocSources);
  put_text_table(w, index.doc_sources());
  w.end();

  {
    // Signed 64-bit values, so the days of dates share one array with the kNoDate marker.
    std::vector<int64_t> days;
    days.reserve(count);
    for (const auto& date : index.doc_dates())
      days.push_back(date ? date->day_number() : kNoDate);
    w.begin(kDocDates);
    w.array(std::span<const int64_t>(days));
    w.end();
  }

  {
    std::vector<uint8_t> temporal(count);
    for (uint32_t n = 0; n < count; ++n) {
      const records::DocRecord* record = index.record(n);
      temporal[n] = record != nullptr && !record->temporal_terms.empty() ? 1 : 0;
    }
    w.begin(kDocTemporalTerms);
    w.array(std::span<const uint8_t>(temporal));
    w.end();
  }

  {
    std::vector<uint8_t> numbers;
    // Views into the index's rerank values, so the texts are copied only once, by put_texts.
    std::vector<std::string_view> routing_texts;
    numbers.reserve(count);
    routing_texts.reserve(count);
    for (uint32_t n = 0; n < count; ++n) {
      const DocRerankValues* values = index.doc_rerank(n);
      numbers.push_back(values->has_number ? 1 : 0);
      routing_texts.push_back(values->routing_text);
    }
    w.begin(kRerankNumbers);
    w.array(std::span<const uint8_t>(numbers));
    w.end();
    w.begin(kRoutingTexts);
    put_texts(w, routing_texts);
    w.end();

    // Tokens as places in the sorted vocabulary of every document's tokens. Only the distinct
    // tokens are gathered and the places go straight into the two arrays of the table: the
    // image is encoded at the peak of a cold query's memory, so no list of every token is held
    // beside them.
    const auto tokens_of = [&](size_t n) -> const std::vector<std::string>& {
      return index.doc_rerank(static_cast<uint32_t>(n))->tokens;
    };
    std::vector<std::string_view> vocabulary;
    {
      // Every thread gathers views into a set of its own without locking; the sets are merged on
      // this thread afterwards, which removes tokens seen by several.
      tbb::enumerable_thread_specific<std::unordered_set<std::string_view>> distinct;
      tbb::parallel_for(size_t{0}, count, [&](size_t n) {
        distinct.local().insert(tokens_of(n).begin(), tokens_of(n).end());
      });
      std::unordered_set<std::string_view> all;
      for (const auto& part : distinct)
        all.insert(part.begin(), part.end());
      vocabulary.assign(all.begin(), all.end());
    }
    // Places are given out in this order. The merged set has no dependable order, so without the
    // sort the same index could yield different images.
    tbb::parallel_sort(vocabulary.begin(), vocabulary.end());
    std::unordered_map<std::string_view, uint32_t> place_of;
    place_of.reserve(vocabulary.size());
    for (size_t place = 0; place < vocabulary.size(); ++place)
      place_of.emplace(vocabulary[place], static_cast<uint32_t>(place));
    // The places in the array's own bytes.
    std::vector<uint32_t> offsets;
    // Documents with tokens "b", "a" and "b" have the vocabulary a, b and the places 1, 0 and 1.
    // They take 8 and 4 bytes, so with the unit of 4 the offsets are 0, 2, 3, counted in places
    // and not in bytes.
    std::vector<std::vector<uint8_t>> places =
        encode_in_parts(count, sizeof(uint32_t), offsets, [&](size_t n, std::vector<uint8_t>& out) {
          for (const std::string& token : tokens_of(n)) {
            // Always found, since the vocabulary was gathered from these same tokens. The threads
            // only read the map, so they can share it.
            const uint32_t place = place_of.find(token)->second;
            const size_t at = out.size();
            out.resize(at + sizeof place);
            // Copied in the host's byte order, as array() would write it, because the block is
            // read back with array<uint32_t>.
            std::memcpy(out.data() + at, &place, sizeof place);
          }
        });
    w.begin(kRerankTokens);
    w.array(std::span<const uint32_t>(offsets));
    w.block_of(std::move(places));
    w.end();
    w.begin(kRerankVocabulary);
    put_texts(w, vocabulary);
    w.end();
  }

  w.begin(kClaimPostings);
  w.block(encode_claim_postings(index));
  w.end();
  w.begin(kClaimTokens);
  w.block(encode_claim_tokens(index));
  w.end();
  KELVARIN_ASSIGN_OR_RETURN(std::vector<uint8_t> filters, encode_filter_bitmaps(index));
  w.begin(kFilterBitmaps);
  w.block(filters);
  w.end();

  // One block each, also for empty bytes, which is how attachment() can tell an empty attachment
  // from an absent one.
  for (const ImageAttachment& attachment : attachments) {
    w.begin(attachment.id);
    w.text(attachment.bytes);
    w.end();
  }
  return w.finish();
}

// ---- open ---------------------------------------------------------------------------------------

QueryImage::~QueryImage() {
  // An image made by from_bytes() has no mapping; its bytes go with owned_. Tables hold a shared
  // pointer to the image so that this does not run while they still view it.
  if (mapped_ != nullptr) ::munmap(mapped_, mapped_size_);
}

Result<std::shared_ptr<const QueryImage>> QueryImage::open(const std::string& path,
                                                           const OpenOptions& options) {
  KELVARIN_ASSIGN_OR_RETURN(common::files::UniqueFd fd, common::files::open_regular_file(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
  const auto size = static_cast<size_t>(st.st_size);
  if (size < kHeaderSize) return corrupt("shorter than its header");

  // The checksum is checked on what read() gives, before anything is mapped, so that checking
  // a large image adds nothing to the process's resident memory. The header comes first: its
  // version says which checksum the rest carries.
  const auto read_at = [&fd](uint8_t* to, size_t length, size_t at) -> Result<size_t> {
    // An interrupted call is repeated. A short read is passed on as it is, so both callers loop
    // until they have what they need, and a result of 0 tells them the file ended early.
    while (true) {
      const ssize_t n = ::pread(fd.get(), to, length, static_cast<off_t>(at));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Error::from_errno(errno);
    }
  };
  std::vector<uint8_t> header(kHeaderSize);
  for (size_t got = 0; got < kHeaderSize;) {
    KELVARIN_ASSIGN_OR_RETURN(size_t n, read_at(header.data() + got, kHeaderSize - got, got));
    if (n == 0) return corrupt("shorter than its size");
    got += n;
  }
  if (std::string_view(reinterpret_cast<const char*>(header.data()), kMagic.size()) != kMagic)
    return corrupt("not a query image");
  const uint64_t version = get_le(header, 8, 4);
  // Tested before the checksum, since the version decides how that is computed and neither it nor
  // the magic is covered by it.
  if (!readable_version(version)) return other_version(version);
  const bool zlib_checksum = version == kQueryImageZlibVersion;
  // Beside a CRC-32C image's own checksum, the whole file's zlib CRC-32 is computed only when
  // asked for; an older image's is combined from its checksum.
  const bool separate_file_crc = options.file_crc32 && !zlib_checksum;

  // Never empty, as a file that got this far has at least 32 - 16 = 16 bytes to check.
  std::vector<uint8_t> buffer(std::min(size - kUnchecked, kReadChunk));
  uint32_t crc = 0;
  // The file's own CRC-32 must cover the 16 bytes that the image checksum skips, so it starts with
  // them.
  uint32_t whole =
      separate_file_crc ? crc32_of(std::span<const uint8_t>(header).first(kUnchecked), 0) : 0;
  // Starts at byte 16 and so reads the second half of the header again, because the size and the
  // section count are under the checksum.
  for (size_t done = kUnchecked; done < size;) {
    KELVARIN_ASSIGN_OR_RETURN(size_t n,
                              read_at(buffer.data(), std::min(buffer.size(), size - done), done));
    if (n == 0) return corrupt("shorter than its size");
    const std::span<const uint8_t> got(buffer.data(), n);
    crc = image_checksum_of(version, got, crc);
    if (separate_file_crc) whole = crc32_of(got, whole);
    done += n;
  }
  if (get_le(header, 12, 4) != crc) return corrupt("checksum mismatch");
  // Stays 0 when the image carries a CRC-32C and the caller did not ask for the file's CRC-32.
  uint32_t file_crc = whole;
  if (zlib_checksum) {
    // Joins the CRC of the first 16 bytes with the one just checked for the other size - 16, which
    // gives the CRC of the whole file without reading it again.
    file_crc = static_cast<uint32_t>(
        ::crc32_combine(crc32_of(std::span<const uint8_t>(header).first(kUnchecked), 0), crc,
                        static_cast<z_off_t>(size - kUnchecked)));
  }

  // The mapping outlives the descriptor, which is closed on return.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapped == MAP_FAILED) return Error::from_errno(errno);
  auto image = std::shared_ptr<QueryImage>(new QueryImage());
  // Set before parse() runs, so that a failure there drops the image and its destructor removes
  // the mapping.
  image->mapped_ = mapped;
  image->mapped_size_ = size;
  image->bytes_ = std::span<const uint8_t>(static_cast<const uint8_t*>(mapped), size);
  image->file_crc32_ = file_crc;
  return parse(std::move(image));
}

// The same checks as open() for bytes already in memory, except that the CRC-32 of the whole is
// computed for any version.
Result<std::shared_ptr<const QueryImage>> QueryImage::from_bytes(std::vector<uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return corrupt("shorter than its header");
  if (std::string_view(reinterpret_cast<const char*>(bytes.data()), kMagic.size()) != kMagic)
    return corrupt("not a query image");
  const std::span<const uint8_t> all(bytes);
  const uint64_t version = get_le(all, 8, 4);
  if (!readable_version(version)) return other_version(version);
  if (get_le(all, 12, 4) != image_checksum_of(version, all.subspan(kUnchecked), 0))
    return corrupt("checksum mismatch");
  auto image = std::shared_ptr<QueryImage>(new QueryImage());
  image->file_crc32_ = crc32_of(all, 0);
  image->owned_ = std::move(bytes);
  // Taken from owned_ after the move; `bytes` no longer holds the data, and the image must view
  // what it owns.
  image->bytes_ = image->owned_;
  return parse(std::move(image));
}

// The checks common to both ways in, on an image whose bytes_ are set and whose checksum has been
// compared. The contents of sections other than meta are left to index() and the other readers.
Result<std::shared_ptr<const QueryImage>> QueryImage::parse(std::shared_ptr<QueryImage> image) {
  const std::span<const uint8_t> all = image->bytes_;
  image->checksum_ = static_cast<uint32_t>(get_le(all, 12, 4));
  // Catches bytes cut off or added, by the size the writer recorded.
  if (get_le(all, 16, 8) != all.size()) return corrupt("size mismatch");
  const uint64_t count = get_le(all, 24, 4);
  if (count > kMaxSections || kHeaderSize + count * kSectionEntrySize > all.size())
    return corrupt("section table out of range");
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = kHeaderSize + static_cast<size_t>(i) * kSectionEntrySize;
    const auto id = static_cast<uint32_t>(get_le(all, at, 4));
    const uint64_t offset = get_le(all, at + 8, 8);
    const uint64_t length = get_le(all, at + 16, 8);
    // Offset is compared first, so that size() - offset cannot wrap around. The multiple of 8 is
    // what Blocks::array later needs for its alignment.
    if (offset % 8 != 0 || offset > all.size() || length > all.size() - offset)
      return corrupt("section out of range");
    image->sections_.push_back(
        {id, all.subspan(static_cast<size_t>(offset), static_cast<size_t>(length))});
  }
  // Every image of this version has the record keys and none before it has: the version is not
  // under the checksum, and a version changed to the one before must not pass.
  if (image->section(kRecordKeys).has_value() != (get_le(all, 8, 4) == kQueryImageVersion))
    return corrupt("record keys out of place");
  const std::optional<std::span<const uint8_t>> meta = image->section(kMeta);
  if (!meta) return corrupt("no meta section");
  Blocks blocks(*meta);
  KELVARIN_ASSIGN_OR_RETURN(std::span<const uint8_t> payload, blocks.next());
  Values v(payload);
  uint64_t docs = 0;
  uint64_t flags = 0;
  // Here the whole of meta must be used up. The document count and the flags are read only to
  // reach the fingerprint; index() reads them again.
  if (!v.number(docs) || !v.number(flags) || !v.text(image->lexical_fingerprint_) || !v.at_end())
    return corrupt("meta section");
  return std::shared_ptr<const QueryImage>(std::move(image));
}

// Builds new bytes and leaves this image as it is. Sections keep their order and contents, ones
// unknown to this code included, while finish() works out their offsets anew.
Result<std::vector<uint8_t>> QueryImage::with_attachment(uint32_t id,
                                                         std::string_view bytes) const {
  if (id < kFirstAttachmentId) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("section {} is not a caller's section", id));
  }
  // An image written before the record keys gains them here, the one time its records are read,
  // so that it is restated at the current version with every section that version has.
  std::optional<std::vector<uint8_t>> keys;
  if (!section(kRecordKeys)) {
    // The payload owns its bytes, so the index and the records it decoded are gone before the
    // writer starts. Without the keys parse() would refuse the result, as finish() always writes
    // the current version.
    KELVARIN_ASSIGN_OR_RETURN(MemoryIndex index, this->index());
    KELVARIN_ASSIGN_OR_RETURN(keys, record_keys_payload(index));
  }
  ImageWriter w;
  bool replaced = false;
  for (const Section& s : sections_) {
    w.begin(s.id);
    if (s.id == id) {
      w.text(bytes);
      replaced = true;
    } else {
      // Already made of padded blocks with their lengths, so it must not be wrapped in another
      // block.
      w.raw(s.bytes);
    }
    w.end();
  }
  if (keys) {
    w.begin(kRecordKeys);
    w.block(*keys);
    w.end();
  }
  // An attachment the image already had was replaced in its place above; a new one goes to the
  // end.
  if (!replaced) {
    w.begin(id);
    w.text(bytes);
    w.end();
  }
  return w.finish();
}

bool QueryImage::has_record_keys() const {
  return section(kRecordKeys).has_value();
}

// The ids, hashes and tags are views into the image's bytes, so the image must outlive them.
// Absent and damaged keys both give nullopt; has_record_keys() tells the two apart.
std::optional<std::vector<QueryImage::RecordKey>> QueryImage::record_keys() const {
  const std::optional<std::span<const uint8_t>> bytes = section(kRecordKeys);
  if (!bytes) return std::nullopt;
  Blocks blocks(*bytes);
  Result<std::span<const uint8_t>> payload = blocks.next();
  if (!payload.ok()) return std::nullopt;
  Values v(*payload);
  size_t count = 0;
  if (!v.count(count)) return std::nullopt;
  std::vector<RecordKey> keys(count);
  for (RecordKey& key : keys) {
    size_t tags = 0;
    if (!v.text_view(key.doc_id) || !v.text_view(key.content_hash) || !v.count(tags))
      return std::nullopt;
    key.semantic_tags.resize(tags);
    for (std::string_view& tag : key.semantic_tags) {
      if (!v.text_view(tag)) return std::nullopt;
    }
  }
  if (!v.at_end()) return std::nullopt;
  // In ascending byte order of the ids, each once, as the writer puts them.
  for (size_t i = 1; i < keys.size(); ++i) {
    // Equal neighbours fail too, so passing proves that no id is repeated: "a", "b", "b" is
    // refused at i = 2.
    if (!(keys[i - 1].doc_id < keys[i].doc_id)) return std::nullopt;
  }
  return keys;
}

// Reads the stored value without checking it against the bytes; 0 when they are too short to hold
// a header.
uint32_t QueryImage::header_checksum(std::span<const uint8_t> bytes) {
  return bytes.size() < kHeaderSize ? 0 : static_cast<uint32_t>(get_le(bytes, 12, 4));
}

// The first section with the id wins. The view includes the block lengths and padding, so callers
// go through Blocks.
std::optional<std::span<const uint8_t>> QueryImage::section(uint32_t id) const {
  for (const Section& s : sections_) {
    if (s.id == id) return s.bytes;
  }
  return std::nullopt;
}

// Takes the payload out of the section's single block. An empty attachment gives an empty span, an
// absent or damaged one nullopt.
std::optional<std::span<const uint8_t>> QueryImage::attachment(uint32_t id) const {
  const std::optional<std::span<const uint8_t>> bytes = section(id);
  if (!bytes) return std::nullopt;
  Blocks blocks(*bytes);
  Result<std::span<const uint8_t>> payload = blocks.next();
  if (!payload.ok()) return std::nullopt;
  return *payload;
}

Result<MemoryIndex> QueryImage::index() const {
  // Handed to the tables as their `keep`, so the index may outlive the caller's own pointer to the
  // image. The image must already be held by a shared_ptr, as it is when it comes from open() or
  // from_bytes().
  const std::shared_ptr<const QueryImage> self = shared_from_this();
  auto blocks_of = [&](uint32_t id) -> Result<Blocks> {
    const std::optional<std::span<const uint8_t>> bytes = section(id);
    if (!bytes) return corrupt(fmt::format("no section {}", id));
    return Blocks(*bytes);
  };

  MemoryIndexTables index;
  index.from_query_image = true;
  size_t count = 0;
  {
    KELVARIN_ASSIGN_OR_RETURN(Blocks meta, blocks_of(kMeta));
    KELVARIN_ASSIGN_OR_RETURN(std::span<const uint8_t> payload, meta.next());
    Values v(payload);
    uint64_t docs = 0;
    uint64_t flags = 0;
    // Documents are numbered in 32 bits. What follows the flags is the fingerprint, so this does
    // not ask for the end of the payload as parse() does.
    if (!v.number(docs) || !v.number(flags) || docs > std::numeric_limits<uint32_t>::max())
      return corrupt("meta section");
    count = static_cast<size_t>(docs);
    index.index_claim_tokens = (flags & kClaimTokensFlag) != 0;
    index.text_rerank_ngram = (flags & kNgramFlag) != 0;
    index.text_rerank_lcs = (flags & kLcsFlag) != 0;
  }

  KELVARIN_ASSIGN_OR_RETURN(Blocks id_blocks, blocks_of(kDocIds));
  KELVARIN_ASSIGN_OR_RETURN(TextTable ids, read_text_table(id_blocks, self));
  // From here on the count from meta is backed by real ids, so the reservations below are sized by
  // data that is there.
  if (ids.size() != count) return corrupt("document table");
  index.doc_u32_to_id.reserve(count);
  index.doc_id_to_u32.reserve(count);
  for (uint32_t n = 0; n < count; ++n) {
    index.doc_u32_to_id.emplace_back(ids[n]);
    // A repeated id would leave one number that cannot be found by name, breaking the one-to-one
    // match that check_writable demands of the writer.
    if (!index.doc_id_to_u32.emplace(std::string(ids[n]), n).second)
      return corrupt("a doc id twice");
  }

  KELVARIN_ASSIGN_OR_RETURN(Blocks order_blocks, blocks_of(kDocOrder));
  KELVARIN_ASSIGN_OR_RETURN(std::span<const uint32_t> order, order_blocks.array<uint32_t>());
  if (order.size() != count) return corrupt("document order");
  // The range is tested before order[i] is used to look up an id; order[i - 1] was tested one step
  // earlier.
  for (size_t i = 0; i < order.size(); ++i) {
    // Strictly ascending ids make the order a permutation as well.
    if (order[i] >= count || (i > 0 && !(ids[order[i - 1]] < ids[order[i]])))
      return corrupt("document order");
  }

  KELVARIN_ASSIGN_OR_RETURN(Blocks record_blocks, blocks_of(kRecords));
  KELVARIN_ASSIGN_OR_RETURN(std::span<const uint64_t> offsets, record_blocks.array<uint64_t>());
  KELVARIN_ASSIGN_OR_RETURN(std::span<const uint8_t> blobs, record_blocks.next());
  // count + 1 offsets that start at 0, never fall and end at the size of the blobs put every
  // record's bytes inside them, which ImageRecords::decode counts on. The records themselves are
  // not decoded here, so a bad one shows up later as absent.
  if (offsets.size() != count + 1 || offsets.front() != 0 || offsets.back() != blobs.size())
    return corrupt("record offsets");
  for (size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return corrupt("record offsets");
  }
  index.heavy->docs = DocTable(std::make_shared<ImageRecords>(self, ids, order, offsets, blobs));

  // The lexicons come before the postings because their sizes say how many posting rows there must
  // be.
  KELVARIN_ASSIGN_OR_RETURN(Blocks term_keys, blocks_of(kTermKeys));
  KELVARIN_ASSIGN_OR_RETURN(index.heavy->term_trie, read_lexicon(term_keys, self));
  KELVARIN_ASSIGN_OR_RETURN(Blocks entity_keys, blocks_of(kEntityKeys));
  KELVARIN_ASSIGN_OR_RETURN(index.heavy->entity_trie, read_lexicon(entity_keys, self));

  // Every lexicon id has a posting row: the build numbers keys in posting order.
  KELVARIN_ASSIGN_OR_RETURN(Blocks term_postings, blocks_of(kTermPostings));
  KELVARIN_ASSIGN_OR_RETURN(index.term_postings_doc,
                            read_postings(term_postings, self, index.heavy->term_trie.size()));
  KELVARIN_ASSIGN_OR_RETURN(Blocks entity_postings, blocks_of(kEntityPostings));
  KELVARIN_ASSIGN_OR_RETURN(index.entity_postings_doc,
                            read_postings(entity_postings, self, index.heavy->entity_trie.size()));

  for (const auto& [id, table] :
       {std::pair{kDocEntityKeys, &index.doc_entity_keys},
        std::pair{kDocTopicTokens, &index.doc_topic_tokens},
        std::pair{kDocTypeTokens, &index.doc_type_tokens},
        std::pair{kDocGroupIds, &index.doc_group_ids}, std::pair{kDocTopics, &index.doc_topics},
        std::pair{kDocTypes, &index.doc_types}}) {
    KELVARIN_ASSIGN_OR_RETURN(Blocks blocks, blocks_of(id));
    KELVARIN_ASSIGN_OR_RETURN(*table, read_text_lists(blocks, self, count));
  }
  {
    KELVARIN_ASSIGN_OR_RETURN(Blocks blocks, blocks_of(kDocSources));
    KELVARIN_ASSIGN_OR_RETURN(index.doc_sources, read_text_table(blocks, self));
    if (index.doc_sources.size() != count) return corrupt("document sources");
  }

  {
    KELVARIN_ASSIGN_OR_RETURN(Blocks blocks, blocks_of(kDocDates));
    KELVARIN_ASSIGN_OR_RETURN(std::span<const int64_t> days, blocks.array<int64_t>());
    if (days.size() != count) return corrupt("document dates");
    index.doc_dates.reserve(count);
    for (const int64_t day : days) {
      // Tested first, as the marker is not a day. A number that no date matches is damage, not a
      // missing date.
      if (day == kNoDate) {
        index.doc_dates.emplace_back();
        continue;
      }
      std::optional<common::date::Date> date = common::date::Date::from_day_number(day);
      if (!date) return corrupt("document dates");
      index.doc_dates.push_back(date);
    }
  }

  {
    KELVARIN_ASSIGN_OR_RETURN(Blocks blocks, blocks_of(kClaimPostings));
    KELVARIN_ASSIGN_OR_RETURN(std::span<const uint8_t> payload, blocks.next());
    KELVARIN_ASSIGN_OR_RETURN(index.claim_to_docs, read_claim_postings(payload, count));
  }
  {
    KELVARIN_ASSIGN_OR_RETURN(Blocks blocks, blocks_of(kClaimTokens));
    KELVARIN_ASSIGN_OR_RETURN(std::span<const uint8_t> payload, blocks.next());
    KELVARIN_ASSIGN_OR_RETURN(index.doc_claim_tokens, read_claim_tokens(payload));
  }
  {
    KELVARIN_ASSIGN_OR_RETURN(Blocks blocks, blocks_of(kFilterBitmaps));
    KELVARIN_ASSIGN_OR_RETURN(std::span<const uint8_t> payload, blocks.next());
    KELVARIN_ASSIGN_OR_RETURN(index.heavy->filter_bitmaps, read_filter_bitmaps(payload, count));
  }

  {
    KELVARIN_ASSIGN_OR_RETURN(Blocks blocks, blocks_of(kDocTemporalTerms));
    KELVARIN_ASSIGN_OR_RETURN(std::span<const uint8_t> flags, blocks.array<uint8_t>());
    if (flags.size() != count) return corrupt("document temporal terms");
    index.doc_temporal_terms.assign(flags.begin(), flags.end());
  }

  {
    KELVARIN_ASSIGN_OR_RETURN(Blocks numbers, blocks_of(kRerankNumbers));
    KELVARIN_ASSIGN_OR_RETURN(std::span<const uint8_t> flags, numbers.array<uint8_t>());
    if (flags.size() != count) return corrupt("rerank numbers");
    index.doc_rerank_numbers.assign(flags.begin(), flags.end());
    KELVARIN_ASSIGN_OR_RETURN(Blocks routing, blocks_of(kRoutingTexts));
    KELVARIN_ASSIGN_OR_RETURN(index.doc_routing_texts, read_text_table(routing, self));
    if (index.doc_routing_texts.size() != count) return corrupt("routing texts");
    KELVARIN_ASSIGN_OR_RETURN(Blocks vocabulary, blocks_of(kRerankVocabulary));
    KELVARIN_ASSIGN_OR_RETURN(index.rerank_vocabulary, read_text_table(vocabulary, self));
    KELVARIN_ASSIGN_OR_RETURN(Blocks tokens, blocks_of(kRerankTokens));
    KELVARIN_ASSIGN_OR_RETURN(std::span<const uint32_t> offsets, tokens.array<uint32_t>());
    KELVARIN_ASSIGN_OR_RETURN(std::span<const uint32_t> values, tokens.array<uint32_t>());
    // The offsets count values, not bytes, matching the unit that the writer passed to
    // encode_in_parts.
    if (offsets.size() != count + 1 || !well_formed_offsets(offsets, values.size()))
      return corrupt("rerank tokens");
    index.doc_rerank_tokens = FlatLists<uint32_t>(offsets, values, self);
  }

  index.heavy->rerank_cache.reset(count);
  return MemoryIndex(std::move(index));
}

}  // namespace kelvarin::index::model
