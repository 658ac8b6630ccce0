#include "fulltext/segment.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fulltext/error.hpp"
#include "fulltext/footer.hpp"
#include "fulltext/segment_format.hpp"

static_assert(std::endian::native == std::endian::little,
              "segment images are little-endian and read in place");

namespace kelvarin::fulltext {

// ---- image layout ----------------------------------------------------------------------------

using segment_format::align8;
using segment_format::FieldHeader;
using segment_format::FieldShape;
using segment_format::ImageHeader;
using segment_format::ImageLayout;
using segment_format::kTrailerSize;

namespace segment_format {

ImageLayout lay_out_image(const Schema& schema, const std::vector<FieldShape>& shapes,
                          uint32_t max_doc, uint64_t stored_bytes) {
  const size_t nf = schema.num_fields();
  ImageLayout layout;
  layout.fields.assign(nf, FieldHeader{});
  size_t offset = align8(sizeof(ImageHeader) + nf * sizeof(FieldHeader));
  auto place = [&](size_t bytes) {
    size_t at = offset;
    offset = align8(offset + bytes);
    return at;
  };
  for (size_t f = 0; f < nf; ++f) {
    const FieldEntry& entry = schema.field_entry(Field{static_cast<uint32_t>(f)});
    FieldHeader& fh = layout.fields[f];
    fh.indexed = entry.options.indexed ? 1 : 0;
    if (!entry.options.indexed) continue;
    const FieldShape& shape = shapes[f];
    fh.record = static_cast<uint8_t>(entry.options.record);
    fh.has_norms = entry.options.fieldnorms ? 1 : 0;
    fh.total_tokens = shape.total_tokens;
    fh.num_terms = static_cast<uint32_t>(shape.num_terms);
    fh.num_postings = shape.num_postings;
    fh.positions_len = entry.has_positions() ? shape.positions_bytes : 0;
    fh.term_bytes_len = shape.term_bytes;
    fh.term_bytes_off = place(shape.term_bytes);
    fh.term_offsets_off = place(4 * (shape.num_terms + 1));
    fh.trie_nodes = shape.trie_nodes;
    fh.trie_off = place(term_trie::section_bytes(shape.trie_nodes));
    fh.postings_offsets_off = place(8 * (shape.num_terms + 1));
    fh.positions_offsets_off = place(8 * (shape.num_terms + 1));
    fh.postings_len = shape.postings_bytes;
    fh.postings_off = place(shape.postings_bytes);
    if (entry.has_positions()) fh.positions_off = place(shape.positions_bytes);
    if (entry.options.fieldnorms) fh.norms_off = place(4 * size_t{max_doc});
  }
  ImageHeader& header = layout.header;
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.version = kSegmentFormatVersion;
  header.num_fields = static_cast<uint32_t>(nf);
  header.max_doc = max_doc;
  header.reserved = 0;
  header.stored_offsets_off = place(8 * (size_t{max_doc} + 1));
  header.stored_bytes_len = stored_bytes;
  header.stored_bytes_off = place(stored_bytes);
  layout.body_size = offset;
  return layout;
}

void EncodedSections::write(const FieldHeader& fh, char* image) const {
  trie.write(image + fh.trie_off);
  std::memcpy(image + fh.postings_offsets_off, postings_offsets.data(),
              8 * postings_offsets.size());
  std::memcpy(image + fh.positions_offsets_off, positions_offsets.data(),
              8 * positions_offsets.size());
  std::memcpy(image + fh.postings_off, postings.data(), postings.size());
  if (fh.positions_off != 0)
    std::memcpy(image + fh.positions_off, positions.data(), positions.size());
}

std::string start_image(const ImageLayout& layout) {
  std::string image(layout.body_size + kTrailerSize, '\0');
  std::memcpy(image.data(), &layout.header, sizeof layout.header);
  for (size_t f = 0; f < layout.fields.size(); ++f) {
    std::memcpy(image.data() + sizeof(ImageHeader) + f * sizeof(FieldHeader), &layout.fields[f],
                sizeof(FieldHeader));
  }
  return image;
}

}  // namespace segment_format

namespace {

// Whether [off, off + count * elem) lies inside a body of `size` bytes, aligned for its elements.
bool in_body(uint64_t off, uint64_t count, uint64_t elem, uint64_t size) {
  if (off == 0 || off % elem != 0 || off > size) return false;
  return count <= (size - off) / elem;
}

// Whether the field's trie lies inside a body of `size` bytes, its nodes aligned.
bool trie_in_body(const FieldHeader& fh, uint64_t size) {
  return fh.trie_nodes < UINT32_MAX &&
         in_body(fh.trie_off, term_trie::section_bytes(fh.trie_nodes), 1, size) &&
         fh.trie_off % alignof(term_trie::Node) == 0;
}

// The part checksum of `body`: header, field table, and each indexed field's term offsets, term
// bytes and trie. Sections out of bounds are skipped (opening refuses them before it compares).
uint32_t part_crc(std::string_view body) {
  if (body.size() < sizeof(ImageHeader)) return crc32_of(body);
  ImageHeader header;
  std::memcpy(&header, body.data(), sizeof header);
  const uint64_t table_end =
      sizeof(ImageHeader) + uint64_t{header.num_fields} * sizeof(FieldHeader);
  if (table_end > body.size()) return crc32_of(body);
  uint32_t crc = crc32_of(body.substr(0, table_end));
  for (uint32_t f = 0; f < header.num_fields; ++f) {
    FieldHeader fh;
    std::memcpy(&fh, body.data() + sizeof(ImageHeader) + f * sizeof(FieldHeader), sizeof fh);
    if (fh.indexed == 0) continue;
    if (in_body(fh.term_offsets_off, uint64_t{fh.num_terms} + 1, 4, body.size())) {
      crc = crc32_of(body.substr(fh.term_offsets_off, 4 * (uint64_t{fh.num_terms} + 1)), crc);
    }
    if (in_body(fh.term_bytes_off, fh.term_bytes_len, 1, body.size())) {
      crc = crc32_of(body.substr(fh.term_bytes_off, fh.term_bytes_len), crc);
    }
    if (trie_in_body(fh, body.size())) {
      crc = crc32_of(body.substr(fh.trie_off, term_trie::section_bytes(fh.trie_nodes)), crc);
    }
  }
  return crc;
}

uint64_t hash_bytes(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (s.size() * 0xff51afd7ed558ccdull);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t k;
    std::memcpy(&k, s.data() + i, 8);
    h = (h ^ k) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
  }
  uint64_t tail = 0;
  if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * 0x94d049bb133111ebull;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return h;
}

}  // namespace

