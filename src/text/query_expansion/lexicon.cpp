// The lexicon records and their reader, gzip, and the synonym store built from them.
#include "text/query_expansion.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <tuple>

#include "common/json.hpp"
#include "common/json_pull.hpp"
#include "text/query_expansion/image.hpp"

namespace kelvarin::text::query_expansion {

// ---- lexicon records --------------------------------------------------------------------------

namespace {

using common::json_pull::Reader;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 3> kRelationNames = {"Synonym", "SimilarTo", "RelatedTo"};

// Copies of texts in large blocks; the views it hands out live as long as it does.
class Arena {
 public:
  std::string_view copy(std::string_view text) {
    if (text.size() > kBlock) {
      oversized_.push_back(std::make_unique<char[]>(text.size()));
      std::copy(text.begin(), text.end(), oversized_.back().get());
      return {oversized_.back().get(), text.size()};
    }
    if (blocks_.empty() || kBlock - used_ < text.size()) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::copy(text.begin(), text.end(), at);
    used_ += text.size();
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> oversized_;
  std::size_t used_ = 0;
};

// A lexicon as read, without a copy of its texts: the views point into the JSON text, or into
// `escaped` for the few strings written with escapes. Entries and their related terms sit in two
// flat lists, so that reading allocates next to nothing per entry.
struct RelatedView {
  std::string_view term;
  Relation relation = Relation::Synonym;
  float confidence = 0;
};
struct EntryView {
  std::string_view term;
  std::uint32_t first = 0;  // index of its first related term
  std::uint32_t count = 0;
};
struct LexiconView {
  std::vector<EntryView> entries;
  std::vector<RelatedView> related;
  Arena escaped;
};

class LexiconReader {
 public:
  LexiconReader(std::string_view json, LexiconView& out) : json_(json), r_(json), out_(out) {}

  Status read() {
    KELVARIN_TRY_STATUS(r_.begin_array());
    while (true) {
      KELVARIN_ASSIGN_OR_RETURN(const bool more, r_.next_element());
      if (!more) break;
      KELVARIN_TRY_STATUS(read_entry(out_.entries.emplace_back()));
    }
    return r_.finish();
  }

 private:
  // A string value whose view outlives the next read.
  Result<std::string_view> text() {
    KELVARIN_ASSIGN_OR_RETURN(const std::string_view s, r_.string());
    // (std::less: a total order even for pointers into different buffers)
    const std::less<const char*> before;
    const bool in_json = !before(s.data(), json_.data()) &&
                         !before(json_.data() + json_.size(), s.data() + s.size());
    return in_json ? s : out_.escaped.copy(s);
  }

  Status read_relation(Relation& out) {
    const std::size_t at = r_.offset();
    KELVARIN_ASSIGN_OR_RETURN(const std::string_view name, r_.string());
    for (std::size_t i = 0; i < kRelationNames.size(); ++i) {
      if (name == kRelationNames[i]) {
        out = static_cast<Relation>(i);
        return {};
      }
    }
    return r_.error_at(at, fmt::format("unknown variant `{}`, expected one of `Synonym`, "
                                       "`SimilarTo`, `RelatedTo`",
                                       name));
  }

