/*
 * Encodes one term's postings into blocks of bit-packed document gaps and frequencies, and reads
 * them back in place. PostingsWriter buffers added postings, packs each full block into a payload
 * beside a table entry, and at finish writes the counts, the block table, the optional ends of
 * positions and the payloads. PostingsList::at lays pointers over those bytes, and check verifies
 * that they are consistent. PostingsCursor decodes one block's documents at a time, uses the table
 * to pass over blocks without unpacking them, and unpacks frequencies separately.
 */
#include "fulltext/postings.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

static_assert(std::endian::native == std::endian::little,
              "postings are little-endian and read in place");

namespace kelvarin::fulltext::postings {

namespace {

size_t packed_bytes(uint32_t n, uint32_t bits) {
  return (size_t{n} * bits + 7) / 8;
}

// The width of the largest value: 5 needs 32 − 29 = 3 bits. Zero takes no bits, so a block of
// consecutive documents packs to nothing.
uint32_t bits_for(uint32_t max_value) {
  return max_value == 0 ? 0 : 32 - static_cast<uint32_t>(std::countl_zero(max_value));
}

// Appends `n` values of `bits` bits each, least significant bit first.
void pack(const uint32_t* values, uint32_t n, uint32_t bits, std::string& out) {
  if (bits == 0) return;
  const size_t at = out.size();
  const size_t bytes = packed_bytes(n, bits);
  out.append(bytes + 8, '\0');  // room for the last 8-byte store
  auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t bit = uint64_t{i} * bits;
    uint64_t word;
    // Neighbouring values can share a byte, so each is ORed into what is already there. The shift
    // is at most 7, so a 32-bit value ends by bit 39 of the word.
    std::memcpy(&word, p + bit / 8, 8);
    word |= uint64_t{values[i]} << (bit % 8);
    std::memcpy(p + bit / 8, &word, 8);
  }
  out.resize(at + bytes);
}

// A value spans at most 5 bytes from its first; the 8-byte loads stay within the padding. Eight
// values of kBits bits fill exactly kBits bytes, so groups of eight unpack with constant shifts.
template <uint32_t kBits>
void unpack_bits(const uint8_t* in, uint32_t n, uint32_t* out) {
  if constexpr (kBits == 0) {
    std::fill_n(out, n, 0u);
  } else {
    constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8, in += kBits) {
      for (uint32_t k = 0; k < 8; ++k) {
        uint64_t word;
        std::memcpy(&word, in + k * kBits / 8, 8);
        out[i + k] = static_cast<uint32_t>((word >> (k * kBits % 8)) & kMask);
      }
    }
    // Here `in` has moved past whole groups and stands on a byte boundary, so k counts from 0
    // again for the remaining values.
    for (uint32_t k = 0; i < n; ++i, ++k) {
      uint64_t word;
      std::memcpy(&word, in + k * kBits / 8, 8);
      out[i] = static_cast<uint32_t>((word >> (k * kBits % 8)) & kMask);
    }
  }
}

using Unpack = void (*)(const uint8_t*, uint32_t, uint32_t*);

template <size_t... kBits>
constexpr std::array<Unpack, sizeof...(kBits)> unpackers(std::index_sequence<kBits...>) {
  return {&unpack_bits<static_cast<uint32_t>(kBits)>...};
}

constexpr auto kUnpack = unpackers(std::make_index_sequence<33>{});

void unpack(const uint8_t* in, uint32_t n, uint32_t bits, uint32_t* out) {
  // The width comes from a byte of the data; the clamp keeps the index within the 33 entries.
  kUnpack[std::min<uint32_t>(bits, 32)](in, n, out);
}

uint32_t block_postings(const PostingsList& list, uint32_t block) {
  // Every block but the last is full: with doc_freq = 2 * kBlockSize + 5, block 2 holds 5. `block`
  // must be below num_blocks.
  return block + 1 < list.num_blocks ? kBlockSize : list.doc_freq - kBlockSize * block;
}

}  // namespace

