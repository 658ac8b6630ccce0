#include "index/model/persisted_core.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "index/core_file.hpp"
#include "index/model/sorted_entries.hpp"

namespace kelvarin::index::model {

namespace {

using core_file::Decoder;
using core_file::Encoder;

// ---- encoding ---------------------------------------------------------------------------------

void encode_value(Encoder& e, uint32_t v) {
  e.unsigned_int(v);
}
void encode_value(Encoder& e, const std::string& s) {
  e.text(s);
}
void encode_value(Encoder& e, const ChunkPosting& p) {
  e.unsigned_int(p.first);
  e.f32(p.second);
}
void encode_value(Encoder& e, const ChunkMeta& c) {
  e.unsigned_int(c.doc_index);
  e.text(c.chunk_id);
  e.unsigned_int(c.start_line);
  e.unsigned_int(c.end_line);
}

template <typename T>
void encode_value(Encoder& e, const std::vector<T>& list) {
  e.unsigned_int(list.size());
  for (const T& v : list)
    encode_value(e, v);
}

// Byte order of keys, so that equal tables give equal files whatever the hash seeds.
template <typename V>
void encode_value(Encoder& e, const TextMap<V>& map) {
  const auto entries = sorted_entries(map);
  e.unsigned_int(entries.size());
  for (const auto* entry : entries) {
    e.text(entry->first);
    encode_value(e, entry->second);
  }
}

// ---- decoding ---------------------------------------------------------------------------------

bool decode_value(Decoder& d, uint32_t& out) {
  return d.read_u32(out);
}
bool decode_value(Decoder& d, std::string& out) {
  return d.read_text(out);
}
bool decode_value(Decoder& d, ChunkPosting& out) {
  return d.read_u32(out.first) && d.read_f32(out.second);
}
bool decode_value(Decoder& d, ChunkMeta& out) {
  return d.read_u32(out.doc_index) && d.read_text(out.chunk_id) && d.read_u64(out.start_line) &&
         d.read_u64(out.end_line);
}

template <typename T>
bool decode_value(Decoder& d, std::vector<T>& out) {
  uint64_t count = 0;
  if (!d.read_u64(count)) return false;
  out.clear();
  out.reserve(core_file::capped_reservation(count, sizeof(T)));
  for (uint64_t i = 0; i < count; ++i) {
    T& v = out.emplace_back();
    if (!decode_value(d, v)) return false;
  }
  return true;
}

template <typename V>
bool decode_value(Decoder& d, TextMap<V>& out) {
  uint64_t count = 0;
  if (!d.read_u64(count)) return false;
  out.clear();
  out.reserve(core_file::capped_reservation(count, sizeof(typename TextMap<V>::value_type)));
  for (uint64_t i = 0; i < count; ++i) {
    std::string key;
    V v{};
    if (!d.read_text(key) || !decode_value(d, v)) return false;
    out.insert_or_assign(std::move(key), std::move(v));  // a repeated key: the later one wins
  }
  return true;
}

// The eleven tables after the posting tables, in their stored order.
template <typename Core, typename F>
void for_each_numbered_table(Core& c, F&& f) {
  f(c.doc_id_to_u32);
  f(c.doc_u32_to_id);
  f(c.chunk_id_to_u32);
  f(c.chunks);
  f(c.doc_to_chunks);
  f(c.term_lexicon);
  f(c.entity_lexicon);
  f(c.term_postings_chunk);
  f(c.entity_postings_chunk);
  f(c.chunk_terms);
  f(c.chunk_entities);
}

// ---- posting tables ---------------------------------------------------------------------------
//
// Stored as key to a list of (id text, score) postings, or of id texts for the topic and type
// maps. They come before the document table that numbers their ids, so the decoder reads them
// twice: once to check their encoding (keeping nothing), and once the document table is in, to
// number each id straight into a flat list.

void encode_postings(Encoder& e, const PersistedMemoryCore& core, const TextMap<PostingList>& map) {
  const auto entries = sorted_entries(map);
  e.unsigned_int(entries.size());
  for (const auto* entry : entries) {
    e.text(entry->first);
    e.unsigned_int(entry->second.size());
    for (const NumberedPosting& p : entry->second) {
      e.text(core.posting_id(p.doc));
      e.f32(p.score);
    }
  }
}

void encode_ids(Encoder& e, const PersistedMemoryCore& core,
                const TextMap<std::vector<uint32_t>>& map) {
  const auto entries = sorted_entries(map);
  e.unsigned_int(entries.size());
  for (const auto* entry : entries) {
    e.text(entry->first);
    e.unsigned_int(entry->second.size());
    for (const uint32_t n : entry->second)
      e.text(core.posting_id(n));
  }
}

// A run of whole entries of one table, read again on its own: the second reading of the posting
// tables and of the lists of lists is split into such runs, decoded side by side.
struct Segment {
  int table = 0;         // its place in the stored order: 0 to 4, or 7 to 10
  uint64_t entries = 0;  // how many entries it holds
  size_t begin = 0;      // its bytes in the core
  size_t end = 0;
};

// About this many bytes per segment: enough work per task, enough tasks for the cores.
constexpr size_t kSegmentBytes = size_t{1} << 20;

// Reads a table's count, then its entries through `read_entry` (false on a fault), noting runs
// of whole entries of about kSegmentBytes each.
template <typename ReadEntry>
bool read_in_segments(Decoder& d, int table, std::vector<Segment>& segments,
                      ReadEntry&& read_entry) {
  uint64_t count = 0;
  if (!d.read_u64(count)) return false;
  Segment segment{table, 0, d.position(), 0};
  for (uint64_t i = 0; i < count; ++i) {
    if (segment.entries > 0 && d.position() - segment.begin >= kSegmentBytes) {
      segment.end = d.position();
      segments.push_back(segment);
      segment = Segment{table, 0, d.position(), 0};
    }
    if (!read_entry()) return false;
    ++segment.entries;
  }
  if (segment.entries > 0) {
    segment.end = d.position();
    segments.push_back(segment);
  }
  return true;
}

// The first reading: the same reads as the second, in the same order, so that a fault is
// reported exactly as a one-pass decoder would report it. Notes the table's segments.
bool check_posting_table(Decoder& d, bool scored, int table, std::vector<Segment>& segments) {
  std::string_view text;
  float score = 0.0f;
  return read_in_segments(d, table, segments, [&] {
    uint64_t length = 0;
    if (!d.read_text_view(text) || !d.read_u64(length)) return false;
    for (uint64_t j = 0; j < length; ++j) {
      if (!d.read_text_view(text)) return false;
      if (scored && !d.read_f32(score)) return false;
    }
    return true;
  });
}

// The second reading, over bytes the first one checked; its counts are therefore real and
// reserved in full.
bool decode_posting_table(Decoder& d, PostingNumbering& numbering, TextMap<PostingList>& out) {
  uint64_t count = 0;
  if (!d.read_u64(count)) return false;
  out.clear();
  out.reserve(count);
  std::string last_id;  // a copy: over a file the view of an id lasts until the next read
  uint32_t last_number = 0;
  bool have_last = false;
  for (uint64_t i = 0; i < count; ++i) {
    std::string key;
    uint64_t length = 0;
    if (!d.read_text(key) || !d.read_u64(length)) return false;
    PostingList list;
    list.reserve(length);
    for (uint64_t j = 0; j < length; ++j) {
      std::string_view id;
      NumberedPosting& p = list.emplace_back();
      if (!d.read_text_view(id)) return false;
      // Numbered before the score is read: over a file that read can move the bytes `id` views.
      // A document posted under one key several times in a row is looked up once.
      if (!have_last || id != last_id) {
        last_number = numbering.number(id);
        last_id.assign(id);
        have_last = true;
      }
      p.doc = last_number;
      if (!d.read_f32(p.score)) return false;
    }
    out.insert_or_assign(std::move(key), std::move(list));  // a repeated key: the later one wins
  }
  return true;
}

bool decode_id_table(Decoder& d, PostingNumbering& numbering, TextMap<std::vector<uint32_t>>& out) {
  uint64_t count = 0;
  if (!d.read_u64(count)) return false;
  out.clear();
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    std::string key;
    uint64_t length = 0;
    if (!d.read_text(key) || !d.read_u64(length)) return false;
    std::vector<uint32_t> list;
    list.reserve(length);
    for (uint64_t j = 0; j < length; ++j) {
      std::string_view id;
      if (!d.read_text_view(id)) return false;
      list.push_back(numbering.number(id));
    }
    out.insert_or_assign(std::move(key), std::move(list));
  }
  return true;
}

// The document table's ids in one block of bytes, hashed, for the lookups of the segment
// decoders running side by side: an id is numbered when the table names it both ways, as
// PostingNumbering numbers it.
class DocTableLookup {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  explicit DocTableLookup(const PersistedMemoryCore& core) {
    const size_t docs = core.doc_u32_to_id.size();
    size_t bytes = 0;
    for (const std::string& id : core.doc_u32_to_id)
      bytes += id.size();
    arena_.reserve(bytes);
    offsets_.reserve(docs + 1);
    size_t capacity = 16;
    while (capacity < 2 * docs)
      capacity *= 2;
    slots_.assign(capacity, 0);
    for (size_t n = 0; n < docs; ++n) {
      const std::string& id = core.doc_u32_to_id[n];
      offsets_.push_back(arena_.size());
      arena_.append(id);
      auto it = core.doc_id_to_u32.find(id);
      if (it == core.doc_id_to_u32.end() || it->second != n) continue;
      const size_t hash = std::hash<std::string_view>{}(id);
      size_t i = hash & (capacity - 1);
      while (slots_[i] != 0)
        i = (i + 1) & (capacity - 1);
      slots_[i] = ((static_cast<uint64_t>(hash) >> 32) << 32) | (uint64_t{n} + 1);
    }
    offsets_.push_back(arena_.size());
  }

