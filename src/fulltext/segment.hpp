// One segment of an index: an immutable block of documents with, per field, a sorted term
// dictionary, postings in blocks (document ids and frequencies, fulltext/postings.hpp), positions
// apart from them, per-document field lengths, and
// the stored values. A segment is one byte image, the same in memory and on disk (where it is
// mapped), so the readers below are views into it. The image ends with checksums: one over the
// parts every open reads, and the footer's over every byte (fulltext/footer.hpp).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "fulltext/analyzer.hpp"
#include "fulltext/document.hpp"
#include "fulltext/postings.hpp"
#include "fulltext/schema.hpp"
#include "fulltext/term_trie.hpp"

namespace kelvarin::fulltext {

// Version of the segment image; it moves with the directory's format version, so a segment of
// another version inside a commit is damage.
inline constexpr uint32_t kSegmentFormatVersion = 4;

// The bytes of a segment: owned, or a read-only mapping of its file.
class SegmentData {
 public:
  static std::shared_ptr<const SegmentData> from_bytes(std::string bytes);
  // Maps the file read-only; errors carry the operating system's number.
  static Result<std::shared_ptr<const SegmentData>> map_file(const std::string& path);

  SegmentData(const SegmentData&) = delete;
  SegmentData& operator=(const SegmentData&) = delete;
  ~SegmentData();

  std::string_view bytes() const { return {data_, size_}; }

  // Whether the footer's CRC matches the bytes (footer_crc_matches). A mapping is read a piece at
  // a time and each piece's pages are handed back once read, so checking a large file does not
  // leave all of it resident; queries fault in again only what they touch.
  bool footer_crc_matches() const;

 private:
  SegmentData() = default;
  std::string owned_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  void* mapping_ = nullptr;  // non-null iff the bytes are a file mapping
};

// The sorted terms of one field of one segment, and their trie (fulltext/term_trie.hpp), which
// lookups and fuzzy expansion walk byte by byte instead of comparing strings. Term ordinals are
// places in byte order.
class TermDictionary {
 public:
  TermDictionary() = default;
  // `nodes` and `keys` are the trie of these terms (term_trie.hpp), `num_nodes` nodes;
  // check_trie() tells whether they hold together before anything else reads them.
  TermDictionary(const char* bytes, const uint32_t* offsets, uint32_t num_terms,
                 const term_trie::Node* nodes, const uint8_t* keys, uint32_t num_nodes)
      : bytes_(bytes),
        offsets_(offsets),
        num_terms_(num_terms),
        nodes_(nodes),
        keys_(keys),
        num_nodes_(num_nodes) {}

  uint32_t num_terms() const { return num_terms_; }
  std::string_view term(uint32_t ord) const {
    return {bytes_ + offsets_[ord], offsets_[ord + 1] - offsets_[ord]};
  }
  // The ordinal of `text`, if present.
  std::optional<uint32_t> find(std::string_view text) const;
  // The first ordinal whose term is not less than `text` (num_terms() when none).
  uint32_t lower_bound(std::string_view text) const;
  // Ordinals [first, second) of the terms starting with `prefix`.
  std::pair<uint32_t, uint32_t> prefix_range(std::string_view prefix) const;
  // Appends, in ascending order, the ordinals of the terms within one edit of the word: one
  // character inserted, deleted or substituted, or two adjacent characters swapped. The word
  // itself counts when present. The walk follows the word down the trie, tries at each of its
  // characters the edits the trie holds there, and once the edit is spent follows the rest of
  // the word exactly.
  void expand(const FuzzyWord& word, std::vector<uint32_t>& out) const;
  void edit_distance_one(std::string_view word, std::vector<uint32_t>& out) const {
    expand(FuzzyWord(word), out);
  }

  // Checks the trie against the terms, which must already be strictly ascending: its shape
  // (children after their parent, every node but the root some node's child, keys ascending),
  // each node's ordinals and prefix. Returns what is wrong, or null.
  const char* check_trie() const;

 private:
  // lower_bound within [lo, hi).
  uint32_t lower_bound_in(std::string_view text, uint32_t lo, uint32_t hi) const;
  // Byte `at` of the first term of node `n` (at < the node's depth).
  unsigned char label_byte(uint32_t n, uint32_t at) const {
    return static_cast<unsigned char>(bytes_[offsets_[nodes_[n].first_ord] + at]);
  }
  // A place in the trie: node n, p bytes deep (inside the edge into n when p is less than its
  // depth).
  struct Place {
    uint32_t n;
    uint32_t p;
  };
  static constexpr uint32_t kNoChild = UINT32_MAX;
  // The child of node `n` whose edge starts with `key`, or kNoChild.
  uint32_t child(uint32_t n, uint8_t key) const;
  // Moves `at` down by the bytes of `s`; false when no term goes on with them.
  bool descend(Place& at, std::string_view s) const;
  // Whether node `n` holds its prefix as a whole term.
  bool terminal(uint32_t n) const {
    const uint32_t o = nodes_[n].first_ord;
    return offsets_[o + 1] - offsets_[o] == nodes_[n].depth;
  }