void seal_segment_image(std::string& image) {
  if (image.size() < kTrailerSize) return;
  const size_t body_size = image.size() - kTrailerSize;
  const uint32_t crc = part_crc(std::string_view(image).substr(0, body_size));
  image.resize(body_size);
  image.append(reinterpret_cast<const char*>(&crc), sizeof crc);
  append_footer(image, kSegmentFooterMagic);
}

// ---- SegmentData -------------------------------------------------------------------------------

std::shared_ptr<const SegmentData> SegmentData::from_bytes(std::string bytes) {
  auto data = std::shared_ptr<SegmentData>(new SegmentData());
  data->owned_ = std::move(bytes);
  data->data_ = data->owned_.data();
  data->size_ = data->owned_.size();
  return data;
}

Result<std::shared_ptr<const SegmentData>> SegmentData::map_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error::from_errno(errno, fmt::format("opening {}", path));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::from_errno(e, fmt::format("reading {}", path));
  }
  auto data = std::shared_ptr<SegmentData>(new SegmentData());
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      return Error::from_errno(e, fmt::format("mapping {}", path));
    }
    data->mapping_ = p;
    data->data_ = static_cast<const char*>(p);
    data->size_ = static_cast<size_t>(st.st_size);
  }
  ::close(fd);
  return std::shared_ptr<const SegmentData>(std::move(data));
}

SegmentData::~SegmentData() {
  if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

bool SegmentData::footer_crc_matches() const {
  if (mapping_ == nullptr) return fulltext::footer_crc_matches(bytes());
  if (size_ < kFooterSize) return false;
  const size_t body = size_ - kFooterSize;
  // Whole pages from the start of the mapping, so that every piece can be handed back.
  constexpr size_t kPiece = size_t{1} << 20;
  uint32_t crc = 0;
  for (size_t at = 0; at < body; at += kPiece) {
    const size_t n = std::min(kPiece, body - at);
    crc = crc32_of(std::string_view(data_ + at, n), crc);
    ::madvise(static_cast<char*>(mapping_) + at, n, MADV_DONTNEED);
  }
  uint32_t stored = 0;
  std::memcpy(&stored, data_ + body, sizeof stored);
  return crc == stored;
}

// ---- TermDictionary ----------------------------------------------------------------------------

uint32_t TermDictionary::lower_bound_in(std::string_view text, uint32_t lo, uint32_t hi) const {
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (term(mid) < text) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

uint32_t TermDictionary::lower_bound(std::string_view text) const {
  return lower_bound_in(text, 0, num_terms_);
}

std::optional<uint32_t> TermDictionary::find(std::string_view text) const {
  if (num_terms_ == 0) return std::nullopt;
  uint32_t n = 0;
  size_t p = 0;  // bytes of `text` matched
  for (;;) {
    const term_trie::Node& node = nodes_[n];
    if (node.depth > text.size()) return std::nullopt;
    if (p < node.depth &&
        std::memcmp(text.data() + p, bytes_ + offsets_[node.first_ord] + p, node.depth - p) != 0) {
      return std::nullopt;
    }
    p = node.depth;
    if (p == text.size()) {
      if (terminal(n)) return node.first_ord;
      return std::nullopt;
    }
    n = child(n, static_cast<uint8_t>(text[p]));
    if (n == kNoChild) return std::nullopt;
    ++p;
  }
}

std::pair<uint32_t, uint32_t> TermDictionary::prefix_range(std::string_view prefix) const {
  if (num_terms_ == 0) return {0, 0};
  uint32_t n = 0;
  uint32_t hi = num_terms_;  // node n's terms are [first_ord, hi)
  size_t p = 0;              // bytes of `prefix` matched
  for (;;) {
    const term_trie::Node& node = nodes_[n];
    const uint32_t lo = node.first_ord;
    // The rest of the edge into the node: a differing byte puts the prefix before or after all
    // of the node's terms.
    for (const size_t end = std::min<size_t>(node.depth, prefix.size()); p < end; ++p) {
      const auto a = static_cast<unsigned char>(prefix[p]);
      const unsigned char b = label_byte(n, static_cast<uint32_t>(p));
      if (a != b) return a < b ? std::pair{lo, lo} : std::pair{hi, hi};
    }
    if (p == prefix.size()) return {lo, hi};
    // The node's own term, if any, is shorter than the prefix: only a child can go on.
    const auto want = static_cast<unsigned char>(prefix[p]);
    const uint32_t last = nodes_[n + 1].first_child;
    uint32_t c = node.first_child;
    while (c < last && keys_[c] < want)
      ++c;
    if (c == last) return {hi, hi};
    if (keys_[c] != want) return {nodes_[c].first_ord, nodes_[c].first_ord};
    if (c + 1 < last) hi = nodes_[c + 1].first_ord;
    n = c;
    ++p;
  }
}

// ---- edit distance one -------------------------------------------------------------------------
//
// The walk follows the word down the trie. At each character boundary k of the word (the place
// reached by its first k characters) the edit may be spent: the word's character k deleted, or
// swapped with the next, or any character the trie holds there inserted or substituted for it.
// Once the edit is spent the rest of the term is the rest of the word, followed byte by byte.

uint32_t TermDictionary::child(uint32_t n, uint8_t key) const {
  const uint32_t first = nodes_[n].first_child;
  const uint32_t last = nodes_[n + 1].first_child;
#if defined(__SSE2__)
  // Sixteen keys at a time; the section's padding lets the last load run past the keys.
  const __m128i want = _mm_set1_epi8(static_cast<char>(key));
  for (uint32_t at = first; at < last; at += 16) {
    const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys_ + at));
    auto hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(got, want)));
    if (last - at < 16) hits &= (1u << (last - at)) - 1;
    if (hits != 0) return at + static_cast<uint32_t>(__builtin_ctz(hits));
  }
  return kNoChild;
