// Small document records and segments for the segment tests, and a corpus of 30 dated records in 6
// groups with people, topics and temporal terms.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/model/memory_index.hpp"
#include "records/document.hpp"
#include "segments/model/segment.hpp"
#include "segments/segmented.hpp"

namespace kelvarin::segments::testing {

inline records::DocRecord record(std::string id, std::string content = "a short note") {
  records::DocRecord r;
  r.doc_id = std::move(id);
  r.source = "notes/" + r.doc_id + ".md";
  r.content = std::move(content);
  r.doc_length = r.content.size();
  r.content_hash = "hash-" + r.doc_id;
  r.provenance.source = r.source;
  r.provenance.ner_provider = "heuristic";
  r.provenance.term_ranker = "yake";
  r.provenance.index_version = "v1-memory-hybrid";
  return r;
}

inline records::Tier1Entity entity(std::string text, std::string label = "ORG",
                                   std::optional<float> score = std::nullopt,
                                   std::string source = "heuristic") {
  records::Tier1Entity e;
  e.text = std::move(text);
  e.label = std::move(label);
  e.score = score;
  e.source = std::move(source);
  return e;
}

inline records::RankedTerm term(std::string text, float score) {
  return records::RankedTerm{std::move(text), score, "yake"};
}

// A segment over the records, built in memory.
inline model::MemoryIndexSegment segment(std::string id, std::vector<records::DocRecord> records) {
  return model::build_memory_index_segment_with_lexical_root(std::move(id), std::move(records),
                                                             std::nullopt);
}

// The records in a segment per group id, built in memory (no full-text folder on disk).
inline segmented::SegmentedMemoryIndex grouped_in_memory(
    std::span<const records::DocRecord> records, uint64_t generation = 1) {
  return segmented::SegmentedMemoryIndex::from_records_by_group_id_with_lexical_root(
      records, generation, std::nullopt);
}

// An index of the records without a full-text part, for summaries and profiles.
inline index::model::MemoryIndex index_of(std::vector<records::DocRecord> records) {
  return index::model::MemoryIndex::from_records_internal(
      std::move(records), {.lexical_build = index::model::LexicalBuild::kSkip});
}

// 30 records in the groups g0..g5 (5 each), in an order that is not the id order: dated in May
// 2024, with a person, a topic, important terms and temporal terms per group.
inline std::vector<records::DocRecord> corpus() {
  static constexpr std::array<const char*, 6> kPeople = {"Alice",  "Bruno", "Chiara",
                                                         "Dmitri", "Elena", "Farid"};
  static constexpr std::array<const char*, 6> kTopics = {"jazz concerts",   "garden planting",
                                                         "budget planning", "mountain hiking",
                                                         "kitchen remodel", "chess tournament"};
  static constexpr std::array<const char*, 6> kTerms = {"saxophone", "tomatoes",   "spreadsheet",
                                                        "glacier",   "countertop", "openings"};
  std::vector<records::DocRecord> records;
  for (int i = 29; i >= 0; --i) {
    const int g = i % 6;
    auto r = record(fmt::format("doc-{:02}", i),
                    fmt::format("{} visited the {} and talked about {} with friends yesterday. "
                                "The {} notes mention {} again.",
                                kPeople[g], kTopics[g], kTerms[g], kTopics[g], kTerms[g]));
    r.group_id = fmt::format("g{}", g);
    r.timestamp = fmt::format("2024-05-{:02}T10:00:00Z", 1 + i % 20);
    r.probable_topic = kTopics[g];
    r.key_entities = {entity(kPeople[g], "PERSON", 0.9f)};
    r.important_terms = {term(kTerms[g], 0.7f), term(kTopics[g], 0.5f)};
    r.temporal_terms = {"last week", "yesterday"};
    r.semantic_tags = {fmt::format("tag-{}", g)};
    records.push_back(std::move(r));
  }
  return records;
}

// A segment over the records without a full-text part, for routing and enrichment.
inline model::MemoryIndexSegment light_segment(std::string id,
                                               std::vector<records::DocRecord> records) {
  model::MemoryIndexSegment s;
  s.segment_id = std::move(id);
  std::vector<std::string>& doc_ids = s.doc_ids.edit();
  for (const auto& r : records)
    doc_ids.push_back(r.doc_id);
  std::sort(doc_ids.begin(), doc_ids.end());
  s.index = std::make_shared<const index::model::MemoryIndex>(index_of(std::move(records)));
  return s;
}

// The corpus as its 6 segments g0..g5, in id order, without full-text parts.
inline std::vector<model::MemoryIndexSegment> corpus_segments() {
  std::vector<model::MemoryIndexSegment> segments;
  const std::vector<records::DocRecord> records = corpus();
  for (int g = 0; g < 6; ++g) {
    std::vector<records::DocRecord> members;
    for (const auto& r : records) {
      if (r.group_id == fmt::format("g{}", g)) members.push_back(r);
    }
    segments.push_back(light_segment(fmt::format("g{}", g), std::move(members)));
  }
  return segments;
}

// The records of a map by doc id, in its order.
inline std::vector<records::DocRecord> values(const records::RecordMap& records) {
  std::vector<records::DocRecord> out;
  out.reserve(records.size());
  for (const auto& [id, record] : records)
    out.push_back(record);
  return out;
}

}  // namespace kelvarin::segments::testing
