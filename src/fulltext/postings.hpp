// The postings of one term in one segment: blocks of kBlockSize documents, read in place from the
// segment image (in memory or mapped).
//
//   u32 doc_freq | u32 num_blocks | BlockEntry × num_blocks | u64 × num_blocks (with positions:
//   each block's end in the term's positions) | block payloads, back to back | zeros to 8 bytes
//
// A block's payload: u8 doc bits | u8 frequency bits | the documents' gaps (document − previous
// document − 1; the first block's first document counts from −1) bit-packed | the frequencies
// minus 1 bit-packed (no bits without frequencies). Gaps and frequencies minus 1 keep every list
// strictly ascending and every frequency at least 1 by construction. The block table tells each
// block's last document, so a cursor skips whole blocks without decoding them, and the largest
// frequency and shortest length among its documents, which bound the block's BM25 scores.
// Positions stay in a section of their own (varint deltas per posting, restarting at 0 in every
// posting): only phrase queries read them.
//
// Unpacking reads 8 bytes at a time: a postings section ends with kPadding zero bytes, so no
// read leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::fulltext::postings {

inline constexpr uint32_t kBlockSize = 128;
inline constexpr size_t kPadding = 8;
inline constexpr uint32_t kEnd = UINT32_MAX;  // a cursor's document past its last posting

struct BlockEntry {
  uint32_t last_doc;
  uint32_t max_freq;     // 1 without frequencies
  uint32_t min_norm;     // 0 without lengths
  uint32_t payload_len;  // bytes of the block's payload
};
static_assert(sizeof(BlockEntry) == 16);

// Writes the postings of one term; add postings in ascending document order, then finish().
class PostingsWriter {
 public:
  // `norms` (one length per document of the segment) may be null: lengths are not kept.
  PostingsWriter(bool freqs, bool positions, const uint32_t* norms)
      : freqs_(freqs), positions_(positions), norms_(norms) {}

  // One posting; `positions` holds its positions' varint deltas (ignored without positions).
  void add(uint32_t doc, uint32_t freq, std::string_view positions);
  uint32_t doc_freq() const { return doc_freq_; }
  // Appends the term's postings to `out` (whose size must be a multiple of 8) and its positions
  // to `positions`, and starts over empty.
  void finish(std::string& out, std::string& positions);

 private:
  void flush_block();

  bool freqs_;
  bool positions_;
  const uint32_t* norms_;
  uint32_t doc_freq_ = 0;
  uint32_t last_doc_ = UINT32_MAX;  // the previous block's last document (−1 before the first)
  std::vector<uint32_t> docs_;      // of the open block
  std::vector<uint32_t> freqs_buf_;
  std::vector<BlockEntry> entries_;
  std::vector<uint64_t> positions_ends_;
  std::string payload_;
  std::string positions_buf_;
};

// The postings of one term, as the image holds them.
struct PostingsList {
  uint32_t doc_freq = 0;
  uint32_t num_blocks = 0;
  const BlockEntry* entries = nullptr;
  const uint64_t* positions_ends = nullptr;  // null without positions
  const uint8_t* payload = nullptr;
  bool freqs = false;

  // The list whose bytes start at `blob` (checked when the segment opened).
  static PostingsList at(const uint8_t* blob, bool freqs, bool positions);
};

// Checks the postings at blob[0, size) (size a multiple of 8, kPadding readable bytes after it):
// the header, the block table, every block's widths and length, documents strictly ascending
// and below `max_doc`, the table's last documents and largest frequencies as the blocks hold
// them, and positions ends ascending up to `positions_len`. Returns what is wrong, or null.
const char* check(const uint8_t* blob, uint64_t size, bool freqs, bool positions, uint32_t max_doc,
                  uint64_t positions_len);

// Walks a list's postings forward; a block is decoded when the cursor enters it, its frequencies
// when first asked for.
class PostingsCursor {
 public:
  PostingsCursor() = default;
  explicit PostingsCursor(const PostingsList& list);

  uint32_t doc() const { return doc_; }
  void next() {
    if (++i_ < n_) {
      doc_ = docs_[i_];
    } else if (doc_ != kEnd) {
      enter(block_ + 1, payload_ + list_.entries[block_].payload_len);
    }
  }
  // Moves to the first posting at or after `target` (stays when already there).
  void advance(uint32_t target) {
    if (doc_ >= target) return;
    if (target > list_.entries[block_].last_doc) {
      skip_blocks(target);
      if (doc_ == kEnd) return;
    }
    // The target lies in this block, at or before its last document.
    i_ = static_cast<uint32_t>(lower_bound_in_block(target) - docs_);
    doc_ = docs_[i_];
  }
  // The current posting's frequency (1 without frequencies). A lone frequency is read straight
  // from its bits: scoring often wants one or two of a block's.
  uint32_t freq() const {
    if (freqs_decoded_) return freqs_[i_];
    return list_.freqs ? packed_value(i_) + 1 : 1;
  }

  // The block the cursor stands in and its place in it; meaningful before the end only.
  uint32_t block() const { return block_; }
  uint32_t index_in_block() const { return i_; }
  const BlockEntry& entry() const { return list_.entries[block_]; }
  const PostingsList& list() const { return list_; }
  // The current block's frequencies, in posting order.
  const uint32_t* block_freqs() {
    if (!freqs_decoded_) decode_freqs();
    return freqs_;
  }

 private:
  void enter(uint32_t block, const uint8_t* payload);
  void skip_blocks(uint32_t target);
  void decode_freqs();
  uint32_t packed_value(uint32_t i) const;
  const uint32_t* lower_bound_in_block(uint32_t target) const;

  PostingsList list_;
  uint32_t block_ = 0;
  uint32_t n_ = 0;  // postings in the block
  uint32_t i_ = 0;
  uint32_t doc_ = kEnd;
  bool freqs_decoded_ = false;
  const uint8_t* payload_ = nullptr;       // of the current block
  const uint8_t* packed_freqs_ = nullptr;  // the current block's frequencies minus 1, packed
  uint32_t freq_bits_ = 0;
  uint32_t docs_[kBlockSize];
  uint32_t freqs_[kBlockSize];
};

}  // namespace kelvarin::fulltext::postings