  // A record given as an array of exactly `N` values or as an object holding each of `names`
  // once (in any order, unknown keys skipped); `read_field(i)` reads field i.
  template <std::size_t N, typename F>
  Status read_record(std::string_view name, const std::array<std::string_view, N>& names,
                     F&& read_field) {
    switch (r_.peek()) {
      case common::json::Kind::kArray: {
        KELVARIN_TRY_STATUS(r_.begin_array());
        for (std::size_t i = 0; i < N; ++i) {
          const std::size_t at = r_.offset();
          KELVARIN_ASSIGN_OR_RETURN(const bool more, r_.next_element());
          if (!more) {
            return r_.error_at(
                at,
                fmt::format("invalid length {}, expected struct {} with {} elements", i, name, N));
          }
          KELVARIN_TRY_STATUS(read_field(i));
        }
        const std::size_t at = r_.offset();
        KELVARIN_ASSIGN_OR_RETURN(const bool more, r_.next_element());
        if (more) return r_.error_at(at, "trailing characters");
        return {};
      }
      case common::json::Kind::kObject: {
        KELVARIN_TRY_STATUS(r_.begin_object());
        std::array<bool, N> seen{};
        std::size_t next = 0;
        while (true) {
          const std::size_t at = r_.offset();
          KELVARIN_ASSIGN_OR_RETURN(const std::optional<std::string_view> key, r_.next_key());
          if (!key) break;
          // Keys mostly come in field order: look for the one after the last first.
          std::size_t i = N;
          for (std::size_t k = 0, at = next; k < N; ++k, at = (at + 1) % N) {
            if (names[at] == *key) {
              i = at;
              break;
            }
          }
          if (i == N) {
            KELVARIN_TRY_STATUS(r_.skip_value());
            continue;
          }
          next = (i + 1) % N;
          if (seen[i]) return r_.error_at(at, fmt::format("duplicate field `{}`", names[i]));
          seen[i] = true;
          KELVARIN_TRY_STATUS(read_field(i));
        }
        for (std::size_t i = 0; i < N; ++i) {
          if (!seen[i]) {
            return r_.error_at(r_.offset() - 1, fmt::format("missing field `{}`", names[i]));
          }
        }
        return {};
      }
      default:
        return r_.invalid_type(fmt::format("struct {}", name));
    }
  }

  Status read_related(RelatedView& out) {
    static constexpr std::array<std::string_view, 3> kFields = {"term", "relation", "confidence"};
    return read_record("Related", kFields, [&](std::size_t field) -> Status {
      switch (field) {
        case 0: {
          KELVARIN_ASSIGN_OR_RETURN(out.term, text());
          return {};
        }
        case 1:
          return read_relation(out.relation);
        default: {
          KELVARIN_ASSIGN_OR_RETURN(out.confidence, r_.f32());
          return {};
        }
      }
    });
  }

  Status read_entry(EntryView& out) {
    static constexpr std::array<std::string_view, 2> kFields = {"term", "related"};
    return read_record("Entry", kFields, [&](std::size_t field) -> Status {
      if (field == 0) {
        KELVARIN_ASSIGN_OR_RETURN(out.term, text());
        return {};
      }
      out.first = static_cast<std::uint32_t>(out_.related.size());
      KELVARIN_TRY_STATUS(r_.begin_array());
      while (true) {
        KELVARIN_ASSIGN_OR_RETURN(const bool more, r_.next_element());
        if (!more) break;
        KELVARIN_TRY_STATUS(read_related(out_.related.emplace_back()));
      }
      out.count = static_cast<std::uint32_t>(out_.related.size()) - out.first;
      return {};
    });
  }