  // The document number of `id`, or kNone.
  uint32_t find(std::string_view id) const {
    const size_t hash = std::hash<std::string_view>{}(id);
    const uint64_t tag = static_cast<uint64_t>(hash) >> 32;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if ((slot >> 32) != tag) continue;
      const auto n = static_cast<uint32_t>((slot & 0xFFFFFFFFu) - 1);
      const size_t begin = offsets_[n];
      if (std::string_view(arena_.data() + begin, offsets_[n + 1] - begin) == id) return n;
    }
    return kNone;
  }

 private:
  std::vector<uint64_t> slots_;  // as PostingNumbering's
  std::vector<size_t> offsets_;  // per number, where its id starts in arena_; then the end
  std::string arena_;
};

// One segment decoded: its entries in stored order, with the postings whose ids the document
// table does not number left for the in-order pass that numbers them (numbers past the table
// follow the order of first sight over the whole file).
struct DecodedSegment {
  struct Unnumbered {
    uint32_t entry;  // in `scored` or `ids`
    uint32_t place;  // in that entry's list
    std::string id;
  };
  std::vector<std::pair<std::string, PostingList>> scored;
  std::vector<std::pair<std::string, std::vector<uint32_t>>> ids;
  std::vector<Unnumbered> unnumbered;
  bool ok = false;
};