#else
  const auto* hit = static_cast<const uint8_t*>(std::memchr(keys_ + first, key, last - first));
  return hit == nullptr ? kNoChild : static_cast<uint32_t>(hit - keys_);
#endif
}

bool TermDictionary::descend(Place& at, std::string_view s) const {
  const auto* q = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* const end = q + s.size();
  uint32_t n = at.n;
  uint32_t p = at.p;
  while (q != end) {
    const term_trie::Node& node = nodes_[n];
    if (p < node.depth) {
      // Edges are short: bytes compared one by one, no call.
      const auto* label = reinterpret_cast<const uint8_t*>(bytes_ + offsets_[node.first_ord]);
      do {
        if (*q != label[p]) return false;
        ++q;
        ++p;
      } while (q != end && p < node.depth);
      continue;
    }
    const uint32_t c = child(n, *q);
    if (c == kNoChild) return false;
    n = c;
    ++p;
    ++q;
  }
  at = Place{n, p};
  return true;
}

void TermDictionary::expand(const FuzzyWord& word, std::vector<uint32_t>& out) const {
  if (num_terms_ == 0) return;
  const size_t first_out = out.size();
  const size_t m = word.num_chars();
  const std::string_view w = word.word();
  auto emit_if_term = [&](const Place& at) {
    if (at.p == nodes_[at.n].depth && terminal(at.n)) out.push_back(nodes_[at.n].first_ord);
  };
  auto follow = [&](Place at, std::string_view rest) {
    if (descend(at, rest)) emit_if_term(at);
  };
  // Calls fn(byte, place) for each byte that follows `at`, in byte order.
  auto each_next = [&](const Place& at, auto&& fn) {
    if (at.p < nodes_[at.n].depth) {
      fn(label_byte(at.n, at.p), Place{at.n, at.p + 1});
      return;
    }
    const uint32_t last = nodes_[at.n + 1].first_child;
    for (uint32_t c = nodes_[at.n].first_child; c < last; ++c)
      fn(keys_[c], Place{c, at.p + 1});
  };
  Place at{0, 0};
  for (size_t k = 0;; ++k) {
    const std::string_view rest = w.substr(k < m ? word.start(k) : w.size());
    const std::string_view after = k < m ? w.substr(word.start(k + 1)) : std::string_view();
    if (k == m) {
      emit_if_term(at);  // the word itself
    } else {
      follow(at, after);  // character k deleted
      // Characters k and k + 1 swapped; a last character cut short would take the bytes of the
      // one after it into itself, so that term is no swap.
      if (k + 1 < m && word.code(k) != word.code(k + 1) && word.whole(k + 1)) {
        Place swapped = at;
        if (descend(swapped, word.chars(k + 1, k + 2)) && descend(swapped, word.chars(k, k + 1))) {
          follow(swapped, w.substr(word.start(k + 2)));
        }
      }
    }
    // Each character c the trie holds here: inserted before character k, or substituted for it.
    // A term that ends inside c holds c cut short, and is a candidate only when nothing of the
    // word is left after it.
    auto read = [&](auto&& self, const Place& x, uint64_t code, size_t got, size_t len) -> void {
      if (got == len) {
        follow(x, rest);
        if (k < m && code != word.code(k)) follow(x, after);
        return;
      }
      if (x.p == nodes_[x.n].depth && terminal(x.n) &&
          (k == m || (k + 1 == m && code != word.code(k)))) {
        out.push_back(nodes_[x.n].first_ord);
      }
      each_next(x, [&](uint8_t b, const Place& y) {
        self(self, y, (code & 0xFFFFFFFFu) | (uint64_t{b} << (8 * got)) | (uint64_t{got + 1} << 32),
             got + 1, len);
      });
    };
    // After a word whose last character is cut short, a character added would run into it: the
    // terms that make one character of them are its substitutions, found one step before.
    if (k < m || m == 0 || word.whole(m - 1)) {
      each_next(at, [&](uint8_t b, const Place& y) {
        read(read, y, uint64_t{b} | (uint64_t{1} << 32), 1, utf8_lead_length(b));
      });
    }
    if (k == m || !descend(at, word.chars(k, k + 1))) break;
  }
  std::sort(out.begin() + static_cast<ptrdiff_t>(first_out), out.end());
  out.erase(std::unique(out.begin() + static_cast<ptrdiff_t>(first_out), out.end()), out.end());
}