// ---- writing -----------------------------------------------------------------------------------

void PostingsWriter::add(uint32_t doc, uint32_t freq, std::string_view positions) {
  // Documents must strictly ascend within a term and frequencies be at least 1, since both are
  // stored less one. The positions are appended before a possible flush, so that the block's
  // recorded end includes them.
  docs_.push_back(doc);
  freqs_buf_.push_back(freq);
  if (positions_) positions_buf_.append(positions);
  ++doc_freq_;
  if (docs_.size() == kBlockSize) flush_block();
}

void PostingsWriter::flush_block() {
  const auto n = static_cast<uint32_t>(docs_.size());
  // The last document is taken now because the loop below overwrites docs_ with gaps. The maximum
  // frequency stays 1 when the list keeps no frequencies, which is what check expects then.
  BlockEntry entry{docs_.back(), 1, 0, 0};
  uint32_t max_gap = 0;
  uint32_t prev = last_doc_;
  for (uint32_t& d : docs_) {
    const uint32_t doc = d;
    // Documents 3, 4 and 9 opening a list become 3, 0 and 4, so each takes 3 bits.
    d = doc - prev - 1;  // from −1 before the first block: wraps to the document itself
    max_gap = std::max(max_gap, d);
    prev = doc;
  }
  uint32_t max_freq_gap = 0;
  if (freqs_) {
    for (uint32_t& f : freqs_buf_) {
      entry.max_freq = std::max(entry.max_freq, f);
      f -= 1;
      max_freq_gap = std::max(max_freq_gap, f);
    }
  }
  if (norms_ != nullptr) {
    entry.min_norm = UINT32_MAX;
    // docs_ holds gaps by now, so the ids are summed up again to index norms_, which must cover
    // every document added.
    uint32_t doc = last_doc_;
    for (uint32_t gap : docs_) {
      doc += gap + 1;
      entry.min_norm = std::min(entry.min_norm, norms_[doc]);
    }
  }
  const uint32_t doc_bits = bits_for(max_gap);
  const uint32_t freq_bits = freqs_ ? bits_for(max_freq_gap) : 0;
  const size_t start = payload_.size();
  payload_.push_back(static_cast<char>(doc_bits));
  payload_.push_back(static_cast<char>(freq_bits));
  pack(docs_.data(), n, doc_bits, payload_);
  if (freqs_) pack(freqs_buf_.data(), n, freq_bits, payload_);
  entry.payload_len = static_cast<uint32_t>(payload_.size() - start);
  entries_.push_back(entry);
  // Ends count from the start of the term's positions, not of the block.
  if (positions_) positions_ends_.push_back(positions_buf_.size());
  last_doc_ = entry.last_doc;
  docs_.clear();
  freqs_buf_.clear();
}

// Appends the term to both outputs and resets the writer for the next one; norms_ stays, as it
// serves every term of the field.
void PostingsWriter::finish(std::string& out, std::string& positions) {
  if (!docs_.empty()) flush_block();
  const auto num_blocks = static_cast<uint32_t>(entries_.size());
  out.append(reinterpret_cast<const char*>(&doc_freq_), 4);
  out.append(reinterpret_cast<const char*>(&num_blocks), 4);
  out.append(reinterpret_cast<const char*>(entries_.data()), sizeof(BlockEntry) * num_blocks);
  if (positions_) {
    out.append(reinterpret_cast<const char*>(positions_ends_.data()), 8 * size_t{num_blocks});
  }
  out.append(payload_);
  // Pads `out` as a whole to a multiple of 8 (21 bytes gain 3), so the next list starts aligned
  // for its table to be read in place.
  out.append((8 - out.size() % 8) % 8, '\0');
  positions.append(positions_buf_);
  doc_freq_ = 0;
  last_doc_ = UINT32_MAX;
  entries_.clear();
  positions_ends_.clear();
  payload_.clear();
  positions_buf_.clear();
}

// ---- reading -----------------------------------------------------------------------------------