// Decodes the segment's entries from `bytes` (exactly its bytes).
void decode_segment(std::span<const uint8_t> bytes, const Segment& segment,
                    const DocTableLookup& lookup, DecodedSegment& out) {
  Decoder d(bytes);
  const bool scored = segment.table < 3;
  if (scored) {
    out.scored.reserve(segment.entries);
  } else {
    out.ids.reserve(segment.entries);
  }
  std::string_view last_id;  // the bytes stay put: a view is enough
  uint32_t last_number = DocTableLookup::kNone;
  bool have_last = false;
  for (uint64_t i = 0; i < segment.entries; ++i) {
    std::string key;
    uint64_t length = 0;
    if (!d.read_text(key) || !d.read_u64(length)) return;
    // Each posting takes at least one byte, so the count is bounded by the bytes at hand.
    if (length > d.remaining()) return;
    const auto entry = static_cast<uint32_t>(i);
    PostingList* postings = nullptr;
    std::vector<uint32_t>* numbers = nullptr;
    if (scored) {
      postings = &out.scored.emplace_back(std::move(key), PostingList()).second;
      postings->resize(length);
    } else {
      numbers = &out.ids.emplace_back(std::move(key), std::vector<uint32_t>()).second;
      numbers->resize(length);
    }
    for (uint64_t j = 0; j < length; ++j) {
      std::string_view id;
      if (!d.read_text_view(id)) return;
      // A document posted under one key several times in a row is looked up once.
      if (!have_last || id != last_id) {
        last_number = lookup.find(id);
        last_id = id;
        have_last = true;
      }
      if (last_number == DocTableLookup::kNone) {
        out.unnumbered.push_back({entry, static_cast<uint32_t>(j), std::string(id)});
      }
      if (scored) {
        NumberedPosting& p = (*postings)[j];
        p.doc = last_number;
        if (!d.read_f32(p.score)) return;
      } else {
        (*numbers)[j] = last_number;
      }
    }
  }
  out.ok = d.remaining() == 0;
}