  std::string_view json_;
  Reader r_;
  LexiconView& out_;
};

Status read_lexicon_view(std::string_view json, LexiconView& out) {
  return LexiconReader(json, out).read();
}

// Views of lexicon records that are already in memory.
LexiconView view_of(const std::vector<Entry>& entries) {
  LexiconView view;
  view.entries.reserve(entries.size());
  for (const Entry& entry : entries) {
    const auto first = static_cast<std::uint32_t>(view.related.size());
    for (const Related& related : entry.related)
      view.related.push_back({related.term, related.relation, related.confidence});
    view.entries.push_back({entry.term, first, static_cast<std::uint32_t>(entry.related.size())});
  }
  return view;
}

}  // namespace

std::string_view relation_name(Relation relation) {
  return kRelationNames[static_cast<std::size_t>(relation)];
}

Result<std::vector<Entry>> read_lexicon(std::string_view json) {
  LexiconView view;
  KELVARIN_TRY_STATUS(read_lexicon_view(json, view));
  std::vector<Entry> entries;
  entries.reserve(view.entries.size());
  for (const EntryView& e : view.entries) {
    Entry& entry = entries.emplace_back();
    entry.term = e.term;
    entry.related.reserve(e.count);
    for (std::uint32_t i = e.first; i < e.first + e.count; ++i) {
      const RelatedView& r = view.related[i];
      entry.related.push_back({std::string(r.term), r.relation, r.confidence});
    }
  }
  return entries;
}

namespace {

// The decompressed size a gzip blob announces in its last four bytes (modulo 2^32), believed
// only as far as deflate can expand, so that a damaged blob cannot ask for gigabytes up front.
std::size_t size_hint(std::span<const std::uint8_t> blob) {
  if (blob.size() < 18) return 64;
  const std::uint8_t* tail = blob.data() + blob.size() - 4;
  const std::size_t announced =
      tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<std::size_t>(tail[3]) << 24;
  return std::min(announced, blob.size() * 1032) + 1;
}

// A byte buffer that grows without clearing what it adds: every byte the decoder writes is
// written once, not twice.
class ByteBuffer {
 public:
  char* data() { return data_.get(); }
  std::size_t capacity() const { return capacity_; }
  // Room for at least `bytes`, keeping the first `keep` bytes.
  void reserve(std::size_t bytes, std::size_t keep = 0) {
    if (bytes <= capacity_) return;
    auto grown = std::unique_ptr<char[]>(new char[bytes]);
    std::copy(data_.get(), data_.get() + keep, grown.get());
    data_ = std::move(grown);
    capacity_ = bytes;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// The bytes inside a gzip blob, written to the start of `out`; their number.
Result<std::size_t> decompress_gzip_into(std::span<const std::uint8_t> blob, ByteBuffer& out) {
  z_stream stream{};
  // 16 + MAX_WBITS: a gzip wrapper, not a zlib one.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    return Error(ErrorCode::kInternal, "gzip: cannot start the decoder");
  }
  out.reserve(size_hint(blob));
  stream.next_in = const_cast<Bytef*>(blob.data());
  stream.avail_in = static_cast<uInt>(blob.size());
  std::size_t produced = 0;
  int rc = Z_OK;
  while (true) {
    if (produced == out.capacity()) out.reserve(out.capacity() * 2, produced);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out =
        static_cast<uInt>(std::min<std::size_t>(out.capacity() - produced, 1u << 30));
    const uInt before = stream.avail_out;
    rc = inflate(&stream, Z_NO_FLUSH);
    produced += before - stream.avail_out;
    if (rc == Z_STREAM_END) {
      if (stream.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&stream) != Z_OK) break;
      continue;
    }
    // Z_BUF_ERROR with room left means the input ended inside the stream.
    if (rc == Z_OK || (rc == Z_BUF_ERROR && stream.avail_out == 0)) continue;
    break;
  }
  std::string message = stream.msg != nullptr ? stream.msg : "";
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) {
    if (rc == Z_BUF_ERROR) message = "unexpected end of data";
    if (message.empty()) message = fmt::format("zlib error {}", rc);
    return Error(ErrorCode::kCorrupt, "gzip: " + message);
  }
  return produced;
}

}  // namespace

Result<std::string> decompress_gzip(std::span<const std::uint8_t> blob) {
  ByteBuffer buffer;
  KELVARIN_ASSIGN_OR_RETURN(const std::size_t size, decompress_gzip_into(blob, buffer));
  return std::string(buffer.data(), size);
}

// ---- the store --------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

std::uint64_t hash_text(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

// An open-addressing index from texts to dense ids. Each slot points at its text (which lives
// with the caller and never moves) and keeps its length, so that a probe compares only texts of
// the right length without a detour through the caller's tables: the load looks texts up some
// half a million times, and every memory access a lookup saves is a cache miss saved.
class TextIndex {
 public:
  std::uint32_t find(std::string_view text, std::uint64_t hash) const {
    if (slots_.empty()) return kNone;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.data == nullptr) return kNone;
      if (slot.size == text.size() && std::string_view(slot.data, slot.size) == text) {
        return slot.id;
      }
    }
  }

  // Adds the id of a text that is not in the index yet; the text must stay where it is.
  void insert(std::string_view text, std::uint64_t hash, std::uint32_t id) {
    if ((size_ + 1) * 2 > slots_.size()) reserve(std::max<std::size_t>(size_ * 2, 512));
    place(slot_of(text, id), hash);
    ++size_;
  }

  // Room for `count` texts without growing.
  void reserve(std::size_t count) {
    std::size_t wanted = 1024;
    while (wanted < count * 2)
      wanted *= 2;
    if (wanted <= slots_.size()) return;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(wanted, Slot{});
    mask_ = wanted - 1;
    for (const Slot& slot : old) {
      if (slot.data != nullptr) place(slot, hash_text({slot.data, slot.size}));
    }
  }

