/*
 * Resolves metadata filters and doc ids to bitmaps of document numbers, and collects what a
 * candidate group took part in. Filter queries look up one ready-made bitmap per pair, intersect
 * them, and translate numbers to ids only when the caller wants ids. Nothing is cached here;
 * results are new values, except the single-filter lookup, which lends the index's own bitmap.
 */
#include "index/model/filters.hpp"

#include <vector>

#include "common/unicode.hpp"
#include "index/memory_build.hpp"

namespace kelvarin::index::model {

namespace {

constexpr float kMinParticipationConfidence = 0.35f;

}  // namespace

const query::DocBitmap* doc_bitmap_for_single_filter(const MemoryIndex& index, std::string_view key,
                                                     std::string_view value) {
  auto values = index.filter_bitmaps().find(key);
  if (values == index.filter_bitmaps().end()) return nullptr;
  auto bitmap = values->second.find(value);
  if (bitmap == values->second.end()) return nullptr;
  return &bitmap->second;
}

// None and an empty bitmap mean opposite things: none leaves every document allowed, empty allows
// no document. With pairs carried by {1, 4, 7} and {4, 9}, the result is {4}.
std::optional<query::DocBitmap> doc_bitmap_matching_filters(const MemoryIndex& index,
                                                            const FilterMap& filters) {
  if (filters.empty()) return std::nullopt;
  // Look every pair up before copying anything: one unknown pair decides the answer.
  std::vector<const query::DocBitmap*> bitmaps;
  bitmaps.reserve(filters.size());
  for (const auto& [key, value] : filters) {
    const query::DocBitmap* bitmap = doc_bitmap_for_single_filter(index, key, value);
    if (bitmap == nullptr) return query::DocBitmap();
    bitmaps.push_back(bitmap);
  }
  // Copied because the intersection changes it in place and the original belongs to the index. The
  // early return for an empty map guarantees a first element.
  query::DocBitmap out = *bitmaps.front();
  // Stops once nothing is left, since intersecting can only remove documents.
  for (size_t i = 1; i < bitmaps.size() && !out.isEmpty(); ++i)
    out &= *bitmaps[i];
  return out;
}

std::optional<query::DocIdSet> doc_ids_matching_filters(const MemoryIndex& index,
                                                        const FilterMap& filters) {
  std::optional<query::DocBitmap> bitmap = doc_bitmap_matching_filters(index, filters);
  if (!bitmap) return std::nullopt;
  query::DocIdSet ids;
  ids.reserve(bitmap->cardinality());
  for (const uint32_t n : *bitmap) {
    // A number past the id table has no id and is skipped, so the set can be smaller than the
    // bitmap.
    if (n < index.doc_u32_to_id().size()) ids.insert(index.doc_u32_to_id()[n]);
  }
  return ids;
}

void add_doc_number(const MemoryIndex& index, query::DocBitmap& bitmap, std::string_view doc_id) {
  auto number = index.doc_id_to_u32().find(doc_id);
  if (number != index.doc_id_to_u32().end()) bitmap.add(number->second);
}

query::DocBitmap doc_bitmap_for_ids(const MemoryIndex& index, const query::DocIdSet& doc_ids) {
  return doc_bitmap_for_id_iter(index, doc_ids);
}

std::set<std::string> participation_objects_for_group(const MemoryIndex& index,
                                                      std::span<const GroupMember> members) {
  std::set<std::string> objects;
  for (const auto& [number, score] : members) {
    // Checked before the record is fetched; a bad number costs only that member, not the whole
    // group.
    if (number >= index.doc_u32_to_id().size()) continue;
    const records::DocRecord* record = index.record(number);
    if (record == nullptr) continue;
    for (const records::Claim& claim : record->top_claims) {
      if (!memory_build::is_participation_predicate(claim.predicate)) continue;
      // NaN fails the comparison and counts as below the threshold.
      if (!(claim.confidence >= kMinParticipationConfidence)) continue;
      std::string object =
          common::unicode::to_lower(common::unicode::trim_white_space(claim.object));
      // Tested after trimming, so an object of blanks alone is dropped. The set merges repeats
      // across members: " Book Club " and "book club" leave one entry, "book club".
      if (!object.empty()) objects.insert(std::move(object));
    }
  }
  return objects;
}

}  // namespace kelvarin::index::model
