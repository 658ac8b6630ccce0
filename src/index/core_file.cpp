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

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

void Encoder::unsigned_int(uint64_t v) {
  if (v <= 250) {
    out_.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xFFFF) {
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

Error Decoder::end_of_input(size_t need) const {
  return Error::format("Unexpected end of input (need {} more bytes)", need);
}

Result<uint64_t> Decoder::unsigned_int(bool is_u32) {
  if (remaining() < 1) return end_of_input(1);
  const uint8_t marker = in_[pos_];
  int width = 0;
  if (marker <= 250) {
    ++pos_;
    return uint64_t{marker};
  }
  const char* expected = is_u32 ? "u32" : "u64";
  switch (marker) {
    case kMarker16:
      width = 2;
      break;
    case kMarker32:
      width = 4;
      break;
    case kMarker64:
      if (is_u32) return Error::format("Invalid integer type: expected {}, found u64", expected);
      width = 8;
      break;
    case kMarker128:
      return Error::format("Invalid integer type: expected {}, found u128", expected);
    default:
      return Error::format("Invalid integer type: expected {}, found reserved", expected);
  }
  if (remaining() < 1 + static_cast<size_t>(width)) return end_of_input(1 + width - remaining());
  uint64_t v = 0;
  for (int i = 0; i < width; ++i)
    v |= uint64_t{in_[pos_ + 1 + i]} << (8 * i);
  pos_ += 1 + width;
  return v;
}

Result<uint64_t> Decoder::u64() {
  return unsigned_int(false);
}

Result<uint32_t> Decoder::u32() {
  KELVARIN_ASSIGN_OR_RETURN(uint64_t v, unsigned_int(true));
  return static_cast<uint32_t>(v);  // at most 4 payload bytes were read
}

Result<float> Decoder::f32() {
  if (remaining() < 4) return end_of_input(4 - remaining());
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i)
    bits |= uint32_t{in_[pos_ + i]} << (8 * i);
  pos_ += 4;
  return std::bit_cast<float>(bits);
}

Result<std::string> Decoder::text() {
  KELVARIN_ASSIGN_OR_RETURN(uint64_t length, u64());
  if (length > remaining()) return end_of_input(length - remaining());
  std::string s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<size_t>(length));
  pos_ += length;
  auto [valid, what] = utf8_valid_prefix(s);
  if (valid != s.size()) return Error::format("UTF-8 error at byte offset {}: {}", valid, what);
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

Status decode_value(Decoder& d, uint32_t& out) {
  KELVARIN_ASSIGN_OR_RETURN(out, d.u32());
  return {};
}
Status decode_value(Decoder& d, std::string& out) {
  KELVARIN_ASSIGN_OR_RETURN(out, d.text());
  return {};
}
template <typename P>
requires(std::is_same_v<P, TermPosting> || std::is_same_v<P, EntityPosting>) Status
    decode_value(Decoder& d, P& out) {
  KELVARIN_ASSIGN_OR_RETURN(out.doc_id, d.text());
  KELVARIN_ASSIGN_OR_RETURN(out.score, d.f32());
  return {};
}
Status decode_value(Decoder& d, ChunkPosting& out) {
  KELVARIN_ASSIGN_OR_RETURN(out.first, d.u32());
  KELVARIN_ASSIGN_OR_RETURN(out.second, d.f32());
  return {};
}
Status decode_value(Decoder& d, ChunkMeta& out) {
  KELVARIN_ASSIGN_OR_RETURN(out.doc_index, d.u32());
  KELVARIN_ASSIGN_OR_RETURN(out.chunk_id, d.text());
  KELVARIN_ASSIGN_OR_RETURN(out.start_line, d.u64());
  KELVARIN_ASSIGN_OR_RETURN(out.end_line, d.u64());
  return {};
}

template <typename T>
Status decode_value(Decoder& d, std::vector<T>& out) {
  KELVARIN_ASSIGN_OR_RETURN(uint64_t count, d.u64());
  out.clear();
  out.reserve(core_file::capped_reservation(count, sizeof(T)));
  for (uint64_t i = 0; i < count; ++i) {
    T v{};
    KELVARIN_TRY_STATUS(decode_value(d, v));
    out.push_back(std::move(v));
  }
  return {};
}

template <typename V>
Status decode_value(Decoder& d, TextMap<V>& out) {
  KELVARIN_ASSIGN_OR_RETURN(uint64_t count, d.u64());
  out.clear();
  out.reserve(core_file::capped_reservation(count, sizeof(typename TextMap<V>::value_type)));
  for (uint64_t i = 0; i < count; ++i) {
    KELVARIN_ASSIGN_OR_RETURN(std::string key, d.text());
    V v{};
    KELVARIN_TRY_STATUS(decode_value(d, v));
    out.insert_or_assign(std::move(key), std::move(v));  // a repeated key: the later one wins
  }
  return {};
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
  Status status;
  for_each_table(core, [&](auto& table) {
    if (status.ok()) status = decode_value(d, table);
  });
  if (!status.ok()) return std::move(status).error();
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
