// Small value types shared by the memory index, its binary core, its aggregate and the scorer:
// posting entries (by doc id in the aggregate, by number in the index), chunk rows, the (number,
// weight) pairs of chunk and document postings, the field values of a record's full-text
// document and the hits of the full-text channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvarin::index::model {

// Hash maps keyed by text that can be probed with a string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// One document of a term's posting list. Lists hold them highest score first.
struct TermPosting {
  std::string doc_id;
  float score = 0.0f;

  bool operator==(const TermPosting&) const = default;
};

// One document of an entity key's posting list; the same shape as TermPosting.
struct EntityPosting {
  std::string doc_id;
  float score = 0.0f;

  bool operator==(const EntityPosting&) const = default;
};

// One posting of an index's posting maps, its document named by number: below the document
// count the document of that number, above it an id the document table does not hold (see
// PersistedMemoryCore::posting_id). Lists hold them highest score first.
struct NumberedPosting {
  uint32_t doc = 0;
  float score = 0.0f;

  bool operator==(const NumberedPosting&) const = default;
};
using PostingList = std::vector<NumberedPosting>;

// One chunk row of an index; its position in the index's chunk table is its chunk number.
struct ChunkMeta {
  uint32_t doc_index = 0;  // the owning document's number
  std::string chunk_id;
  uint64_t start_line = 0;
  uint64_t end_line = 0;

  bool operator==(const ChunkMeta&) const = default;
};

// (chunk number, weight): one posting of a term or entity in one chunk.
using ChunkPosting = std::pair<uint32_t, float>;
// A chunk posting folded to its document. Plain fields, so that tables of them read in place
// (index/model/flat_tables.hpp).
struct DocPosting {
  uint32_t doc = 0;
  float weight = 0.0f;

  bool operator==(const DocPosting&) const = default;
};

// Document id to BM25 score, without order: the hits of the full-text channel
// (index/model/lexical.hpp).
using LexicalScores = std::unordered_map<std::string, float>;

// What a build may do with a full-text index kept in a directory. kWrite: open it under its
// writer lock, and build it anew when it is missing, stale or damaged. kReadOnly, for a command
// that only reports on a store: open it when it is intact and of these documents, else build the
// index in memory; nothing in or beside the directory is created, changed or removed.
enum class LexicalDirectoryAccess : uint8_t { kWrite, kReadOnly };

// The eight field values of one record's full-text document (`is_synthetic` and `tag_links` stay
// empty).
struct LexicalDocument {
  std::string doc_id;
  std::string content;
  std::string headings;
  std::string important_terms;
  std::string entities;
  std::string temporal_terms;
  std::string semantic_tags;
  std::string subword_content;
};

}  // namespace kelvarin::index::model