  const char* bytes_ = nullptr;
  const uint32_t* offsets_ = nullptr;
  uint32_t num_terms_ = 0;
  const term_trie::Node* nodes_ = nullptr;
  const uint8_t* keys_ = nullptr;
  uint32_t num_nodes_ = 0;
};

// Everything one field of one segment holds.
struct FieldView {
  TermDictionary dictionary;
  IndexRecordOption record = IndexRecordOption::kBasic;
  bool indexed = false;
  const uint64_t* postings_offsets = nullptr;   // per term ordinal, num_terms + 1 (bytes)
  const uint64_t* positions_offsets = nullptr;  // per term ordinal, num_terms + 1 (bytes)
  const uint8_t* postings = nullptr;            // each term's postings (fulltext/postings.hpp)
  const uint8_t* positions = nullptr;           // varint deltas per posting; null without
  uint64_t positions_size = 0;
  const uint32_t* norms = nullptr;  // token count per document; null without norms
  uint64_t total_tokens = 0;

  bool has_freqs() const { return record != IndexRecordOption::kBasic; }
  bool has_positions() const { return record == IndexRecordOption::kWithFreqsAndPositions; }
  uint32_t doc_freq(uint32_t ord) const {
    uint32_t n;
    std::memcpy(&n, postings + postings_offsets[ord], sizeof n);
    return n;
  }
  postings::PostingsList postings_list(uint32_t ord) const {
    return postings::PostingsList::at(postings + postings_offsets[ord], has_freqs(),
                                      has_positions());
  }
};

// A parsed segment image.
class SegmentReader {
 public:
  // Checks the footer, the checksum of the parts every query reads first (header, field table,
  // term dictionaries) and the image's structure against itself and the schema (every offset,
  // length, count and flag; the order of terms, offsets and document ids), so that a damaged
  // image gives a kCorrupt error instead of wild reads. Postings, positions, lengths and stored
  // values are not checksummed here: verify() reads them.
  static Result<std::shared_ptr<const SegmentReader>> open(std::shared_ptr<const SegmentData> data,
                                                           const Schema& schema);

  uint32_t max_doc() const { return max_doc_; }
  const FieldView& field(Field f) const { return fields_[f.id]; }
  size_t num_fields() const { return fields_.size(); }
  // The stored values of document `doc`.
  Result<Document> stored_document(uint32_t doc) const;
  // Per document, the start of its stored values in stored_bytes() (max_doc + 1 entries).
  const uint64_t* stored_offsets() const { return stored_offsets_; }
  const uint8_t* stored_bytes() const { return stored_bytes_; }
  // The whole image.
  std::string_view image() const { return data_->bytes(); }

  // Checks the checksum over every byte of the image (kCorrupt when it does not match).
  Status verify() const;

  // What bounds the BM25 score of term `ord` of field `f`: the largest frequency among its
  // postings (1 without frequencies) and the shortest length among its documents (0 without
  // lengths), from the term's block table.
  struct PostingsBound {
    uint32_t max_freq = 1;
    uint32_t min_norm = 0;
  };
  PostingsBound postings_bound(Field f, uint32_t ord) const;

 private:
  std::shared_ptr<const SegmentData> data_;
  uint32_t max_doc_ = 0;
  std::vector<FieldView> fields_;
  const uint64_t* stored_offsets_ = nullptr;  // max_doc + 1
  const uint8_t* stored_bytes_ = nullptr;
};

// Inverts documents in memory and writes them out as one segment image.
class SegmentBuilder {
 public:
  // `analyzers` holds, per schema field, the analyzer of an indexed field (null otherwise).
  SegmentBuilder(Schema schema, std::vector<std::shared_ptr<const Analyzer>> analyzers);
  ~SegmentBuilder();
  SegmentBuilder(const SegmentBuilder&) = delete;
  SegmentBuilder& operator=(const SegmentBuilder&) = delete;

  // What analyze() makes of one document: per value, in the document's order, the tokens of an
  // indexed field ordered by position (none for a value that is not indexed).
  struct AnalyzedDocument {
    std::vector<std::vector<Token>> values;
  };
  // Analyzes a document without changing the builder, so several threads may analyze at once;
  // add_analyzed then adds each in document order. add() does both.
  AnalyzedDocument analyze(const Document& document) const;
  Status add_analyzed(const Document& document, const AnalyzedDocument& analyzed);
  Status add(const Document& document);
  uint32_t num_docs() const { return num_docs_; }
  // Rough count of the bytes held, compared with the writer's memory budget.
  size_t memory_usage() const { return memory_usage_; }
  // The segment image of everything added since the last call; empties the builder.
  std::string finish();

 private:
  struct FieldBuffer;
  Schema schema_;
  std::vector<std::shared_ptr<const Analyzer>> analyzers_;
  std::vector<std::unique_ptr<FieldBuffer>> fields_;
  std::string stored_;                    // stored values of every document, back to back
  std::vector<uint64_t> stored_offsets_;  // num_docs + 1
  std::vector<uint64_t> doc_tokens_;      // per field, reused per document
  std::vector<uint64_t> next_base_;       // per field, reused per document
  uint32_t num_docs_ = 0;
  size_t memory_usage_ = 0;
};

// Writes the checksums and the footer of an image whose body is complete (the builder and the
// merger call it; tests and fuzzers use it to checksum an image they changed on purpose). The
// trailer at the image's end (part checksum and footer, 24 bytes) is overwritten; sections out of
// bounds are left out of the part checksum, which opening refuses anyway.
void seal_segment_image(std::string& image);

// Varint helpers shared by the segment image and its readers.
inline void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace kelvarin::fulltext