// The five posting tables from their segments, decoded side by side, each from the bytes
// `read(segment, scratch)` gives (a view of them, or nothing when they cannot be read; `scratch`
// is the calling thread's buffer); the ids the document table does not number are then numbered
// in file order, as a one-pass decoder would. False when a segment fails or does not end where
// the first reading ended it (a file changed in between); the caller then decodes the tables in
// one pass instead.
template <typename Read>
bool decode_segments(const std::vector<Segment>& segments, Read&& read, PersistedMemoryCore& core) {
  const DocTableLookup lookup(core);
  std::vector<DecodedSegment> decoded(segments.size());
  tbb::enumerable_thread_specific<std::vector<uint8_t>> scratch;
  tbb::parallel_for(size_t{0}, segments.size(), [&](size_t i) {
    const std::optional<std::span<const uint8_t>> bytes = read(segments[i], scratch.local());
    if (bytes) decode_segment(*bytes, segments[i], lookup, decoded[i]);
  });
  for (const DecodedSegment& segment : decoded) {
    if (!segment.ok) return false;
  }
  TextMap<PostingList>* scored[] = {&core.entity_to_docs, &core.term_to_docs, &core.claim_to_docs};
  TextMap<std::vector<uint32_t>>* ids[] = {&core.topic_to_docs, &core.doc_type_to_docs};
  uint64_t counts[5] = {};
  for (const Segment& segment : segments)
    counts[segment.table] += segment.entries;
  for (int t = 0; t < 5; ++t) {
    if (t < 3) {
      scored[t]->clear();
      scored[t]->reserve(counts[t]);
    } else {
      ids[t - 3]->clear();
      ids[t - 3]->reserve(counts[t]);
    }
  }
  PostingNumbering numbering(core);
  for (size_t i = 0; i < segments.size(); ++i) {
    DecodedSegment& segment = decoded[i];
    const int t = segments[i].table;
    for (const auto& u : segment.unnumbered) {
      const uint32_t number = numbering.number(u.id);
      if (t < 3) {
        segment.scored[u.entry].second[u.place].doc = number;
      } else {
        segment.ids[u.entry].second[u.place] = number;
      }
    }
    // A repeated key: the later one wins.
    if (t < 3) {
      for (auto& [key, list] : segment.scored)
        scored[t]->insert_or_assign(std::move(key), std::move(list));
    } else {
      for (auto& [key, list] : segment.ids)
        ids[t - 3]->insert_or_assign(std::move(key), std::move(list));
    }
  }
  return true;
}

// ---- per-chunk and per-key lists --------------------------------------------------------------
//
// The last four tables (the chunk postings of terms and entities, the term and entity numbers of
// chunks) are lists of lists and most of the core after the posting tables. The first reading
// checks them without keeping anything and notes segments of whole lists; the segments are then
// decoded side by side and joined in order.

// The first reading of one such table: the same reads as decode_value, in the same order.
bool check_list_table(Decoder& d, bool scored, int table, std::vector<Segment>& segments) {
  uint32_t number = 0;
  float weight = 0.0f;
  return read_in_segments(d, table, segments, [&] {
    uint64_t length = 0;
    if (!d.read_u64(length)) return false;
    for (uint64_t j = 0; j < length; ++j) {
      if (!d.read_u32(number)) return false;
      if (scored && !d.read_f32(weight)) return false;
    }
    return true;
  });
}