PostingsList PostingsList::at(const uint8_t* blob, bool freqs, bool positions) {
  // Nothing is copied but the two counts, so the blob must outlive the list. No bounds are tested
  // here; that is the work of check.
  PostingsList list;
  std::memcpy(&list.doc_freq, blob, 4);
  std::memcpy(&list.num_blocks, blob + 4, 4);
  list.entries = reinterpret_cast<const BlockEntry*>(blob + 8);
  const uint8_t* after = blob + 8 + sizeof(BlockEntry) * size_t{list.num_blocks};
  if (positions) {
    list.positions_ends = reinterpret_cast<const uint64_t*>(after);
    after += 8 * size_t{list.num_blocks};
  }
  list.payload = after;
  list.freqs = freqs;
  return list;
}

// Returns null when the blob is consistent, else the reason. Sizes are tested before the bytes
// they cover are read, but unpacking loads 8 bytes at a time, so readable padding must follow the
// blob.
const char* check(const uint8_t* blob, uint64_t size, bool freqs, bool positions, uint32_t max_doc,
                  uint64_t positions_len) {
  if (size < 8) return "postings truncated";
  uint32_t doc_freq;
  uint32_t num_blocks;
  std::memcpy(&doc_freq, blob, 4);
  std::memcpy(&num_blocks, blob + 4, 4);
  if (doc_freq == 0) return "empty postings";
  // Rounded up in 64 bits so that a huge doc_freq cannot wrap. The match also bounds the last
  // block to between 1 and kBlockSize postings, which `values` relies on.
  if (num_blocks != (uint64_t{doc_freq} + kBlockSize - 1) / kBlockSize) {
    return "block count does not match the postings";
  }
  const uint64_t table = 8 + uint64_t{num_blocks} * (sizeof(BlockEntry) + (positions ? 8 : 0));
  if (table > size) return "block table out of bounds";
  const PostingsList list = PostingsList::at(blob, freqs, positions);
  uint32_t values[kBlockSize];
  uint64_t offset = table;
  int64_t prev = -1;
  for (uint32_t b = 0; b < num_blocks; ++b) {
    const BlockEntry& e = list.entries[b];
    const uint32_t n = block_postings(list, b);
    // offset never exceeds size, so the subtraction cannot wrap.
    if (e.payload_len < 2 || e.payload_len > size - offset) return "block out of bounds";
    const uint8_t* p = blob + offset;
    const uint32_t doc_bits = p[0];
    const uint32_t freq_bits = p[1];
    if (doc_bits > 32 || freq_bits > 32 || (!freqs && freq_bits != 0)) {
      return "block widths out of range";
    }
    const size_t doc_bytes = packed_bytes(n, doc_bits);
    if (e.payload_len != 2 + doc_bytes + packed_bytes(n, freq_bits)) {
      return "block length does not match its widths";
    }
    unpack(p + 2, n, doc_bits, values);
    // Summing in 64 bits keeps ids that run past 32 bits from wrapping round to match last_doc.
    // Each step adds at least 1, so the ids ascend strictly.
    uint64_t doc = static_cast<uint64_t>(prev);
    for (uint32_t i = 0; i < n; ++i)
      doc += uint64_t{values[i]} + 1;  // from −1: wraps to the first gap
    if (doc != e.last_doc) return "document ids out of order";
    prev = e.last_doc;
    uint32_t max_freq = 1;
    if (freqs) {
      unpack(p + 2 + doc_bytes, n, freq_bits, values);
      uint32_t max_gap = 0;
      for (uint32_t i = 0; i < n; ++i)
        max_gap = std::max(max_gap, values[i]);
      // Frequencies are stored less one, so this value would decode to 0.
      if (max_gap == UINT32_MAX) return "zero frequency";
      max_freq = max_gap + 1;
    }
    if (e.max_freq != max_freq) return "block table does not match its postings";
    if (positions) {
      const uint64_t start = b == 0 ? 0 : list.positions_ends[b - 1];
      if (list.positions_ends[b] < start || list.positions_ends[b] > positions_len) {
        return "positions out of order";
      }
    }
    offset += e.payload_len;
  }
  // Ids ascend, so testing the last one covers them all.
  if (prev >= int64_t{max_doc}) return "document ids out of order";
  if ((offset + 7) / 8 * 8 != size) return "postings length does not match";
  if (positions && list.positions_ends[num_blocks - 1] != positions_len) {
    return "positions do not end at the term's end";
  }
  return nullptr;
}