  void clear() {
    slots_ = {};
    mask_ = 0;
    size_ = 0;
  }

 private:
  struct Slot {
    const char* data = nullptr;  // null: an empty slot
    std::uint32_t size = 0;
    std::uint32_t id = kNone;
  };

  static Slot slot_of(std::string_view text, std::uint32_t id) {
    // An empty text still needs a pointer that marks its slot as taken.
    static constexpr char kEmpty = 0;
    return {text.empty() ? &kEmpty : text.data(), static_cast<std::uint32_t>(text.size()), id};
  }

  void place(const Slot& slot, std::uint64_t hash) {
    std::size_t i = hash & mask_;
    while (slots_[i].data != nullptr)
      i = (i + 1) & mask_;
    slots_[i] = slot;
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

// A link of a built store: its term lives in the store.
struct LexicalStore::StoredLink {
  const Term* term;
  float confidence;
  Relation relation;
};

struct LexicalStore::Impl {
  Arena arena;
  // Every term (stable addresses: links point at them).
  std::deque<Term> terms;
  // Key forms by id; the links of key k are links[offsets[k], offsets[k + 1]).
  std::vector<std::string_view> keys;
  TextIndex key_index;
  std::vector<std::uint32_t> offsets;
  std::unique_ptr<StoredLink[]> links;  // not cleared on allocation: the sort writes every one
  bool sorted = true;
  // Set once a load has dropped the building state below: nothing can be added any more.
  bool complete = false;

  // While building: the links in the order they were added (each also stands for the link back
  // to its key, when it has one), each term text met so far with its id (so each distinct text
  // is copied and brought to its key form once), the key of each term, and the term that stands
  // for each key in the links back to it.
  struct Pending {
    std::uint32_t key;
    std::uint32_t term;
    float confidence;
    Relation relation;
  };
  std::vector<Pending> pending;
  TextIndex term_index;
  std::vector<std::uint32_t> key_of_term;
  std::vector<std::uint32_t> term_of_key;

  std::string_view key_text(std::uint32_t id) const { return keys[id]; }
  std::string_view term_text(std::uint32_t id) const { return terms[id].text; }

  std::uint32_t find_key(std::string_view key) const { return key_index.find(key, hash_text(key)); }

  std::uint32_t intern_key(std::string_view key) {
    const std::uint64_t hash = hash_text(key);
    const std::uint32_t found = key_index.find(key, hash);
    if (found != kNone) return found;
    const auto id = static_cast<std::uint32_t>(keys.size());
    keys.push_back(arena.copy(key));
    term_of_key.push_back(kNone);
    key_index.insert(keys.back(), hash, id);
    return id;
  }

  // The id of the term written `text`, made on first sight.
  std::uint32_t intern_term(std::string_view text) {
    const std::uint64_t hash = hash_text(text);
    const std::uint32_t found = term_index.find(text, hash);
    if (found != kNone) return found;
    const auto id = static_cast<std::uint32_t>(terms.size());
    const std::string key = normalize_for_index(text);
    const std::uint32_t key_id = key.empty() ? kNone : intern_key(key);
    terms.push_back({arena.copy(text), key_id == kNone ? std::string_view() : keys[key_id]});
    key_of_term.push_back(key_id);
    term_index.insert(terms.back().text, hash, id);
    return id;
  }

  // The term that a link back to key `key` names: the key itself, already in key form. (Bringing
  // it to key form again would stem a stem: "purchas" would become "purcha", which no record
  // holds.)
  const Term* key_term(std::uint32_t key) {
    std::uint32_t& id = term_of_key[key];
    if (id == kNone) {
      // Most keys are also written that way as a term ("car"): share that term.
      const std::string_view text = keys[key];
      id = term_index.find(text, hash_text(text));
      if (id == kNone || key_of_term[id] != key) {
        id = static_cast<std::uint32_t>(terms.size());
        terms.push_back({text, text});
        key_of_term.push_back(key);
      }
    }
    return &terms[id];
  }

  // The key a link to `p` is also a link back to, or kNone: Synonym and SimilarTo links to a term
  // with a key of its own.
  std::uint32_t back_key(const Pending& p) const {
    if (p.relation == Relation::RelatedTo) return kNone;
    const std::uint32_t back = key_of_term[p.term];
    return back == p.key ? kNone : back;
  }

  // add_related with the key already interned.
  void add(std::uint32_t key, std::string_view term_text, Relation relation, float confidence) {
    sorted = false;
    pending.push_back({key, intern_term(term_text), confidence, relation});
  }

  void add_entries(const LexiconView& lexicon, bool second) {
    if (terms.empty()) {
      // Sized once from the first lexicon, where most texts are met for the first time: growing
      // step by step would rehash the texts again and again and touch twice the memory.
      const std::size_t expected = (lexicon.entries.size() + lexicon.related.size()) * 3 / 4;
      term_index.reserve(expected);
      key_index.reserve(expected);
    }
    pending.reserve(pending.size() + lexicon.related.size());
    for (const EntryView& entry : lexicon.entries) {
      const std::uint32_t key = key_of_term[intern_term(entry.term)];
      if (key == kNone) continue;
      for (std::uint32_t i = entry.first; i < entry.first + entry.count; ++i) {
        const RelatedView& related = lexicon.related[i];
        const bool taken =
            related.relation != Relation::RelatedTo || (second && related.confidence >= 0.82f);
        if (taken) add(key, related.term, related.relation, related.confidence);
      }
    }
  }

  // Lays the links out by key, each key's links in the order they were added (a counting sort
  // over the pending links, with each back link placed where its forward link was added), then
  // orders each key's links strongest first, equal strengths keeping that order.
  void sort() {
    std::vector<std::uint32_t> starts(keys.size() + 1, 0);
    for (const Pending& p : pending) {
      ++starts[p.key + 1];
      const std::uint32_t back = back_key(p);
      if (back != kNone) ++starts[back + 1];
    }
    for (std::size_t i = 1; i < starts.size(); ++i)
      starts[i] += starts[i - 1];
    offsets = starts;
    links.reset(new StoredLink[starts.back()]);
    for (const Pending& p : pending) {
      links[starts[p.key]++] = {&terms[p.term], p.confidence, p.relation};
      const std::uint32_t back = back_key(p);
      if (back != kNone) links[starts[back]++] = {key_term(p.key), p.confidence, p.relation};
    }
    const auto stronger = [](const StoredLink& a, const StoredLink& b) {
      return a.confidence > b.confidence;
    };
    for (std::size_t k = 0; k < keys.size(); ++k) {
      StoredLink* begin = links.get() + offsets[k];
      StoredLink* end = links.get() + offsets[k + 1];
      if (end - begin <= 32) {
        // Insertion sort: stable, and almost every list is this short.
        for (StoredLink* i = begin + 1; i < end; ++i) {
          const StoredLink moving = *i;
          StoredLink* j = i;
          for (; j > begin && stronger(moving, *(j - 1)); --j)
            *j = *(j - 1);
          *j = moving;
        }
      } else {
        std::stable_sort(begin, end, stronger);
      }
    }
    sorted = true;
  }

  void finish_load() {
    complete = true;
    pending = {};
    term_index.clear();
    key_of_term = {};
    term_of_key = {};
  }
};

LexicalStore::LexicalStore() : impl_(std::make_unique<Impl>()) {}
LexicalStore::LexicalStore(std::unique_ptr<const Image> image) : image_(std::move(image)) {}
LexicalStore::~LexicalStore() = default;
LexicalStore::LexicalStore(LexicalStore&&) noexcept = default;
LexicalStore& LexicalStore::operator=(LexicalStore&&) noexcept = default;

void add_related(LexicalStore& store, std::string_view key, const Related& related) {
  assert(store.impl_ != nullptr && "an image takes no links");
  LexicalStore::Impl& impl = *store.impl_;
  assert(!impl.complete && "a loaded store takes no more links");
  impl.add(impl.intern_key(key), related.term, related.relation, related.confidence);
}

void LexicalStore::sort_lists() {
  if (impl_ != nullptr) impl_->sort();
}

LexicalStore LexicalStore::from_entries(const std::vector<Entry>& first,
                                        const std::vector<Entry>& second) {
  LexicalStore store;
  store.impl_->add_entries(view_of(first), false);
  store.impl_->add_entries(view_of(second), true);
  store.impl_->sort();
  store.impl_->finish_load();
  return store;
}

Result<LexicalStore> LexicalStore::from_blobs(std::span<const std::uint8_t> first,
                                              std::span<const std::uint8_t> second,
                                              LoadTimings* timings) {
  // One lexicon after the other through the same text buffer and record lists, so that the
  // load touches as little fresh memory as it can: it runs inside the first query of a process.
  LoadTimings spent;
  ByteBuffer buffer;
  buffer.reserve(std::max(size_hint(first), size_hint(second)));
  LexiconView lexicon;
  LexicalStore store;
  const std::array<std::span<const std::uint8_t>, 2> blobs = {first, second};
  for (std::size_t i = 0; i < 2; ++i) {
    auto start = Clock::now();
    const Result<std::size_t> decompressed = decompress_gzip_into(blobs[i], buffer);
    auto now = Clock::now();
    spent.decompress += now - start;
    if (!decompressed.ok()) {
      return Error(decompressed.error()).context(fmt::format("lexicon {}", i + 1));
    }
    const std::string_view text(buffer.data(), *decompressed);
    start = now;
    lexicon.entries.clear();
    lexicon.related.clear();
    lexicon.entries.reserve(text.size() / 64);
    lexicon.related.reserve(text.size() / 32);
    const Status read = read_lexicon_view(text, lexicon);
    now = Clock::now();
    spent.read += now - start;
    if (!read.ok()) return Error(read.error()).context(fmt::format("lexicon {}", i + 1));
    start = now;
    store.impl_->add_entries(lexicon, i == 1);
    spent.build += Clock::now() - start;
  }
  lexicon = {};
  buffer = {};
  const auto start = Clock::now();
  store.impl_->sort();
  store.impl_->finish_load();
  spent.sort = Clock::now() - start;
  if (timings != nullptr) *timings = spent;
  return store;
}

LexicalStore::Links LexicalStore::related(std::string_view key) const {
  Links links;
  if (image_ != nullptr) {
    std::tie(links.records_, links.size_) = image_->find(key);
    links.image_ = image_->data();
    return links;
  }
  assert(impl_->sorted && "sort_lists() after add_related()");
  const std::uint32_t id = impl_->find_key(key);
  if (id == kNone || id + 1 >= impl_->offsets.size()) return links;
  links.stored_ = impl_->links.get() + impl_->offsets[id];
  links.size_ = impl_->offsets[id + 1] - impl_->offsets[id];
  return links;
}

LexicalStore::Link LexicalStore::Links::operator[](std::size_t i) const {
  assert(i < size_);
  if (stored_ != nullptr) {
    const StoredLink& link = stored_[i];
    return {{*link.term}, link.confidence, link.relation};
  }
  return image::link_at(image_, records_ + i * image::kLinkBytes);
}

std::size_t LexicalStore::size() const {
  if (image_ != nullptr) return image_->key_count();
  std::size_t keys = 0;
  for (std::size_t i = 0; i + 1 < impl_->offsets.size(); ++i)
    keys += impl_->offsets[i + 1] > impl_->offsets[i] ? 1 : 0;
  return keys;
}

std::vector<std::string_view> LexicalStore::keys() const {
  std::vector<std::string_view> keys;
  if (image_ != nullptr) {
    keys.reserve(image_->key_count());
    for (std::size_t i = 0; i < image_->key_count(); ++i)
      keys.push_back(image_->key(i));
    return keys;
  }
  for (std::size_t i = 0; i + 1 < impl_->offsets.size(); ++i) {
    if (impl_->offsets[i + 1] > impl_->offsets[i]) keys.push_back(impl_->keys[i]);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

const LexicalStore* LazyLexicalStore::get() const {
  std::call_once(once_, [this] {
    auto loaded = load_();
    if (loaded.ok()) {
      store_.emplace(std::move(*loaded));
    } else {
      fmt::print(stderr, "warning: query expansion lexicon unavailable: {}\n",
                 common::json::escape_for_display(loaded.error().to_string()));
    }
  });
  return store_ ? &*store_ : nullptr;
}

}  // namespace kelvarin::text::query_expansion