// The lists of one segment; `ok` when they end exactly at its end.
template <typename T>
struct DecodedLists {
  std::vector<std::vector<T>> lists;
  bool ok = false;
};

template <typename T>
void decode_list_segment(std::span<const uint8_t> bytes, const Segment& segment,
                         DecodedLists<T>& out) {
  Decoder d(bytes);
  out.lists.resize(segment.entries);
  for (std::vector<T>& list : out.lists) {
    uint64_t length = 0;
    if (!d.read_u64(length)) return;
    if (length > d.remaining()) return;  // each element takes at least one byte
    list.resize(length);
    for (T& v : list) {
      if (!decode_value(d, v)) return;
    }
  }
  out.ok = d.remaining() == 0;
}

// One list table from its segments (all of that table's, in order), decoded side by side.
template <typename T, typename Read>
bool decode_list_table(const std::vector<Segment>& segments, Read& read,
                       tbb::enumerable_thread_specific<std::vector<uint8_t>>& scratch,
                       std::vector<std::vector<T>>& out) {
  std::vector<DecodedLists<T>> decoded(segments.size());
  tbb::parallel_for(size_t{0}, segments.size(), [&](size_t i) {
    const std::optional<std::span<const uint8_t>> bytes = read(segments[i], scratch.local());
    if (bytes) decode_list_segment(*bytes, segments[i], decoded[i]);
  });
  size_t count = 0;
  for (const DecodedLists<T>& segment : decoded) {
    if (!segment.ok) return false;
    count += segment.lists.size();
  }
  out.clear();
  out.reserve(count);
  for (DecodedLists<T>& segment : decoded) {
    for (std::vector<T>& list : segment.lists)
      out.push_back(std::move(list));
  }
  return true;
}

// The four list tables from the segments the first reading noted (tables 7 to 10 in stored
// order); false when a segment fails (a file changed in between).
template <typename Read>
bool decode_list_tables(const std::vector<Segment>& segments, Read& read,
                        PersistedMemoryCore& core) {
  tbb::enumerable_thread_specific<std::vector<uint8_t>> scratch;
  std::vector<Segment> of_table[4];
  for (const Segment& segment : segments)
    of_table[segment.table - 7].push_back(segment);
  bool ok[4] = {false, false, false, false};
  tbb::parallel_invoke(
      [&] { ok[0] = decode_list_table(of_table[0], read, scratch, core.term_postings_chunk); },
      [&] { ok[1] = decode_list_table(of_table[1], read, scratch, core.entity_postings_chunk); },
      [&] { ok[2] = decode_list_table(of_table[2], read, scratch, core.chunk_terms); },
      [&] { ok[3] = decode_list_table(of_table[3], read, scratch, core.chunk_entities); });
  return ok[0] && ok[1] && ok[2] && ok[3];
}

Error invalid(std::string reason) {
  return Error::format("invalid binary core: {}", reason);
}

}  // namespace

std::vector<uint8_t> PersistedMemoryCore::encode() const {
  std::vector<uint8_t> out;
  Encoder e(out);
  encode_postings(e, *this, entity_to_docs);
  encode_postings(e, *this, term_to_docs);
  encode_postings(e, *this, claim_to_docs);
  encode_ids(e, *this, topic_to_docs);
  encode_ids(e, *this, doc_type_to_docs);
  for_each_numbered_table(*this, [&](const auto& table) { encode_value(e, table); });
  return out;
}

