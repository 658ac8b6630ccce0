#include "fulltext/merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <queue>

#include <tbb/parallel_for.h>

#include "fulltext/error.hpp"
#include "fulltext/postings.hpp"
#include "fulltext/segment.hpp"
#include "fulltext/segment_format.hpp"

namespace kelvarin::fulltext {

namespace {

using segment_format::FieldHeader;
using segment_format::FieldShape;
using segment_format::ImageLayout;

// One segment's ordinal of a term.
struct Source {
  uint32_t segment;
  uint32_t ord;
};

// The union of one field's dictionaries in byte order: for each distinct term, the run of its
// sources in segment order.
struct MergedTerms {
  std::vector<Source> sources;
  std::vector<size_t> starts;  // per distinct term, its first source; plus the end
};

MergedTerms merge_dictionaries(std::span<const SegmentReader* const> segments, Field field) {
  struct Head {
    std::string_view term;
    Source source;
  };
  // Smallest term first; a term of several segments in segment order.
  auto after = [](const Head& a, const Head& b) {
    if (a.term != b.term) return a.term > b.term;
    return a.source.segment > b.source.segment;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(after)> heap(after);
  size_t total = 0;
  for (uint32_t s = 0; s < segments.size(); ++s) {
    const TermDictionary& dict = segments[s]->field(field).dictionary;
    total += dict.num_terms();
    if (dict.num_terms() > 0) heap.push(Head{dict.term(0), Source{s, 0}});
  }
  MergedTerms out;
  out.sources.reserve(total);
  std::string_view last;
  while (!heap.empty()) {
    const Head head = heap.top();
    heap.pop();
    if (out.starts.empty() || head.term != last) out.starts.push_back(out.sources.size());
    last = head.term;
    out.sources.push_back(head.source);
    const TermDictionary& dict = segments[head.source.segment]->field(field).dictionary;
    const uint32_t next = head.source.ord + 1;
    if (next < dict.num_terms())
      heap.push(Head{dict.term(next), Source{head.source.segment, next}});
  }
  out.starts.push_back(out.sources.size());
  return out;
}

// Calls fn(doc, freq, positions) for each posting of term `ord` of `view`, in document order,
// `positions` being the posting's varint deltas (empty without positions). Positions restart
// from 0 in every posting, so they copy as they are; each posting's share of its block's
// positions is found by counting its frequency's varints, within the block (the last posting of
// a block takes the rest), so that whatever a segment that opened holds, a copy keeps every
// block's positions inside the block.
template <typename Fn>
void each_posting(const FieldView& view, uint32_t ord, Fn&& fn) {
  const postings::PostingsList list = view.postings_list(ord);
  const bool positions = list.positions_ends != nullptr;
  const auto* term_positions = reinterpret_cast<const char*>(
      positions ? view.positions + view.positions_offsets[ord] : nullptr);
  uint64_t at = 0;  // in the term's positions
  for (postings::PostingsCursor c(list); c.doc() != postings::kEnd; c.next()) {
    std::string_view bytes;
    if (positions) {
      const uint64_t block_end = list.positions_ends[c.block()];
      const bool last_in_block =
          c.block() + 1 == list.num_blocks
              ? c.index_in_block() + 1 + postings::kBlockSize * c.block() == list.doc_freq
              : c.index_in_block() + 1 == postings::kBlockSize;
      uint64_t end = at;
      if (last_in_block) {
        end = block_end;
      } else {
        for (uint32_t k = c.freq(); k > 0 && end < block_end;) {
          if ((static_cast<uint8_t>(term_positions[end++]) & 0x80) == 0) --k;
        }
      }
      bytes = std::string_view(term_positions + at, end - at);
      at = end;
    }
    fn(c.doc(), c.freq(), bytes);
  }
}

// Appends the postings of term `ord` of `view` to `writer`, their documents moved up by `base`.
void append_postings(const FieldView& view, uint32_t ord, uint32_t base,
                     postings::PostingsWriter& writer) {
  each_posting(view, ord, [&](uint32_t doc, uint32_t freq, std::string_view bytes) {
    writer.add(doc + base, freq, bytes);
  });
}

Error too_large(std::string_view what) {
  return make_error(ErrorKind::kInvalidArgument,
                    fmt::format("the merged segment would hold too many {}", what));
}

// Puts a field's terms (`term(i)` for i below `count`, in dictionary order), its encoded sections
// and its documents' lengths in their places in the image starting at `out`.
template <typename TermAt>
void write_field(const FieldHeader& fh, size_t count, const TermAt& term,
                 const segment_format::EncodedSections& sections,
                 const std::vector<uint32_t>& norms, uint32_t total_docs, char* out) {
  auto* term_offsets = reinterpret_cast<uint32_t*>(out + fh.term_offsets_off);
  char* term_bytes = out + fh.term_bytes_off;
  uint32_t tb = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view t = term(i);
    std::memcpy(term_bytes + tb, t.data(), t.size());
    tb += static_cast<uint32_t>(t.size());
    term_offsets[i + 1] = tb;
  }
  sections.write(fh, out);
  if (fh.norms_off != 0 && total_docs > 0) {
    std::memcpy(out + fh.norms_off, norms.data(), 4 * size_t{total_docs});
  }
}

struct LaidOutImage {
  ImageLayout layout;
  std::string image;
};

// The image laid out for the fields' shapes, each indexed field in place: its terms
// (`count(encoded)` of them, `term(field, encoded, i)` in dictionary order), encoded sections and
// lengths. Each field's encoding is freed once written. The stored values are the caller's.
template <typename Encoded, typename Count, typename Term>
LaidOutImage image_with_fields(const Schema& schema, const std::vector<FieldShape>& shapes,
                               uint32_t total_docs, uint64_t stored_bytes,
                               std::vector<Encoded>& encoded, const Count& count,
                               const Term& term) {
  LaidOutImage laid{segment_format::lay_out_image(schema, shapes, total_docs, stored_bytes), {}};
  laid.image = segment_format::start_image(laid.layout);
  // Each field has places of its own in the image.
  tbb::parallel_for(uint32_t{0}, static_cast<uint32_t>(encoded.size()), [&](uint32_t f) {
    const FieldHeader& fh = laid.layout.fields[f];
    if (fh.indexed == 0) return;
    Encoded& enc = encoded[f];
    write_field(
        fh, count(enc), [&](size_t i) { return term(f, enc, i); }, enc, enc.norms, total_docs,
        laid.image.data());
    enc = Encoded{};
  });
  return laid;
}

}  // namespace

Result<std::string> merge_segments(const Schema& schema,
                                   std::span<const SegmentReader* const> segments) {
  const size_t nf = schema.num_fields();
  std::vector<uint32_t> bases;
  uint64_t total_docs = 0;
  uint64_t stored_bytes = 0;
  for (const SegmentReader* s : segments) {
    if (s->num_fields() != nf) {
      return make_error(ErrorKind::kInvalidArgument, "segments of another schema cannot merge");
    }
    bases.push_back(static_cast<uint32_t>(std::min<uint64_t>(total_docs, UINT32_MAX)));
    total_docs += s->max_doc();
    stored_bytes += s->stored_offsets()[s->max_doc()];
  }
  // The builder's own limit: document ids and their end marker fit 32 bits.
  if (total_docs >= UINT32_MAX - 1) return too_large("documents");

  // Per field: the merged lengths (which bound the new blocks), then each merged term's postings
  // in the image's form, which size the layout.
  struct Encoded : segment_format::EncodedSections {
    MergedTerms terms;
    std::vector<uint32_t> norms;
  };
  std::vector<Encoded> encoded(nf);
  std::vector<FieldShape> shapes(nf);
  for (uint32_t f = 0; f < nf; ++f) {
    const FieldEntry& entry = schema.field_entry(Field{f});
    if (!entry.options.indexed) continue;
    Encoded& enc = encoded[f];
    enc.terms = merge_dictionaries(segments, Field{f});
    const MergedTerms& merged = enc.terms;
    FieldShape& shape = shapes[f];
    shape.num_terms = merged.starts.size() - 1;
    std::vector<std::string_view> terms;
    terms.reserve(shape.num_terms);
    for (size_t i = 0; i + 1 < merged.starts.size(); ++i) {
      const Source& first = merged.sources[merged.starts[i]];
      terms.push_back(segments[first.segment]->field(Field{f}).dictionary.term(first.ord));
      shape.term_bytes += terms.back().size();
    }
    for (const SegmentReader* s : segments)
      shape.total_tokens += s->field(Field{f}).total_tokens;
    if (shape.num_terms > UINT32_MAX - 1) return too_large("terms");
    if (shape.term_bytes > UINT32_MAX) return too_large("term bytes");
    enc.trie = term_trie::build(terms);
    shape.trie_nodes = enc.trie.num_nodes();
    if (entry.options.fieldnorms) {
      enc.norms.assign(total_docs, 0);
      for (size_t s = 0; s < segments.size(); ++s) {
        const FieldView& view = segments[s]->field(Field{f});
        if (view.norms == nullptr) continue;  // a segment without documents
        std::copy_n(view.norms, segments[s]->max_doc(), enc.norms.begin() + bases[s]);
      }
    }
    postings::PostingsWriter writer(entry.has_freqs(), entry.has_positions(),
                                    entry.options.fieldnorms ? enc.norms.data() : nullptr);
    for (size_t i = 0; i + 1 < merged.starts.size(); ++i) {
      for (size_t k = merged.starts[i]; k < merged.starts[i + 1]; ++k) {
        const Source& src = merged.sources[k];
        append_postings(segments[src.segment]->field(Field{f}), src.ord, bases[src.segment],
                        writer);
      }
      shape.num_postings += writer.doc_freq();
      writer.finish(enc.postings, enc.positions);
      enc.postings_offsets.push_back(enc.postings.size());
      enc.positions_offsets.push_back(enc.positions.size());
    }
    enc.postings.append(postings::kPadding, '\0');
    shape.postings_bytes = enc.postings.size();
    shape.positions_bytes = enc.positions.size();
  }

  auto [layout, image] = image_with_fields(
      schema, shapes, static_cast<uint32_t>(total_docs), stored_bytes, encoded,
      [](const Encoded& enc) { return enc.terms.starts.size() - 1; },
      [&](uint32_t f, const Encoded& enc, size_t i) {
        const Source& first = enc.terms.sources[enc.terms.starts[i]];
        return segments[first.segment]->field(Field{f}).dictionary.term(first.ord);
      });
  char* out = image.data();
  auto* stored_offsets = reinterpret_cast<uint64_t*>(out + layout.header.stored_offsets_off);
  char* stored = out + layout.header.stored_bytes_off;
  uint64_t at = 0;
  for (size_t s = 0; s < segments.size(); ++s) {
    const SegmentReader& segment = *segments[s];
    const uint64_t* offsets = segment.stored_offsets();
    for (uint32_t d = 0; d < segment.max_doc(); ++d)
      stored_offsets[bases[s] + d] = at + offsets[d];
    const uint64_t bytes = offsets[segment.max_doc()];
    if (bytes > 0) std::memcpy(stored + at, segment.stored_bytes(), bytes);
    at += bytes;
  }
  stored_offsets[total_docs] = at;
  seal_segment_image(image);
  return std::move(image);
}

Result<std::string> splice_segments(const Schema& schema,
                                    std::span<const SegmentReader* const> segments,
                                    std::span<const DocSource> order) {
  const size_t nf = schema.num_fields();
  for (const SegmentReader* s : segments) {
    if (s->num_fields() != nf) {
      return make_error(ErrorKind::kInvalidArgument, "segments of another schema cannot splice");
    }
  }
  if (order.size() >= UINT32_MAX - 1) return too_large("documents");
  const auto total_docs = static_cast<uint32_t>(order.size());

  // Per source, the new number of each of its documents (kDropped when left out).
  constexpr uint32_t kDropped = UINT32_MAX;
  std::vector<std::vector<uint32_t>> renumbered(segments.size());
  for (size_t s = 0; s < segments.size(); ++s)
    renumbered[s].assign(segments[s]->max_doc(), kDropped);
  std::vector<uint32_t> kept(segments.size(), 0);
  std::vector<int64_t> last(segments.size(), -1);  // per source, the document named last
  uint64_t stored_bytes = 0;
  for (uint32_t d = 0; d < total_docs; ++d) {
    const DocSource& from = order[d];
    if (from.segment >= segments.size() || from.doc >= segments[from.segment]->max_doc()) {
      return make_error(
          ErrorKind::kInvalidArgument,
          fmt::format("the splice names document {} of segment {}, which is not there", from.doc,
                      from.segment));
    }
    if (int64_t{from.doc} <= last[from.segment]) {
      return make_error(ErrorKind::kInvalidArgument,
                        fmt::format("the splice names document {} of segment {} twice or out of "
                                    "order",
                                    from.doc, from.segment));
    }
    renumbered[from.segment][from.doc] = d;
    last[from.segment] = from.doc;
    ++kept[from.segment];
    const uint64_t* offsets = segments[from.segment]->stored_offsets();
    stored_bytes += offsets[from.doc + 1] - offsets[from.doc];
  }

  // Per source, its documents not numbered as themselves (left out or moved), ascending.
  std::vector<std::vector<uint32_t>> moved(segments.size());
  for (size_t s = 0; s < segments.size(); ++s) {
    for (uint32_t doc = 0; doc < renumbered[s].size(); ++doc) {
      if (renumbered[s][doc] != doc) moved[s].push_back(doc);
    }
  }
  // Whether every document of a list of source `s` keeps its number, so that the list's bytes
  // are the spliced list's. Checked at each moved document within the list's range; past a few
  // of them the list is taken as changed.
  constexpr ptrdiff_t kMovedChecks = 32;
  auto keeps_numbers = [&](const postings::PostingsList& list, size_t s) {
    if (list.num_blocks == 0) return false;
    postings::PostingsCursor cursor(list);
    auto from = std::lower_bound(moved[s].begin(), moved[s].end(), cursor.doc());
    const auto to =
        std::upper_bound(from, moved[s].end(), list.entries[list.num_blocks - 1].last_doc);
    if (to - from > kMovedChecks) return false;
    for (; from != to; ++from) {
      cursor.advance(*from);
      if (cursor.doc() == *from) return false;
    }
    return true;
  };

  struct Encoded : segment_format::EncodedSections {
    std::vector<std::string_view> terms;  // in the sources' dictionaries
    std::vector<uint32_t> norms;
  };
  struct Posting {
    uint32_t doc;
    uint32_t freq;
    std::string_view positions;
  };
  std::vector<Encoded> encoded(nf);
  std::vector<FieldShape> shapes(nf);
  // One field's terms, postings and lengths; fields are independent of each other.
  auto encode_field = [&](uint32_t f) -> Status {
    const FieldEntry& entry = schema.field_entry(Field{f});
    if (!entry.options.indexed) return ok_status();
    Encoded& enc = encoded[f];
    FieldShape& shape = shapes[f];
    std::vector<Posting> postings;
    // The field's token count: a whole source's as it is; a cut one's from the lengths of its
    // remaining documents (exact unless a length was capped), or else from the frequencies of
    // their postings.
    std::vector<bool> count_freqs(segments.size(), false);
    for (size_t s = 0; s < segments.size(); ++s) {
      const FieldView& view = segments[s]->field(Field{f});
      if (kept[s] == segments[s]->max_doc()) {
        shape.total_tokens += view.total_tokens;
        continue;
      }
      if (kept[s] == 0) continue;
      bool lengths = view.norms != nullptr;
      uint64_t tokens = 0;
      for (uint32_t doc = 0; lengths && doc < segments[s]->max_doc(); ++doc) {
        if (renumbered[s][doc] == kDropped) continue;
        lengths = view.norms[doc] != UINT32_MAX;
        tokens += view.norms[doc];
      }
      if (lengths) {
        shape.total_tokens += tokens;
      } else if (entry.has_freqs()) {
        count_freqs[s] = true;
      } else {
        return make_error(ErrorKind::kInvalidArgument,
                          fmt::format("field \"{}\" keeps neither frequencies nor exact lengths: "
                                      "its documents cannot be left out",
                                      entry.name));
      }
    }
    if (entry.options.fieldnorms) {
      enc.norms.assign(total_docs, 0);
      for (uint32_t d = 0; d < total_docs; ++d) {
        const FieldView& view = segments[order[d].segment]->field(Field{f});
        if (view.norms != nullptr) enc.norms[d] = view.norms[order[d].doc];
      }
    }
    postings::PostingsWriter writer(entry.has_freqs(), entry.has_positions(),
                                    entry.options.fieldnorms ? enc.norms.data() : nullptr);
    const MergedTerms merged = merge_dictionaries(segments, Field{f});
    // About the bytes the sources hold: reserved at once rather than grown by copying.
    size_t postings_bound = postings::kPadding;
    size_t positions_bound = 0;
    for (const SegmentReader* s : segments) {
      const FieldView& view = s->field(Field{f});
      if (view.postings_offsets != nullptr)
        postings_bound += view.postings_offsets[view.dictionary.num_terms()];
      positions_bound += view.positions_size;
    }
    enc.postings.reserve(postings_bound);
    enc.positions.reserve(positions_bound);
    enc.postings_offsets.reserve(merged.starts.size());
    enc.positions_offsets.reserve(merged.starts.size());
    enc.terms.reserve(merged.starts.size());
    for (size_t i = 0; i + 1 < merged.starts.size(); ++i) {
      // A term of one source whose documents all keep their numbers: its postings and positions
      // are the bytes the source holds (the lengths in its block table are theirs too).
      if (merged.starts[i + 1] - merged.starts[i] == 1) {
        const Source& src = merged.sources[merged.starts[i]];
        const FieldView& view = segments[src.segment]->field(Field{f});
        const postings::PostingsList list = view.postings_list(src.ord);
        if (!count_freqs[src.segment] && keeps_numbers(list, src.segment)) {
          const uint64_t* at = view.postings_offsets + src.ord;
          enc.postings.append(reinterpret_cast<const char*>(view.postings) + at[0], at[1] - at[0]);
          if (view.positions != nullptr) {
            const uint64_t* p = view.positions_offsets + src.ord;
            enc.positions.append(reinterpret_cast<const char*>(view.positions) + p[0], p[1] - p[0]);
          }
          shape.num_postings += list.doc_freq;
          enc.postings_offsets.push_back(enc.postings.size());
          enc.positions_offsets.push_back(enc.positions.size());
          enc.terms.push_back(view.dictionary.term(src.ord));
          shape.term_bytes += enc.terms.back().size();
          continue;
        }
      }
      postings.clear();
      bool ascending = true;
      for (size_t k = merged.starts[i]; k < merged.starts[i + 1]; ++k) {
        const Source& src = merged.sources[k];
        const std::vector<uint32_t>& numbers = renumbered[src.segment];
        const bool counts = count_freqs[src.segment];
        each_posting(segments[src.segment]->field(Field{f}), src.ord,
                     [&](uint32_t doc, uint32_t freq, std::string_view bytes) {
                       const uint32_t to = numbers[doc];
                       if (to == kDropped) return;
                       if (counts) shape.total_tokens += freq;
                       ascending = ascending && (postings.empty() || postings.back().doc < to);
                       postings.push_back(Posting{to, freq, bytes});
                     });
      }
      if (postings.empty()) continue;  // only left-out documents held the term
      if (!ascending) {
        std::sort(postings.begin(), postings.end(),
                  [](const Posting& a, const Posting& b) { return a.doc < b.doc; });
      }
      for (const Posting& p : postings)
        writer.add(p.doc, p.freq, p.positions);
      shape.num_postings += writer.doc_freq();
      writer.finish(enc.postings, enc.positions);
      enc.postings_offsets.push_back(enc.postings.size());
      enc.positions_offsets.push_back(enc.positions.size());
      const Source& first = merged.sources[merged.starts[i]];
      enc.terms.push_back(segments[first.segment]->field(Field{f}).dictionary.term(first.ord));
      shape.term_bytes += enc.terms.back().size();
    }
    enc.postings.append(postings::kPadding, '\0');
    shape.num_terms = enc.terms.size();
    shape.postings_bytes = enc.postings.size();
    shape.positions_bytes = enc.positions.size();
    if (shape.num_terms > UINT32_MAX - 1) return too_large("terms");
    if (shape.term_bytes > UINT32_MAX) return too_large("term bytes");
    enc.trie = term_trie::build(enc.terms);
    shape.trie_nodes = enc.trie.num_nodes();
    return ok_status();
  };
  std::vector<Status> statuses(nf, ok_status());
  tbb::parallel_for(uint32_t{0}, static_cast<uint32_t>(nf),
                    [&](uint32_t f) { statuses[f] = encode_field(f); });
  for (Status& status : statuses)
    KELVARIN_TRY_STATUS(std::move(status));

  auto [layout, image] = image_with_fields(
      schema, shapes, total_docs, stored_bytes, encoded,
      [](const Encoded& enc) { return enc.terms.size(); },
      [](uint32_t, const Encoded& enc, size_t i) { return enc.terms[i]; });
  char* out = image.data();
  auto* stored_offsets = reinterpret_cast<uint64_t*>(out + layout.header.stored_offsets_off);
  char* stored = out + layout.header.stored_bytes_off;
  uint64_t at = 0;
  for (uint32_t d = 0; d < total_docs; ++d) {
    const SegmentReader& segment = *segments[order[d].segment];
    const uint64_t* offsets = segment.stored_offsets();
    const uint64_t bytes = offsets[order[d].doc + 1] - offsets[order[d].doc];
    stored_offsets[d] = at;
    if (bytes > 0) std::memcpy(stored + at, segment.stored_bytes() + offsets[order[d].doc], bytes);
    at += bytes;
  }
  stored_offsets[total_docs] = at;
  seal_segment_image(image);
  return std::move(image);
}

std::vector<std::pair<size_t, size_t>> plan_merges(std::span<const uint64_t> doc_counts) {
  constexpr double kLevelSpan = 0.75;
  const size_t n = doc_counts.size();
  std::vector<double> levels(n);
  for (size_t i = 0; i < n; ++i) {
    levels[i] = std::log10(static_cast<double>(std::max<uint64_t>(doc_counts[i], 1)));
  }
  std::vector<std::pair<size_t, size_t>> merges;
  size_t start = 0;
  while (start < n) {
    const double top =
        *std::max_element(levels.begin() + static_cast<ptrdiff_t>(start), levels.end());
    size_t last = n - 1;  // the level's last segment
    while (levels[last] < top - kLevelSpan)
      --last;
    for (; start + kMergeFactor <= last + 1; start += kMergeFactor) {
      merges.emplace_back(start, start + kMergeFactor);
    }
    start = last + 1;
  }
  return merges;
}

}  // namespace kelvarin::fulltext
