#include "index/model/persisted_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "index/core_file.hpp"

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