namespace {

// The two readings: `d` over the whole core, then the posting tables and the lists of lists again,
// in segments whose bytes `read(segment, scratch)` gives (see decode_segments), or in one pass
// through `range(begin, end)` (a decoder over those bytes of the core) if that fails. The posting
// segments are decoded while the tables after the document table are.
template <typename Read, typename Range>
Result<std::pair<PersistedMemoryCore, size_t>> decode_twice(Decoder& d, Read&& read,
                                                            Range&& range) {
  std::vector<Segment> segments;
  bool ok =
      check_posting_table(d, true, 0, segments) && check_posting_table(d, true, 1, segments) &&
      check_posting_table(d, true, 2, segments) && check_posting_table(d, false, 3, segments) &&
      check_posting_table(d, false, 4, segments);
  if (!ok) return d.take_error();
  const size_t postings_end = d.position();
  PersistedMemoryCore core;
  // The document table first: it numbers the postings.
  ok = decode_value(d, core.doc_id_to_u32) && decode_value(d, core.doc_u32_to_id);
  if (!ok) return d.take_error();
  bool segmented = false;
  tbb::task_group postings_task;
  postings_task.run([&] { segmented = decode_segments(segments, read, core); });
  ok = decode_value(d, core.chunk_id_to_u32) && decode_value(d, core.chunks) &&
       decode_value(d, core.doc_to_chunks) && decode_value(d, core.term_lexicon) &&
       decode_value(d, core.entity_lexicon);
  const size_t lists_begin = d.position();
  std::vector<Segment> list_segments;
  ok = ok && check_list_table(d, true, 7, list_segments) &&
       check_list_table(d, true, 8, list_segments) &&
       check_list_table(d, false, 9, list_segments) &&
       check_list_table(d, false, 10, list_segments);
  if (!ok) {
    postings_task.wait();
    return d.take_error();
  }
  const size_t end = d.position();
  if (!decode_list_tables(list_segments, read, core)) {
    Decoder lists = range(lists_begin, end);
    ok = decode_value(lists, core.term_postings_chunk) &&
         decode_value(lists, core.entity_postings_chunk) && decode_value(lists, core.chunk_terms) &&
         decode_value(lists, core.chunk_entities);
    if (!ok) {
      postings_task.wait();
      return lists.take_error();
    }
  }
  postings_task.wait();
  if (segmented) return std::pair<PersistedMemoryCore, size_t>(std::move(core), end);

  PostingNumbering numbering(core);
  Decoder postings = range(0, postings_end);
  ok = decode_posting_table(postings, numbering, core.entity_to_docs) &&
       decode_posting_table(postings, numbering, core.term_to_docs) &&
       decode_posting_table(postings, numbering, core.claim_to_docs) &&
       decode_id_table(postings, numbering, core.topic_to_docs) &&
       decode_id_table(postings, numbering, core.doc_type_to_docs);
  // In memory the first reading checked these bytes; a file can still change in between.
  if (!ok) return postings.take_error();
  return std::pair<PersistedMemoryCore, size_t>(std::move(core), end);
}

// Reads `size` bytes of `fd` from `offset` into `buffer`; false when it cannot.
bool read_exactly(int fd, size_t offset, uint8_t* buffer, size_t size) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    offset += static_cast<size_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads bytes `begin` to `end` of `fd`.
core_file::ByteSource file_source(int fd, size_t begin, size_t end) {
  return [fd, offset = begin, end](uint8_t* buffer, size_t size) mutable -> Result<size_t> {
    const size_t want = std::min(size, end - offset);
    if (want == 0) return size_t{0};
    while (true) {
      const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::from_errno(errno);
      }
      offset += static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
  };
}

}  // namespace

Result<std::pair<PersistedMemoryCore, size_t>> PersistedMemoryCore::decode_core(
    std::span<const uint8_t> bytes) {
  // Isolated: a thread waiting for the decode's tasks takes none of its caller's.
  return tbb::this_task_arena::isolate([&] {
    Decoder d(bytes);
    return decode_twice(
        d,
        [&](const Segment& s, std::vector<uint8_t>&) -> std::optional<std::span<const uint8_t>> {
          return bytes.subspan(s.begin, s.end - s.begin);
        },
        [&](size_t begin, size_t end) { return Decoder(bytes.subspan(begin, end - begin)); });
  });
}

