// Metadata filters and document-id sets as Roaring bitmaps of an index's dense document numbers,
// and the participation objects of a group of candidates. All read one built MemoryIndex and
// change nothing; any number of threads may call them at once.
//
// Filters are a strict AND of their pairs: a document passes only when its filters hold every
// pair. A pair that no document of the index carries therefore lets no document pass (these
// filters carry a memory's user, session and provider scope, which must never drop out). An empty
// filter map means no filtering and gives none.
//
//   auto allowed = model::doc_bitmap_matching_filters(index, {{"user_id", "alice"}});
//   if (allowed) { /* only these documents */ }
#pragma once

#include <roaring/roaring.hh>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "index/model/memory_index.hpp"
#include "query/temporal_context.hpp"

namespace kelvarin::index::model {

// Filter key to value, ascending by key.
using FilterMap = std::map<std::string, std::string>;

// One member of a candidate group: its dense document number and its score.
using GroupMember = std::pair<uint32_t, float>;

// The bitmap of the documents carrying `key` with `value`, borrowed from the index (it lives as
// long as the index); null when no document carries the pair.
const query::DocBitmap* doc_bitmap_for_single_filter(const MemoryIndex& index, std::string_view key,
                                                     std::string_view value);

// None for an empty map; otherwise the documents carrying every pair (empty when any pair is
// carried by no document).
std::optional<query::DocBitmap> doc_bitmap_matching_filters(const MemoryIndex& index,
                                                            const FilterMap& filters);

// The same as doc ids: none for an empty map, otherwise the ids of the matching documents.
std::optional<query::DocIdSet> doc_ids_matching_filters(const MemoryIndex& index,
                                                        const FilterMap& filters);

// Adds the number of `doc_id` to the bitmap; an id the index does not hold adds nothing.
void add_doc_number(const MemoryIndex& index, query::DocBitmap& bitmap, std::string_view doc_id);

// The numbers of the ids the index holds; other ids are skipped, repeats are harmless.
query::DocBitmap doc_bitmap_for_ids(const MemoryIndex& index, const query::DocIdSet& doc_ids);

// The same for any sequence of ids (strings or string views), such as the superseded documents of
// the semantic relation store.
template <typename Ids>
query::DocBitmap doc_bitmap_for_id_iter(const MemoryIndex& index, const Ids& doc_ids) {
  query::DocBitmap bitmap;
  for (const auto& id : doc_ids)
    add_doc_number(index, bitmap, std::string_view(id));
  return bitmap;
}

// The distinct objects, trimmed and lower-cased, of the participation claims ("participated_in"
// or "tovrin:participated_in", exactly) with a confidence of at least 0.35 in the records of the
// members; blank objects, numbers outside the index and missing records add nothing. The members'
// scores are not read.
std::set<std::string> participation_objects_for_group(const MemoryIndex& index,
                                                      std::span<const GroupMember> members);

}  // namespace kelvarin::index::model