const char* TermDictionary::check_trie() const {
  const uint32_t num = num_nodes_;
  if (num == 0) return "trie has no root";
  if (nodes_[num].first_child != num) return "trie does not end its nodes";
  if (nodes_[0].first_ord != 0 || nodes_[0].depth != 0 || nodes_[0].first_child != 1) {
    return "trie root damaged";
  }
  // Nodes come parents first, so each node's terms [first_ord, end) are known before its own
  // children are checked against them.
  std::vector<uint32_t> ends(num);
  ends[0] = num_terms_;
  for (uint32_t i = 0; i < num; ++i) {
    const term_trie::Node& node = nodes_[i];
    const uint32_t first = node.first_child;
    const uint32_t last = nodes_[i + 1].first_child;
    if (first <= i || last < first || last > num) return "trie nodes out of order";
    const uint32_t lo = node.first_ord;
    const uint32_t hi = ends[i];
    if (lo == hi) {
      if (i == 0 && first == last) continue;  // an empty dictionary
      return "trie node without terms";
    }
    const std::string_view own = term(lo);
    if (own.size() < node.depth) return "trie prefix longer than its term";
    uint32_t next = lo + (own.size() == node.depth ? 1 : 0);
    for (uint32_t c = first; c < last; ++c) {
      const term_trie::Node& child = nodes_[c];
      const uint32_t end = c + 1 < last ? nodes_[c + 1].first_ord : hi;
      if (child.first_ord != next || end <= next || end > hi) return "trie ordinals do not match";
      const std::string_view a = term(next);
      const std::string_view z = term(end - 1);
      // Terms ascend, so when the first and the last of the child's share its prefix all do.
      if (child.depth <= node.depth || a.size() < child.depth || z.size() < child.depth ||
          a.substr(0, child.depth) != z.substr(0, child.depth)) {
        return "trie prefixes do not match the terms";
      }
      if (keys_[c] != static_cast<uint8_t>(a[node.depth]) ||
          (c > first && keys_[c] <= keys_[c - 1])) {
        return "trie keys do not match the terms";
      }
      ends[c] = end;
      next = end;
    }
    if (next != hi) return "trie ordinals do not match";
  }
  return nullptr;
}

// ---- SegmentReader -----------------------------------------------------------------------------