Result<std::pair<PersistedMemoryCore, size_t>> PersistedMemoryCore::decode_core_file(int fd) {
  return tbb::this_task_arena::isolate([&] {
    Decoder d(file_source(fd, 0, std::numeric_limits<size_t>::max()));
    return decode_twice(
        d,
        [&](const Segment& s,
            std::vector<uint8_t>& scratch) -> std::optional<std::span<const uint8_t>> {
          const size_t size = s.end - s.begin;
          if (scratch.size() < size) scratch.resize(size);
          if (!read_exactly(fd, s.begin, scratch.data(), size)) return std::nullopt;
          return std::span<const uint8_t>(scratch.data(), size);
        },
        [&](size_t begin, size_t end) { return Decoder(file_source(fd, begin, end)); });
  });
}

Status PersistedMemoryCore::validate() const {
  const size_t docs = doc_u32_to_id.size();
  const size_t chunk_count = chunks.size();

  for (const auto& [id, n] : doc_id_to_u32) {
    if (n >= docs) return invalid(fmt::format("document number {} beyond {} documents", n, docs));
  }
  if (doc_to_chunks.size() != docs) {
    return invalid(fmt::format("{} chunk lists for {} documents", doc_to_chunks.size(), docs));
  }
  for (const auto& [id, m] : chunk_id_to_u32) {
    if (m >= chunk_count) {
      return invalid(fmt::format("chunk number {} beyond {} chunks", m, chunk_count));
    }
  }
  for (size_t m = 0; m < chunk_count; ++m) {
    if (chunks[m].doc_index >= docs) {
      return invalid(fmt::format("chunk {} names document {} beyond {} documents", m,
                                 chunks[m].doc_index, docs));
    }
  }
  for (size_t n = 0; n < docs; ++n) {
    for (uint32_t m : doc_to_chunks[n]) {
      if (m >= chunk_count) {
        return invalid(
            fmt::format("document {} lists chunk {} beyond {} chunks", n, m, chunk_count));
      }
    }
  }

  auto check_lexicon =
      [&](const TextMap<uint32_t>& lexicon, const std::vector<std::vector<ChunkPosting>>& postings,
          const std::vector<std::vector<uint32_t>>& per_chunk, std::string_view what) -> Status {
    const size_t count = postings.size();
    if (lexicon.size() != count) {
      return invalid(
          fmt::format("{} {} keys for {} {} posting lists", lexicon.size(), what, count, what));
    }
    for (const auto& [key, id] : lexicon) {
      if (id >= count) return invalid(fmt::format("{} number {} beyond {}", what, id, count));
    }
    for (size_t t = 0; t < count; ++t) {
      for (const auto& [m, w] : postings[t]) {
        if (m >= chunk_count) {
          return invalid(
              fmt::format("{} {} posts chunk {} beyond {} chunks", what, t, m, chunk_count));
        }
      }
    }
    if (per_chunk.size() != chunk_count) {
      return invalid(fmt::format("{} {} lists for {} chunks", per_chunk.size(), what, chunk_count));
    }
    for (size_t m = 0; m < chunk_count; ++m) {
      for (uint32_t t : per_chunk[m]) {
        if (t >= count) {
          return invalid(fmt::format("chunk {} lists {} {} beyond {}", m, what, t, count));
        }
      }
    }
    return {};
  };
  const size_t ids = docs + unnumbered_ids.size();
  auto check_postings = [&](const TextMap<PostingList>& map, std::string_view what) -> Status {
    for (const auto& [key, list] : map) {
      for (const NumberedPosting& p : list) {
        if (p.doc >= ids) {
          return invalid(fmt::format("{} posting number {} beyond {} ids", what, p.doc, ids));
        }
      }
    }
    return {};
  };
  auto check_ids = [&](const TextMap<std::vector<uint32_t>>& map, std::string_view what) -> Status {
    for (const auto& [key, list] : map) {
      for (const uint32_t n : list) {
        if (n >= ids) return invalid(fmt::format("{} number {} beyond {} ids", what, n, ids));
      }
    }
    return {};
  };
  KELVARIN_TRY_STATUS(check_postings(entity_to_docs, "entity"));
  KELVARIN_TRY_STATUS(check_postings(term_to_docs, "term"));
  KELVARIN_TRY_STATUS(check_postings(claim_to_docs, "claim"));
  KELVARIN_TRY_STATUS(check_ids(topic_to_docs, "topic"));
  KELVARIN_TRY_STATUS(check_ids(doc_type_to_docs, "document type"));
  KELVARIN_TRY_STATUS(check_lexicon(term_lexicon, term_postings_chunk, chunk_terms, "term"));
  KELVARIN_TRY_STATUS(
      check_lexicon(entity_lexicon, entity_postings_chunk, chunk_entities, "entity"));
  return {};
}

