#include "index/core_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace kelvarin::index::core_file {

namespace {

constexpr uint8_t kMarker16 = 0xFB;
constexpr uint8_t kMarker32 = 0xFC;
constexpr uint8_t kMarker64 = 0xFD;
constexpr uint8_t kMarker128 = 0xFE;
constexpr size_t kReserveLimitBytes = size_t{1} << 20;

// Whether every byte is below 0x80, eight bytes at a time.
bool is_ascii_fast(std::string_view s) {
  size_t i = 0;
  uint64_t acc = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    acc |= word;
  }
  for (; i < s.size(); ++i)
    acc |= static_cast<uint8_t>(s[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

void Encoder::unsigned_int_long(uint64_t v) {
  if (v <= 0xFFFF) {
    out_.push_back(kMarker16);
    put_le(out_, v, 2);
  } else if (v <= 0xFFFFFFFFull) {
    out_.push_back(kMarker32);
    put_le(out_, v, 4);
  } else {
    out_.push_back(kMarker64);
    put_le(out_, v, 8);
  }
}

void Encoder::f32(float v) {
  put_le(out_, std::bit_cast<uint32_t>(v), 4);
}

void Encoder::text(std::string_view s) {
  unsigned_int(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

bool Decoder::end_of_input(size_t need) {
  return fail(Error::format("Unexpected end of input (need {} more bytes)", need));
}

bool Decoder::read_unsigned_slow(uint64_t& out, bool is_u32) {
  if (remaining() < 1) return end_of_input(1);
  const char* expected = is_u32 ? "u32" : "u64";
  int width = 0;
  switch (in_[pos_]) {
    case kMarker16:
      width = 2;
      break;
    case kMarker32:
      width = 4;
      break;
    case kMarker64:
      if (is_u32) {
        return fail(Error::format("Invalid integer type: expected {}, found u64", expected));
      }
      width = 8;
      break;
    case kMarker128:
      return fail(Error::format("Invalid integer type: expected {}, found u128", expected));
    default:
      return fail(Error::format("Invalid integer type: expected {}, found reserved", expected));
  }
  if (remaining() < 1 + static_cast<size_t>(width)) return end_of_input(1 + width - remaining());
  uint64_t v = 0;
  for (int i = 0; i < width; ++i)
    v |= uint64_t{in_[pos_ + 1 + i]} << (8 * i);
  pos_ += 1 + width;
  out = v;
  return true;
}

bool Decoder::read_f32(float& out) {
  if (remaining() < 4) return end_of_input(4 - remaining());
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i)
    bits |= uint32_t{in_[pos_ + i]} << (8 * i);
  pos_ += 4;
  out = std::bit_cast<float>(bits);
  return true;
}

bool Decoder::read_text(std::string& out) {
  uint64_t length = 0;
  if (!read_u64(length)) return false;
  if (length > remaining()) return end_of_input(length - remaining());
  const auto* begin = reinterpret_cast<const char*>(in_.data() + pos_);
  const std::string_view bytes(begin, static_cast<size_t>(length));
  if (!is_ascii_fast(bytes)) {
    auto [valid, what] = utf8_valid_prefix(bytes);
    if (valid != bytes.size()) {
      return fail(Error::format("UTF-8 error at byte offset {}: {}", valid, what));
    }
  }
  out.assign(bytes);
  pos_ += length;
  return true;
}

Result<uint64_t> Decoder::u64() {
  uint64_t v = 0;
  if (!read_u64(v)) return take_error();
  return v;
}

Result<uint32_t> Decoder::u32() {
  uint32_t v = 0;
  if (!read_u32(v)) return take_error();
  return v;
}

Result<float> Decoder::f32() {
  float v = 0;
  if (!read_f32(v)) return take_error();
  return v;
}

Result<std::string> Decoder::text() {
  std::string s;
  if (!read_text(s)) return take_error();
  return s;
}

std::pair<size_t, std::string> utf8_valid_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return {i, fmt::format("invalid lead byte 0x{:02X}", b)};
    }
    // Count the bytes of the sequence that are well-formed so far.
    size_t good = 1;
    while (good < len && i + good < n) {
      const uint8_t c = p[i + good];
      const uint8_t l = good == 1 ? lo : 0x80;
      const uint8_t h = good == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++good;
    }
    if (good == len) {
      i += len;
      continue;
    }
    if (i + good == n) return {i, fmt::format("incomplete {}-byte sequence at the end", len)};
    return {i, fmt::format("invalid {}-byte sequence", good)};
  }
  return {n, std::string()};
}

size_t capped_reservation(uint64_t count, size_t element_size) {
  const size_t cap = kReserveLimitBytes / std::max<size_t>(element_size, 1);
  return static_cast<size_t>(std::min<uint64_t>(count, cap));
}

}  // namespace kelvarin::index::core_file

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
void encode_value(Encoder& e, const TermPosting& p) {
  e.text(p.doc_id);
  e.f32(p.score);
}
void encode_value(Encoder& e, const EntityPosting& p) {
  e.text(p.doc_id);
  e.f32(p.score);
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
  std::vector<const typename TextMap<V>::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map)
    entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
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
template <typename P>
requires(std::is_same_v<P, TermPosting> ||
         std::is_same_v<P, EntityPosting>) bool decode_value(Decoder& d, P& out) {
  return d.read_text(out.doc_id) && d.read_f32(out.score);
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

// The sixteen tables in their stored order.
template <typename Core, typename F>
void for_each_table(Core& c, F&& f) {
  f(c.entity_to_docs);
  f(c.term_to_docs);
  f(c.claim_to_docs);
  f(c.topic_to_docs);
  f(c.doc_type_to_docs);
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

Error invalid(std::string reason) {
  return Error::format("invalid binary core: {}", reason);
}

}  // namespace

std::vector<uint8_t> PersistedMemoryCore::encode() const {
  std::vector<uint8_t> out;
  Encoder e(out);
  for_each_table(*this, [&](const auto& table) { encode_value(e, table); });
  return out;
}

Result<std::pair<PersistedMemoryCore, size_t>> PersistedMemoryCore::decode_core(
    std::span<const uint8_t> bytes) {
  Decoder d(bytes);
  PersistedMemoryCore core;
  bool ok = true;
  for_each_table(core, [&](auto& table) { ok = ok && decode_value(d, table); });
  if (!ok) return d.take_error();
  return std::pair<PersistedMemoryCore, size_t>(std::move(core), d.position());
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
  KELVARIN_TRY_STATUS(check_lexicon(term_lexicon, term_postings_chunk, chunk_terms, "term"));
  KELVARIN_TRY_STATUS(
      check_lexicon(entity_lexicon, entity_postings_chunk, chunk_entities, "entity"));
  return {};
}

}  // namespace kelvarin::index::model