namespace {

Error corrupt(std::string what) {
  return make_error(ErrorKind::kCorrupt, fmt::format("damaged index segment: {}", what));
}

// A segment file without its footer: the body the sections lie in, and the checksum of its parts
// stored after it.
struct SealedBody {
  std::string_view body;
  uint32_t stored_part_crc = 0;
};

// The file's footer checked and taken off.
Result<SealedBody> unseal(std::string_view file) {
  auto sealed = footer_body(file, kSegmentFooterMagic);
  if (!sealed.ok()) return corrupt(sealed.error().message());
  if (sealed->size() < sizeof(ImageHeader) + 4) return corrupt("too short");
  // Sections must lie inside the body: the part checksum and the footer are no section's.
  SealedBody out;
  out.body = sealed->substr(0, sealed->size() - 4);
  std::memcpy(&out.stored_part_crc, sealed->data() + out.body.size(), sizeof out.stored_part_crc);
  return out;
}

// The image header, checked against the format and the schema, with room for its field table.
Result<ImageHeader> read_image_header(std::string_view body, const Schema& schema) {
  ImageHeader header;
  std::memcpy(&header, body.data(), sizeof header);
  if (std::memcmp(header.magic, segment_format::kMagic, sizeof header.magic) != 0) {
    return corrupt("bad magic");
  }
  if (header.version != kSegmentFormatVersion) {
    return corrupt(fmt::format("format version {} inside an index of version {}", header.version,
                               kSegmentFormatVersion));
  }
  if (header.num_fields != schema.num_fields()) return corrupt("field count differs from schema");
  if (body.size() < sizeof(ImageHeader) + uint64_t{header.num_fields} * sizeof(FieldHeader)) {
    return corrupt("field table truncated");
  }
  return header;
}

// The field table: every field's flags against the schema and every section inside the body.
Result<std::vector<FieldHeader>> read_field_table(std::string_view body, const ImageHeader& header,
                                                  const Schema& schema) {
  const char* base = body.data();
  const uint64_t size = body.size();
  const uint64_t max_doc = header.max_doc;
  auto section = [&](uint64_t off, uint64_t count, uint64_t elem) {
    return in_body(off, count, elem, size);
  };
  std::vector<FieldHeader> headers(header.num_fields);
  for (uint32_t f = 0; f < header.num_fields; ++f) {
    FieldHeader& fh = headers[f];
    std::memcpy(&fh, base + sizeof(ImageHeader) + f * sizeof(FieldHeader), sizeof fh);
    const FieldEntry& entry = schema.field_entry(Field{f});
    const std::string what = fmt::format("field \"{}\"", entry.name);
    if ((fh.indexed != 0) != entry.options.indexed) return corrupt(what + " indexing differs");
    if (fh.indexed == 0) continue;
    if (fh.record != static_cast<uint8_t>(entry.options.record)) {
      return corrupt(what + " postings kind differs");
    }
    // Scoring takes the lengths' presence from the schema, so a segment must hold them exactly
    // when the schema says so.
    if ((fh.has_norms != 0) != entry.options.fieldnorms) return corrupt(what + " lengths differ");
    const uint64_t nt = fh.num_terms;
    if (!section(fh.term_bytes_off, fh.term_bytes_len, 1) ||
        !section(fh.term_offsets_off, nt + 1, 4) || !section(fh.postings_offsets_off, nt + 1, 8) ||
        !section(fh.positions_offsets_off, nt + 1, 8) || fh.postings_len % 8 != 0 ||
        fh.postings_len < postings::kPadding || !section(fh.postings_off, fh.postings_len / 8, 8) ||
        fh.trie_nodes == 0 || !trie_in_body(fh, size)) {
      return corrupt(what + " section out of bounds");
    }
    if (entry.has_positions() && fh.positions_len > 0 &&
        !section(fh.positions_off, fh.positions_len, 1)) {
      return corrupt(what + " positions out of bounds");
    }
    if (fh.has_norms != 0 && max_doc > 0 && !section(fh.norms_off, max_doc, 4)) {
      return corrupt(what + " lengths out of bounds");
    }
  }
  return headers;
}

// Whether the stored values' offsets and bytes lie inside a body of `size` bytes.
bool stored_sections_in_body(const ImageHeader& header, uint64_t size) {
  return in_body(header.stored_offsets_off, uint64_t{header.max_doc} + 1, 8, size) &&
         (header.stored_bytes_len == 0 ||
          in_body(header.stored_bytes_off, header.stored_bytes_len, 1, size));
}

// One indexed field's view over the body: its offsets in order and ending at the section ends,
// every postings block decoded once (so that queries and merges read only what holds), its terms
// strictly ascending and its trie theirs.
Status open_field_view(const char* base, const FieldHeader& fh, const FieldEntry& entry,
                       uint32_t max_doc, FieldView& view) {
  const std::string what = fmt::format("field \"{}\"", entry.name);
  view.indexed = true;
  view.record = entry.options.record;
  view.total_tokens = fh.total_tokens;
  const uint64_t nt = fh.num_terms;
  const auto* term_offsets = reinterpret_cast<const uint32_t*>(base + fh.term_offsets_off);
  const auto* post_offsets = reinterpret_cast<const uint64_t*>(base + fh.postings_offsets_off);
  const auto* pos_offsets = reinterpret_cast<const uint64_t*>(base + fh.positions_offsets_off);
  const bool has_freqs = entry.has_freqs();
  const bool has_positions = entry.has_positions();
  if (term_offsets[0] != 0 || post_offsets[0] != 0 || pos_offsets[0] != 0) {
    return corrupt(what + " offsets do not start at 0");
  }
  const uint64_t postings_end = fh.postings_len - postings::kPadding;
  for (uint64_t t = 0; t < nt; ++t) {
    if (term_offsets[t + 1] < term_offsets[t] || post_offsets[t + 1] <= post_offsets[t] ||
        post_offsets[t + 1] % 8 != 0 || pos_offsets[t + 1] < pos_offsets[t]) {
      return corrupt(what + " offsets out of order");
    }
    if (term_offsets[t + 1] > fh.term_bytes_len) return corrupt(what + " terms out of bounds");
    if (post_offsets[t + 1] > postings_end) return corrupt(what + " postings out of bounds");
    if (pos_offsets[t + 1] > fh.positions_len) return corrupt(what + " positions out of bounds");
  }
  if (term_offsets[nt] != fh.term_bytes_len || post_offsets[nt] != postings_end ||
      pos_offsets[nt] != (has_positions ? fh.positions_len : 0)) {
    return corrupt(what + " offsets do not end at the section ends");
  }
  const auto* postings_base = reinterpret_cast<const uint8_t*>(base + fh.postings_off);
  uint64_t num_postings = 0;
  for (uint64_t t = 0; t < nt; ++t) {
    if (const char* fault = postings::check(
            postings_base + post_offsets[t], post_offsets[t + 1] - post_offsets[t], has_freqs,
            has_positions, max_doc, pos_offsets[t + 1] - pos_offsets[t])) {
      return corrupt(fmt::format("{} {}", what, fault));
    }
    uint32_t df;
    std::memcpy(&df, postings_base + post_offsets[t], sizeof df);
    num_postings += df;
  }
  if (num_postings != fh.num_postings) return corrupt(what + " posting count does not match");
  const auto* trie_nodes = reinterpret_cast<const term_trie::Node*>(base + fh.trie_off);
  view.dictionary =
      TermDictionary(base + fh.term_bytes_off, term_offsets, static_cast<uint32_t>(nt), trie_nodes,
                     reinterpret_cast<const uint8_t*>(trie_nodes + fh.trie_nodes + 1),
                     static_cast<uint32_t>(fh.trie_nodes));
  // Lookups are binary searches and trie walks: the terms must be strictly ascending, and the
  // trie must be theirs.
  for (uint32_t t = 1; t < nt; ++t) {
    if (!(view.dictionary.term(t - 1) < view.dictionary.term(t))) {
      return corrupt(what + " terms out of order");
    }
  }
  if (const char* fault = view.dictionary.check_trie()) {
    return corrupt(fmt::format("{} {}", what, fault));
  }
  view.postings_offsets = post_offsets;
  view.positions_offsets = pos_offsets;
  view.postings = postings_base;
  if (has_positions) {
    view.positions =
        reinterpret_cast<const uint8_t*>(base + (fh.positions_len > 0 ? fh.positions_off : 0));
    view.positions_size = fh.positions_len;
  }
  if (fh.has_norms != 0 && max_doc > 0) {
    view.norms = reinterpret_cast<const uint32_t*>(base + fh.norms_off);
  }
  return ok_status();
}

// The stored values' offsets, from 0 to the stored bytes' length and never going back.
Result<const uint64_t*> read_stored_offsets(const char* base, const ImageHeader& header) {
  const uint64_t max_doc = header.max_doc;
  const auto* stored_offsets = reinterpret_cast<const uint64_t*>(base + header.stored_offsets_off);
  if (stored_offsets[0] != 0 || stored_offsets[max_doc] != header.stored_bytes_len) {
    return corrupt("stored offsets do not match");
  }
  for (uint64_t d = 0; d < max_doc; ++d) {
    if (stored_offsets[d + 1] < stored_offsets[d]) return corrupt("stored offsets out of order");
  }
  return stored_offsets;
}

}  // namespace