PostingsCursor::PostingsCursor(const PostingsList& list) : list_(list) {
  if (list_.num_blocks > 0) enter(0, list_.payload);
}

// Decodes the block's documents and stands on its first; frequencies wait for decode_freqs. A
// block past the end puts the cursor at kEnd.
void PostingsCursor::enter(uint32_t block, const uint8_t* payload) {
  if (block >= list_.num_blocks) {
    doc_ = kEnd;
    n_ = 0;
    i_ = 0;
    return;
  }
  block_ = block;
  payload_ = payload;
  n_ = block_postings(list_, block);
  i_ = 0;
  freqs_decoded_ = false;
  packed_freqs_ = payload + 2 + packed_bytes(n_, payload[0]);
  freq_bits_ = std::min<uint32_t>(payload[1], 32);
  unpack(payload + 2, n_, payload[0], docs_);
  // The table gives the document before the block, so it decodes without its predecessors.
  uint32_t prev = block == 0 ? UINT32_MAX : list_.entries[block - 1].last_doc;
  for (uint32_t k = 0; k < n_; ++k) {
    prev += docs_[k] + 1;
    docs_[k] = prev;
  }
  doc_ = docs_[0];
}

// Walks the table from the current block, adding payload lengths to find where the target's block
// starts. It never goes back, and entering a block restarts at its first posting.
void PostingsCursor::skip_blocks(uint32_t target) {
  uint32_t b = block_;
  const uint8_t* p = payload_;
  while (b < list_.num_blocks && list_.entries[b].last_doc < target) {
    p += list_.entries[b].payload_len;
    ++b;
  }
  enter(b, p);
}

void PostingsCursor::decode_freqs() {
  freqs_decoded_ = true;
  if (!list_.freqs) {
    std::fill_n(freqs_, n_, 1u);
    return;
  }
  unpack(packed_freqs_, n_, freq_bits_, freqs_);
  for (uint32_t k = 0; k < n_; ++k)
    freqs_[k] += 1;
}

// Reads a single stored frequency, still less one, without unpacking the block: at 3 bits, value 5
// starts at bit 15, so byte 1 is loaded and shifted by 7.
uint32_t PostingsCursor::packed_value(uint32_t i) const {
  if (freq_bits_ == 0) return 0;
  const uint64_t bit = uint64_t{i} * freq_bits_;
  uint64_t word;
  std::memcpy(&word, packed_freqs_ + bit / 8, 8);  // within the padding, as unpack_bits reads
  return static_cast<uint32_t>((word >> (bit % 8)) & ((uint64_t{1} << freq_bits_) - 1));
}

const uint32_t* PostingsCursor::lower_bound_in_block(uint32_t target) const {
  // Most moves are short: look at the next few postings before searching the rest.
  const uint32_t* p = docs_ + i_;
  const uint32_t* end = docs_ + n_;
  for (const uint32_t* near = std::min(p + 8, end); p < near; ++p) {
    if (*p >= target) return p;
  }
  // The block's last document is at or after the target, so the answer lies in [p, end).
  size_t len = static_cast<size_t>(end - p);
  // Halves the range without leaving early. For 10, 20, 30, 40 and target 25, p stays at 10, moves
  // to 20, and the final step gives 30.
  while (len > 1) {
    const size_t half = len / 2;
    p = p[half] < target ? p + half : p;
    len -= half;
  }
  return p + (*p < target ? 1 : 0);
}

}  // namespace kelvarin::fulltext::postings