uint32_t PersistedMemoryCore::posting_number(std::string_view id) {
  const size_t docs = doc_u32_to_id.size();
  if (auto it = doc_id_to_u32.find(id);
      it != doc_id_to_u32.end() && it->second < docs && doc_u32_to_id[it->second] == id) {
    return it->second;
  }
  for (size_t i = 0; i < unnumbered_ids.size(); ++i) {
    if (unnumbered_ids[i] == id) return static_cast<uint32_t>(docs + i);
  }
  unnumbered_ids.emplace_back(id);
  return static_cast<uint32_t>(docs + unnumbered_ids.size() - 1);
}

std::vector<TermPosting> PersistedMemoryCore::with_ids(
    std::span<const NumberedPosting> list) const {
  std::vector<TermPosting> out;
  out.reserve(list.size());
  for (const NumberedPosting& p : list)
    out.push_back(TermPosting{posting_id(p.doc), p.score});
  return out;
}

std::vector<std::string> PersistedMemoryCore::ids_of(std::span<const uint32_t> numbers) const {
  std::vector<std::string> out;
  out.reserve(numbers.size());
  for (const uint32_t n : numbers)
    out.push_back(posting_id(n));
  return out;
}

namespace {

size_t id_hash(std::string_view id) {
  return std::hash<std::string_view>{}(id);
}

// The slot's check bits: the hash bits that do not pick the slot (in a table of at most 2^32
// slots), so that most probes that meet another id skip the text compare.
uint64_t slot_tag(size_t hash) {
  return static_cast<uint64_t>(hash) >> 32;
}

}  // namespace

PostingNumbering::PostingNumbering(PersistedMemoryCore& core) : core_(core) {
  const size_t docs = core.doc_u32_to_id.size();
  size_t capacity = 16;
  while (capacity < 2 * (docs + core.unnumbered_ids.size()))
    capacity *= 2;
  slots_.assign(capacity, 0);
  for (size_t n = 0; n < docs; ++n) {
    const std::string& id = core.doc_u32_to_id[n];
    auto it = core.doc_id_to_u32.find(id);
    if (it != core.doc_id_to_u32.end() && it->second == n) {
      insert(id_hash(id), static_cast<uint32_t>(n));
    }
  }
  for (size_t i = 0; i < core.unnumbered_ids.size(); ++i)
    insert(id_hash(core.unnumbered_ids[i]), static_cast<uint32_t>(docs + i));
}

void PostingNumbering::insert(size_t hash, uint32_t number) {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != 0)
    i = (i + 1) & mask;
  slots_[i] = (slot_tag(hash) << 32) | (uint64_t{number} + 1);
  ++used_;
}

void PostingNumbering::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(old.size() * 2, 0);
  used_ = 0;
  for (const uint64_t slot : old) {
    if (slot == 0) continue;
    const auto number = static_cast<uint32_t>((slot & 0xFFFFFFFFu) - 1);
    insert(id_hash(core_.posting_id(number)), number);
  }
}

uint32_t PostingNumbering::number(std::string_view id) {
  const size_t hash = id_hash(id);
  const uint64_t tag = slot_tag(hash);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if ((slot >> 32) != tag) continue;
    const auto number = static_cast<uint32_t>((slot & 0xFFFFFFFFu) - 1);
    if (core_.posting_id(number) == id) return number;
  }
  const auto number =
      static_cast<uint32_t>(core_.doc_u32_to_id.size() + core_.unnumbered_ids.size());
  core_.unnumbered_ids.emplace_back(id);
  if (2 * (used_ + 1) > slots_.size()) grow();
  insert(hash, number);
  return number;
}

}  // namespace kelvarin::index::model