Result<std::shared_ptr<const SegmentReader>> SegmentReader::open(
    std::shared_ptr<const SegmentData> data, const Schema& schema) {
  KELVARIN_ASSIGN_OR_RETURN(const SealedBody sealed, unseal(data->bytes()));
  const std::string_view body = sealed.body;
  const char* base = body.data();
  KELVARIN_ASSIGN_OR_RETURN(const ImageHeader header, read_image_header(body, schema));

  // First every flag against the schema and every section against the body, then the checksum
  // of what the remaining checks and every query read.
  KELVARIN_ASSIGN_OR_RETURN(const std::vector<FieldHeader> headers,
                            read_field_table(body, header, schema));
  if (!stored_sections_in_body(header, body.size())) {
    return corrupt("stored values out of bounds");
  }
  if (part_crc(body) != sealed.stored_part_crc) {
    return corrupt("checksum of the header and term dictionaries does not match");
  }

  auto reader = std::shared_ptr<SegmentReader>(new SegmentReader());
  reader->max_doc_ = header.max_doc;
  reader->fields_.resize(header.num_fields);
  for (uint32_t f = 0; f < header.num_fields; ++f) {
    const FieldHeader& fh = headers[f];
    if (fh.indexed == 0) continue;
    KELVARIN_TRY_STATUS(open_field_view(base, fh, schema.field_entry(Field{f}), header.max_doc,
                                        reader->fields_[f]));
  }
  KELVARIN_ASSIGN_OR_RETURN(reader->stored_offsets_, read_stored_offsets(base, header));
  reader->stored_bytes_ = reinterpret_cast<const uint8_t*>(
      base + (header.stored_bytes_len > 0 ? header.stored_bytes_off : 0));
  reader->data_ = std::move(data);
  return std::shared_ptr<const SegmentReader>(std::move(reader));
}

SegmentReader::PostingsBound SegmentReader::postings_bound(Field f, uint32_t ord) const {
  const postings::PostingsList list = fields_[f.id].postings_list(ord);
  PostingsBound bound{1, UINT32_MAX};
  for (uint32_t b = 0; b < list.num_blocks; ++b) {
    bound.max_freq = std::max(bound.max_freq, list.entries[b].max_freq);
    bound.min_norm = std::min(bound.min_norm, list.entries[b].min_norm);
  }
  if (list.num_blocks == 0) bound.min_norm = 0;
  return bound;
}

Status SegmentReader::verify() const {
  if (!data_->footer_crc_matches()) return corrupt("checksum mismatch");
  return ok_status();
}

Result<Document> SegmentReader::stored_document(uint32_t doc) const {
  if (doc >= max_doc_) {
    return make_error(ErrorKind::kInvalidArgument,
                      fmt::format("document {} is not in the segment", doc));
  }
  const uint8_t* p = stored_bytes_ + stored_offsets_[doc];
  const uint8_t* end = stored_bytes_ + stored_offsets_[doc + 1];
  auto read_varint = [&](uint64_t& v) -> bool {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == end) return false;
      uint8_t byte = *p++;
      v |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  Document out;
  while (p < end) {
    uint64_t field = 0;
    uint64_t len = 0;
    if (!read_varint(field) || !read_varint(len) || field >= fields_.size() ||
        len > static_cast<uint64_t>(end - p)) {
      return corrupt(fmt::format("stored values of document {}", doc));
    }
    out.add_text(Field{static_cast<uint32_t>(field)},
                 std::string(reinterpret_cast<const char*>(p), len));
    p += len;
  }
  return out;
}

// ---- SegmentBuilder ----------------------------------------------------------------------------
//
// Each term keeps one growing byte buffer of its postings in varint form (document delta,
// frequency, position deltas; finish() turns them into blocks), so adding touches one buffer per
// distinct term of a document. Within a document the tokens of a term are first chained
// together, so that all values of a field land in one posting.

namespace {

struct TermPostings {
  std::string buf;
  uint32_t last_doc = 0;
  uint32_t num_docs = 0;
};

// Per term, the chain of this document's tokens.
struct DocChain {
  uint32_t doc = UINT32_MAX;  // document the chain belongs to
  uint32_t head = 0;
  uint32_t tail = 0;
  uint32_t count = 0;
};

bool read_varint32(const uint8_t*& p, uint32_t& v) {
  v = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    uint8_t byte = *p++;
    v |= static_cast<uint32_t>(byte & 0x7Fu) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

struct SegmentBuilder::FieldBuffer {
  // Open addressing: (high 32 bits of the hash << 32) | (term id + 1); 0 is an empty slot.
  std::vector<uint64_t> slots = std::vector<uint64_t>(1024, 0);
  size_t num_terms = 0;
  std::string arena;                     // term bytes by id
  std::vector<uint32_t> term_starts{0};  // num_terms + 1
  std::vector<TermPostings> postings;    // by term id
  std::vector<DocChain> chains;          // by term id
  std::vector<uint32_t> norms;           // per document
  uint64_t total_tokens = 0;
  uint64_t num_postings = 0;
  uint64_t positions_bytes = 0;

  // This document's tokens: positions, chain links, and the terms in order of first occurrence.
  std::vector<uint32_t> doc_positions;
  std::vector<uint32_t> doc_next;
  std::vector<uint32_t> doc_terms;

  std::string_view term(uint32_t id) const {
    return std::string_view(arena).substr(term_starts[id], term_starts[id + 1] - term_starts[id]);
  }

  // The id of `text`, added when new; `added` counts the bytes a new term took.
  uint32_t intern(std::string_view text, size_t& added) {
    uint64_t h = hash_bytes(text);
    uint64_t tag = h >> 32;
    size_t mask = slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint64_t slot = slots[i];
      if (slot == 0) {
        uint32_t id = static_cast<uint32_t>(num_terms++);
        arena.append(text);
        term_starts.push_back(static_cast<uint32_t>(arena.size()));
        postings.emplace_back();
        chains.emplace_back();
        slots[i] = (tag << 32) | (uint64_t{id} + 1);
        added += text.size() + sizeof(TermPostings) + sizeof(DocChain) + 24;
        if (num_terms * 2 > slots.size()) grow();
        return id;
      }
      if ((slot >> 32) == tag) {
        uint32_t id = static_cast<uint32_t>((slot & 0xFFFFFFFFu) - 1);
        if (term(id) == text) return id;
      }
    }
  }

  void grow() {
    std::vector<uint64_t> bigger(slots.size() * 2, 0);
    size_t mask = bigger.size() - 1;
    for (uint64_t slot : slots) {
      if (slot == 0) continue;
      uint32_t id = static_cast<uint32_t>((slot & 0xFFFFFFFFu) - 1);
      uint64_t h = hash_bytes(term(id));
      size_t i = h & mask;
      while (bigger[i] != 0)
        i = (i + 1) & mask;
      bigger[i] = slot;
    }
    slots.swap(bigger);
  }

  void add_token(uint32_t doc, uint32_t id, uint32_t position) {
    const auto k = static_cast<uint32_t>(doc_positions.size());
    doc_positions.push_back(position);
    doc_next.push_back(UINT32_MAX);
    DocChain& c = chains[id];
    if (c.doc != doc) {
      c = DocChain{doc, k, k, 1};
      doc_terms.push_back(id);
    } else {
      doc_next[c.tail] = k;
      c.tail = k;
      ++c.count;
    }
  }

  // Appends this document's posting of every term it holds; returns the bytes added.
  size_t end_document(uint32_t doc, IndexRecordOption record) {
    size_t added = 0;
    for (uint32_t id : doc_terms) {
      const DocChain& c = chains[id];
      TermPostings& tp = postings[id];
      const size_t before = tp.buf.size();
      put_varint(tp.buf, tp.num_docs == 0 ? doc : doc - tp.last_doc);
      if (record != IndexRecordOption::kBasic) put_varint(tp.buf, c.count);
      if (record == IndexRecordOption::kWithFreqsAndPositions) {
        const size_t at = tp.buf.size();
        uint32_t last = 0;
        for (uint32_t k = c.head; k != UINT32_MAX; k = doc_next[k]) {
          put_varint(tp.buf, doc_positions[k] - last);
          last = doc_positions[k];
        }
        positions_bytes += tp.buf.size() - at;
      }
      tp.last_doc = doc;
      ++tp.num_docs;
      ++num_postings;
      added += tp.buf.size() - before + 2;
    }
    doc_positions.clear();
    doc_next.clear();
    doc_terms.clear();
    return added;
  }
};

SegmentBuilder::SegmentBuilder(Schema schema,
                               std::vector<std::shared_ptr<const Analyzer>> analyzers)
    : schema_(std::move(schema)), analyzers_(std::move(analyzers)) {
  for (size_t f = 0; f < schema_.num_fields(); ++f) {
    fields_.push_back(std::make_unique<FieldBuffer>());
  }
  stored_offsets_.push_back(0);
}

SegmentBuilder::~SegmentBuilder() = default;

SegmentBuilder::AnalyzedDocument SegmentBuilder::analyze(const Document& document) const {
  AnalyzedDocument analyzed;
  analyzed.values.resize(document.values().size());
  size_t v = 0;
  for (const auto& [field, value] : document.values()) {
    std::vector<Token>& tokens = analyzed.values[v++];
    // A field outside the schema is refused by add_analyzed.
    if (field.id >= fields_.size() || !schema_.field_entry(field).options.indexed) continue;
    analyzers_[field.id]->analyze(value, tokens);
    auto by_position = [](const Token& a, const Token& b) { return a.position < b.position; };
    if (!std::is_sorted(tokens.begin(), tokens.end(), by_position)) {
      std::stable_sort(tokens.begin(), tokens.end(), by_position);
    }
  }
  return analyzed;
}

Status SegmentBuilder::add(const Document& document) {
  return add_analyzed(document, analyze(document));
}

Status SegmentBuilder::add_analyzed(const Document& document, const AnalyzedDocument& analyzed) {
  const uint32_t doc = num_docs_;
  if (doc == UINT32_MAX - 1) {
    return make_error(ErrorKind::kInvalidArgument, "too many documents in one segment");
  }
  const size_t nf = fields_.size();
  for (const auto& [field, value] : document.values()) {
    if (field.id >= nf) {
      return make_error(ErrorKind::kInvalidArgument,
                        fmt::format("document names field {} outside the schema", field.id));
    }
  }
  if (analyzed.values.size() != document.values().size()) {
    return make_error(ErrorKind::kInvalidArgument, "the analyzed document is of another document");
  }
  // Per field: tokens so far in this document and the position the next value starts at.
  // Values after the first start one position past a gap, so phrases never span two values.
  doc_tokens_.assign(nf, 0);
  next_base_.assign(nf, 0);
  size_t added = 0;
  size_t v = 0;
  for (const auto& [field, value] : document.values()) {
    const std::vector<Token>& tokens = analyzed.values[v++];
    const FieldEntry& entry = schema_.field_entry(field);
    if (entry.options.stored) {
      put_varint(stored_, field.id);
      put_varint(stored_, value.size());
      stored_.append(value);
    }
    if (!entry.options.indexed || tokens.empty()) continue;
    FieldBuffer& fb = *fields_[field.id];
    const uint64_t base = next_base_[field.id];
    const uint64_t last = base + tokens.back().position;
    if (last >= UINT32_MAX - 2) {
      return make_error(ErrorKind::kInvalidArgument,
                        fmt::format("field \"{}\" has too many token positions", entry.name));
    }
    for (const Token& token : tokens) {
      fb.add_token(doc, fb.intern(token.text, added), static_cast<uint32_t>(base + token.position));
    }
    doc_tokens_[field.id] += tokens.size();
    next_base_[field.id] = last + 2;
  }
  for (size_t f = 0; f < nf; ++f) {
    FieldBuffer& fb = *fields_[f];
    const FieldEntry& entry = schema_.field_entry(Field{static_cast<uint32_t>(f)});
    if (!entry.options.indexed) continue;
    added += fb.end_document(doc, entry.options.record);
    fb.total_tokens += doc_tokens_[f];
    if (entry.options.fieldnorms) {
      fb.norms.push_back(static_cast<uint32_t>(std::min<uint64_t>(doc_tokens_[f], UINT32_MAX)));
      added += 4;
    }
  }
  stored_offsets_.push_back(stored_.size());
  added += 8 + (stored_.size() - stored_offsets_[stored_offsets_.size() - 2]);
  memory_usage_ += added;
  ++num_docs_;
  return ok_status();
}

std::string SegmentBuilder::finish() {
  const size_t nf = fields_.size();
  // Per field in term order: the terms, then each term's postings in the image's form, which
  // size the layout.
  struct Encoded : segment_format::EncodedSections {
    std::vector<uint32_t> order;
  };
  std::vector<Encoded> encoded(nf);
  std::vector<FieldShape> shapes(nf);
  for (size_t f = 0; f < nf; ++f) {
    FieldBuffer& fb = *fields_[f];
    const FieldEntry& entry = schema_.field_entry(Field{static_cast<uint32_t>(f)});
    if (!entry.options.indexed) continue;
    Encoded& enc = encoded[f];
    auto& order = enc.order;
    order.resize(fb.num_terms);
    for (uint32_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return fb.term(a) < fb.term(b); });
    const IndexRecordOption record = entry.options.record;
    postings::PostingsWriter writer(entry.has_freqs(), entry.has_positions(),
                                    entry.options.fieldnorms ? fb.norms.data() : nullptr);
    for (uint32_t id : order) {
      TermPostings& tp = fb.postings[id];
      // The term's buffer holds, per posting, the document's delta, the frequency and the
      // positions' varint deltas.
      const auto* p = reinterpret_cast<const uint8_t*>(tp.buf.data());
      uint32_t doc = 0;
      for (uint32_t n = 0; n < tp.num_docs; ++n) {
        uint32_t delta = 0;
        read_varint32(p, delta);
        doc = n == 0 ? delta : doc + delta;
        uint32_t freq = 1;
        if (record != IndexRecordOption::kBasic) read_varint32(p, freq);
        const uint8_t* start = p;
        if (record == IndexRecordOption::kWithFreqsAndPositions) {
          for (uint32_t k = 0; k < freq; ++k) {
            while ((*p++ & 0x80) != 0) {
            }
          }
        }
        writer.add(
            doc, freq,
            std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start)));
      }
      writer.finish(enc.postings, enc.positions);
      enc.postings_offsets.push_back(enc.postings.size());
      enc.positions_offsets.push_back(enc.positions.size());
      tp = TermPostings{};  // give the memory back as we go
    }
    enc.postings.append(postings::kPadding, '\0');
    std::vector<std::string_view> sorted_terms;
    sorted_terms.reserve(order.size());
    for (uint32_t id : order)
      sorted_terms.push_back(fb.term(id));
    enc.trie = term_trie::build(sorted_terms);
    shapes[f] =
        FieldShape{fb.num_terms,         fb.arena.size(), fb.num_postings,     enc.postings.size(),
                   enc.positions.size(), fb.total_tokens, enc.trie.num_nodes()};
  }
  const ImageLayout layout =
      segment_format::lay_out_image(schema_, shapes, num_docs_, stored_.size());
  const ImageHeader& header = layout.header;
  std::string image = segment_format::start_image(layout);
  char* out = image.data();
  for (size_t f = 0; f < nf; ++f) {
    const FieldHeader& fh = layout.fields[f];
    if (fh.indexed == 0) continue;
    FieldBuffer& fb = *fields_[f];
    Encoded& enc = encoded[f];
    auto* term_offsets = reinterpret_cast<uint32_t*>(out + fh.term_offsets_off);
    char* term_bytes = out + fh.term_bytes_off;
    uint32_t tb = 0;
    term_offsets[0] = 0;
    for (size_t i = 0; i < enc.order.size(); ++i) {
      std::string_view t = fb.term(enc.order[i]);
      std::memcpy(term_bytes + tb, t.data(), t.size());
      tb += static_cast<uint32_t>(t.size());
      term_offsets[i + 1] = tb;
    }
    enc.write(fh, out);
    enc = Encoded{};
    if (fh.norms_off != 0 && num_docs_ > 0) {
      std::memcpy(out + fh.norms_off, fb.norms.data(), 4 * size_t{num_docs_});
    }
  }
  std::memcpy(out + header.stored_offsets_off, stored_offsets_.data(), 8 * stored_offsets_.size());
  if (!stored_.empty()) std::memcpy(out + header.stored_bytes_off, stored_.data(), stored_.size());
  seal_segment_image(image);

  // Start over empty.
  for (auto& fb : fields_)
    fb = std::make_unique<FieldBuffer>();
  stored_.clear();
  stored_.shrink_to_fit();
  stored_offsets_.assign(1, 0);
  num_docs_ = 0;
  memory_usage_ = 0;
  return image;
}

}  // namespace kelvarin::fulltext
