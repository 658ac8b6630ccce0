// The store's query dispatch: which documents a query may see, which engine answers it, and the
// semantic finish of its hits.
#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <roaring/roaring.hh>

#include "facts/semantic_relations/store.hpp"
#include "facts/semantic_relations/text.hpp"
#include "index/model/filters.hpp"
#include "index/model/global_stats.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/scorer_query.hpp"
#include "index/model/search_results.hpp"
#include "index/semantic_results.hpp"
#include "pipeline/config.hpp"
#include "pipeline/persistence.hpp"
#include "query/query_plan.hpp"
#include "records/source.hpp"
#include "segments/fusion.hpp"
#include "segments/model/segment.hpp"
#include "segments/query/corpus_stats.hpp"
#include "segments/query/routed.hpp"
#include "segments/segmented.hpp"

namespace kelvarin::pipeline::persistence {

namespace {

using facts::semantic_relations::DocumentParts;
using index::model::MemoryIndex;
using index::model::QueryOutput;
using index::model::SearchResult;
using query::DocBitmap;
using query::DocIdSet;
using segments::segmented::SegmentedMemoryIndex;

std::optional<std::string_view> reference_date_of(
    const query::query_plan::PreparedQuery& prepared) {
  if (prepared.reference_date()) return *prepared.reference_date();
  return std::nullopt;
}

// Whether a document's filters hold every pair (an empty filter map holds for every document).
bool holds_every_pair(const std::map<std::string, std::string>& document_filters,
                      const std::map<std::string, std::string>& filters) {
  for (const auto& [key, value] : filters) {
    const auto found = document_filters.find(key);
    if (found == document_filters.end() || found->second != value) return false;
  }
  return true;
}

// A segment and the bitmap of its documents that carry every filter pair.
struct SegmentMatch {
  const segments::model::MemoryIndexSegment* segment = nullptr;
  DocBitmap documents;
};

// The filter matches of one snapshot for one filter map: the segments holding documents that
// carry every pair (with no pairs, every document), in segment order, and the same as
// per-segment bitmaps. The segments are borrowed from the snapshot.
struct FilterMatches {
  std::vector<SegmentMatch> matches;
  query::SegmentDocBitmaps bitmaps;
};

// What the latest cut of a filter map leaves for the next snapshot's: per matched segment its
// index, the documents that carry the pairs and, when the cut dropped superseded documents, what
// it kept; and the superseded ids it was made with (ascending, no repeats). The index is watched,
// not held: a segment a publication rebuilt frees its old index with the last view that reads it,
// and a freed index is never matched, whatever index later takes its address.
struct CarriedSegment {
  std::weak_ptr<const MemoryIndex> index;
  DocBitmap matched;
  DocBitmap kept;
};
struct CarriedCut {
  std::vector<CarriedSegment> segments;
  bool cut = false;  // `kept` and `superseded` are set
  std::vector<std::string> superseded;
};

// The segment of `carried` that reads the very index `index` (a segment a publication did not
// rebuild), or null.
const CarriedSegment* carried_segment(const CarriedCut* carried, const MemoryIndex* index) {
  if (carried == nullptr) return nullptr;
  for (const CarriedSegment& segment : carried->segments) {
    if (segment.index.lock().get() == index) return &segment;
  }
  return nullptr;
}

// The matches of `index`; a segment that reads the very index of a segment of `carried` (made
// for the same filters) has the same documents under the same numbers, so its bitmap is taken
// from there.
FilterMatches segments_matching_filters(const SegmentedMemoryIndex& index,
                                        const std::map<std::string, std::string>& filters,
                                        const CarriedCut* carried) {
  FilterMatches out;
  for (const segments::model::MemoryIndexSegment& segment : index.segments) {
    if (segment.index == nullptr) continue;
    std::optional<DocBitmap> documents;
    if (const CarriedSegment* same = carried_segment(carried, segment.index.get())) {
      documents = same->matched;
    } else {
      documents = index::model::doc_bitmap_matching_filters(*segment.index, filters);
      if (!documents) {
        documents.emplace();
        documents->addRange(0, segment.index->doc_u32_to_id().size());
      }
    }
    if (documents->isEmpty()) continue;
    out.bitmaps.insert_or_assign(segment.segment_id, *documents);
    out.matches.push_back({&segment, std::move(*documents)});
  }
  return out;
}

// What carries over of matches alone, for the next snapshot's matches.
CarriedCut carried_matches(const FilterMatches& matches) {
  CarriedCut carried;
  for (const SegmentMatch& match : matches.matches)
    carried.segments.push_back({match.segment->index, match.documents, {}});
  return carried;
}

// One match's documents that the list holds (every document without a list) and that are not
// superseded.
DocBitmap visible_match_documents(const SegmentMatch& match, const DocIdSet* allowed,
                                  const std::unordered_set<std::string_view>& superseded_ids) {
  if (allowed == nullptr && superseded_ids.empty()) return match.documents;
  DocBitmap kept;
  const std::vector<std::string>& ids = match.segment->index->doc_u32_to_id();
  for (const uint32_t n : match.documents) {
    if (n >= ids.size()) break;
    if (allowed != nullptr && !allowed->contains(ids[n])) continue;
    if (!superseded_ids.contains(ids[n])) kept.add(n);
  }
  return kept;
}

// The per-segment bitmaps of the matches cut to the documents whose ids the list holds (every
// document without a list) and that are not superseded; segments left without a document are
// left out (the router and the segment queries take a segment missing from per-segment bitmaps
// for one without allowed documents). Walks the matching documents, not the whole list.
query::SegmentDocBitmaps visible_segment_bitmaps(std::span<const SegmentMatch> matches,
                                                 const DocIdSet* allowed,
                                                 std::span<const std::string_view> superseded) {
  const std::unordered_set<std::string_view> superseded_ids(superseded.begin(), superseded.end());
  query::SegmentDocBitmaps bitmaps;
  for (const SegmentMatch& match : matches) {
    DocBitmap kept = visible_match_documents(match, allowed, superseded_ids);
    if (!kept.isEmpty()) bitmaps.insert_or_assign(match.segment->segment_id, std::move(kept));
  }
  return bitmaps;
}

// As visible_segment_bitmaps without a list, for superseded ids `superseded` (ascending, no
// repeats), and what carries over of it: a segment that reads the very index of a segment the
// cut `carried` kept documents of starts from those and changes only the documents whose ids
// became or stopped being superseded since; any other segment is walked. Answers as
// visible_segment_bitmaps does.
std::pair<query::SegmentDocBitmaps, CarriedCut> visible_segment_bitmaps_after(
    std::span<const SegmentMatch> matches, std::vector<std::string> superseded,
    const CarriedCut* carried) {
  std::vector<std::string_view> now_superseded;
  std::vector<std::string_view> no_longer;
  if (carried != nullptr && carried->cut) {
    std::set_difference(superseded.begin(), superseded.end(), carried->superseded.begin(),
                        carried->superseded.end(), std::back_inserter(now_superseded));
    std::set_difference(carried->superseded.begin(), carried->superseded.end(), superseded.begin(),
                        superseded.end(), std::back_inserter(no_longer));
  }
  std::optional<std::unordered_set<std::string_view>> superseded_ids;
  query::SegmentDocBitmaps bitmaps;
  CarriedCut next;
  next.cut = true;
  for (const SegmentMatch& match : matches) {
    const MemoryIndex& index = *match.segment->index;
    const CarriedSegment* same =
        carried != nullptr && carried->cut ? carried_segment(carried, &index) : nullptr;
    DocBitmap kept;
    // The numbering must run both ways for the changed ids to name their documents.
    if (same != nullptr && index.doc_id_to_u32().size() == index.doc_u32_to_id().size()) {
      kept = same->kept;
      const size_t count = index.doc_u32_to_id().size();
      for (const std::string_view id : now_superseded) {
        const auto number = index.doc_id_to_u32().find(id);
        if (number != index.doc_id_to_u32().end()) kept.remove(number->second);
      }
      for (const std::string_view id : no_longer) {
        const auto number = index.doc_id_to_u32().find(id);
        if (number == index.doc_id_to_u32().end() || number->second >= count) continue;
        if (match.documents.contains(number->second)) kept.add(number->second);
      }
    } else {
      if (!superseded_ids) superseded_ids.emplace(superseded.begin(), superseded.end());
      kept = visible_match_documents(match, nullptr, *superseded_ids);
    }
    next.segments.push_back({match.segment->index, match.documents, kept});
    if (!kept.isEmpty()) bitmaps.insert_or_assign(match.segment->segment_id, std::move(kept));
  }
  next.superseded = std::move(superseded);
  return {std::move(bitmaps), std::move(next)};
}

// What a set of ids holds, told from any other set but by a chance of about 2^-128: the count and
// two sums of differently mixed 64-bit hashes of the ids, so that their order does not matter.
struct IdsFingerprint {
  uint64_t count = 0;
  uint64_t sum = 0;
  uint64_t mixed_sum = 0;
  friend auto operator<=>(const IdsFingerprint&, const IdsFingerprint&) = default;
};

uint64_t mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

template <typename Ids>
IdsFingerprint fingerprint_of(const Ids& ids) {
  IdsFingerprint out;
  for (const auto& id : ids) {
    const uint64_t hash = std::hash<std::string_view>{}(std::string_view(id));
    ++out.count;
    out.sum += hash;
    out.mixed_sum += mix64(hash);
  }
  return out;
}

// The filter matches of the latest segmented snapshots, by filter map, and what an allow-list and
// the superseded documents leave of them. Working the matches out walks every segment and cutting
// them to a list probes every matched document, while between two publications a store answers
// many queries with the same filters and list (a user's). An entry serves only the very snapshot
// it was made from: a slot holds that snapshot weakly and is matched by ownership, never by
// address. A cut is found by what its list and superseded documents hold (their fingerprints, a
// walk that hashes each id once). A cut lives under its filter map, which names the user, so
// lists told apart by fingerprint are one user's over one snapshot: the same user's visible
// memories at another time, which differ in count as memories expire.
class FilterMatchCache {
 public:
  using Index = std::shared_ptr<const SegmentedMemoryIndex>;
  using Filters = std::map<std::string, std::string>;

  std::shared_ptr<const FilterMatches> matches(const Index& index, const Filters& filters) {
    std::shared_ptr<const CarriedCut> carried;
    {
      std::lock_guard lock(mutex_);
      if (Entry* entry = find(index, filters)) return entry->matches;
      carried = carried_of(filters);
    }
    auto made = std::make_shared<const FilterMatches>(
        segments_matching_filters(*index, filters, carried.get()));
    std::lock_guard lock(mutex_);
    if (!carried_of(filters)) {
      carry(filters, std::make_shared<const CarriedCut>(carried_matches(*made)));
    }
    Entry& entry = entry_of(index, filters);
    if (!entry.matches) entry.matches = std::move(made);
    return entry.matches;
  }

  // What a query may see of the matches: those the list holds (all without a list) less the
  // superseded documents.
  std::shared_ptr<const query::SegmentDocBitmaps> visible(
      const Index& index, const Filters& filters, const DocIdSet* allowed,
      const std::shared_ptr<const DocIdSet>& allowed_owner,
      std::span<const std::string_view> superseded) {
    const std::shared_ptr<const FilterMatches> base = matches(index, filters);
    const VisibleKey key{
        allowed != nullptr,
        allowed != nullptr ? list_fingerprint(*allowed, allowed_owner) : IdsFingerprint{},
        fingerprint_of(superseded)};
    std::shared_ptr<const CarriedCut> carried;
    {
      std::lock_guard lock(mutex_);
      if (Entry* entry = find(index, filters)) {
        const auto found = entry->visible.find(key);
        if (found != entry->visible.end()) return found->second;
      }
      if (allowed == nullptr) carried = carried_of(filters);
    }
    std::shared_ptr<const query::SegmentDocBitmaps> made;
    std::shared_ptr<const CarriedCut> next;
    if (allowed != nullptr) {
      made = std::make_shared<const query::SegmentDocBitmaps>(
          visible_segment_bitmaps(base->matches, allowed, superseded));
    } else {
      // A publication changes a few segments and a few superseded ids: the latest cut of these
      // filters is changed rather than every matched document walked again.
      std::vector<std::string> ids(superseded.begin(), superseded.end());
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      auto [bitmaps, carry_on] =
          visible_segment_bitmaps_after(base->matches, std::move(ids), carried.get());
      made = std::make_shared<const query::SegmentDocBitmaps>(std::move(bitmaps));
      next = std::make_shared<const CarriedCut>(std::move(carry_on));
    }
    std::lock_guard lock(mutex_);
    if (next) carry(filters, std::move(next));
    Entry& entry = entry_of(index, filters);
    if (!entry.matches) entry.matches = base;
    if (entry.visible.size() >= kVisiblePerEntry) entry.visible.clear();
    entry.visible.insert_or_assign(key, made);
    return made;
  }

 private:
  static constexpr size_t kSlots = 4;
  static constexpr size_t kEntriesPerSlot = 64;
  static constexpr size_t kVisiblePerEntry = 8;
  struct VisibleKey {
    bool listed = false;  // an empty list lets nothing through, no list everything
    IdsFingerprint allowed;
    IdsFingerprint superseded;
    friend auto operator<=>(const VisibleKey&, const VisibleKey&) = default;
  };
  struct Entry {
    std::shared_ptr<const FilterMatches> matches;  // null until made
    std::map<VisibleKey, std::shared_ptr<const query::SegmentDocBitmaps>> visible;
  };
  struct Slot {
    std::weak_ptr<const SegmentedMemoryIndex> index;
    std::map<Filters, Entry> entries;
  };

  // The list's fingerprint, remembered for a list shared with an owner: a user's list stays the
  // same object between two publications, and hashing every id per query costs more than the
  // query. The owner is held weakly and matched by ownership, never by address.
  IdsFingerprint list_fingerprint(const DocIdSet& allowed,
                                  const std::shared_ptr<const DocIdSet>& owner) {
    if (owner.use_count() == 0 || owner.get() != &allowed) return fingerprint_of(allowed);
    {
      std::lock_guard lock(mutex_);
      for (const auto& [list, fingerprint] : lists_) {
        if (!list.owner_before(owner) && !owner.owner_before(list)) return fingerprint;
      }
    }
    const IdsFingerprint made = fingerprint_of(allowed);
    std::lock_guard lock(mutex_);
    std::erase_if(lists_, [](const auto& entry) { return entry.first.expired(); });
    if (lists_.size() >= kLists) lists_.erase(lists_.begin());
    lists_.emplace_back(owner, made);
    return made;
  }

  Slot* slot_of(const Index& index) {
    for (Slot& slot : slots_) {
      if (!slot.index.owner_before(index) && !index.owner_before(slot.index)) return &slot;
    }
    return nullptr;
  }
  // An entry with its matches made, or null.
  Entry* find(const Index& index, const Filters& filters) {
    Slot* slot = slot_of(index);
    if (slot == nullptr) return nullptr;
    const auto found = slot->entries.find(filters);
    return found == slot->entries.end() || !found->second.matches ? nullptr : &found->second;
  }
  // The latest cut of the filter map, or null.
  std::shared_ptr<const CarriedCut> carried_of(const Filters& filters) const {
    const auto found = carried_.find(filters);
    return found == carried_.end() ? nullptr : found->second;
  }
  void carry(const Filters& filters, std::shared_ptr<const CarriedCut> cut) {
    if (carried_.size() >= kEntriesPerSlot && !carried_.contains(filters)) carried_.clear();
    carried_.insert_or_assign(filters, std::move(cut));
  }
  Entry& entry_of(const Index& index, const Filters& filters) {
    Slot* slot = slot_of(index);
    if (slot == nullptr) {
      std::erase_if(slots_, [](const Slot& s) { return s.index.expired(); });
      if (slots_.size() >= kSlots) slots_.erase(slots_.begin());
      slot = &slots_.emplace_back(Slot{index, {}});
    }
    if (slot->entries.size() >= kEntriesPerSlot && !slot->entries.contains(filters)) {
      slot->entries.clear();
    }
    return slot->entries[filters];
  }

  static constexpr size_t kLists = 16;
  std::mutex mutex_;         // guards slots_, lists_ and carried_
  std::vector<Slot> slots_;  // oldest first
  std::vector<std::pair<std::weak_ptr<const DocIdSet>, IdsFingerprint>> lists_;  // oldest first
  // The latest cut per filter map, whatever snapshot it was made for: it outlives the views a
  // publication retires, so the first query on the next view starts from it.
  std::map<Filters, std::shared_ptr<const CarriedCut>> carried_;
};

FilterMatchCache& filter_match_cache() {
  static FilterMatchCache cache;
  return cache;
}

// What the filter phase hands on: at most one of the bitmaps (or the per-segment bitmaps) is set;
// the id set may come with the all-filter bitmap or the per-segment bitmaps.
struct Restrictions {
  std::optional<DocIdSet> ids;
  std::optional<DocBitmap> all_filter;      // every filter pair, over the single index
  std::optional<DocBitmap> current_filter;  // the one filter pair, superseded documents removed
  std::optional<DocBitmap> segment_filter;  // the one filter pair in the only segment
  std::optional<query::SegmentDocBitmaps> segment_bitmaps;  // every pair, per segment
  // Of two or more segments: the documents carrying every pair, per segment (shared with other
  // queries of the snapshot); to be cut to the allow-list when one comes.
  std::shared_ptr<const FilterMatches> filter_matches;
  // Of two or more segments with a caller's allow-list: the per-segment bitmaps of what the query
  // may see, the list and the superseded documents applied (the semantic allow-list has nothing
  // to add).
  std::shared_ptr<const query::SegmentDocBitmaps> visible_bitmaps;
  // `ids` is the caller's allow-list cut to the store's documents.
  bool ids_are_store_documents = false;
};

// The caller's list, cut to the documents the store holds that carry every pair. An empty list
// lets nothing through.
DocIdSet allowed_store_documents(const DocumentParts& documents,
                                 const std::map<std::string, std::string>& filters,
                                 const DocIdSet& allowed_ids) {
  DocIdSet ids;
  for (const std::string& id : allowed_ids) {
    const records::source::SourceDocument* document = documents.find(id);
    if (document == nullptr) continue;
    if (holds_every_pair(document->filters, filters)) ids.insert(id);
  }
  return ids;
}

Restrictions single_index_restrictions(const MemoryIndex& index, const DocumentParts& documents,
                                       const std::map<std::string, std::string>& filters,
                                       const DocIdSet* allowed_ids, bool superseded_in_force,
                                       const std::vector<std::string_view>& superseded) {
  Restrictions out;
  if (allowed_ids) {
    out.ids = allowed_store_documents(documents, filters, *allowed_ids);
    out.ids_are_store_documents = true;
  } else if (filters.empty()) {
    // No restriction from filters.
  } else if (filters.size() == 1 && superseded_in_force) {
    // One bitmap and one subtraction instead of the full match and an id set.
    const auto& [key, value] = *filters.begin();
    if (const DocBitmap* bitmap = index::model::doc_bitmap_for_single_filter(index, key, value)) {
      out.current_filter = *bitmap - index::model::doc_bitmap_for_id_iter(index, superseded);
    } else {
      out.ids = index::model::doc_ids_matching_filters(index, filters);
    }
  } else {
    out.all_filter = index::model::doc_bitmap_matching_filters(index, filters);
    if (superseded_in_force) out.ids = index::model::doc_ids_matching_filters(index, filters);
  }
  return out;
}

Restrictions segmented_restrictions(const std::shared_ptr<const SegmentedMemoryIndex>& shared_index,
                                    const DocumentParts& documents,
                                    const std::map<std::string, std::string>& filters,
                                    const DocIdSet* allowed_ids,
                                    const std::shared_ptr<const DocIdSet>& allowed_owner,
                                    bool superseded_in_force,
                                    const std::vector<std::string_view>& superseded) {
  const SegmentedMemoryIndex& index = *shared_index;
  Restrictions out;
  const bool one_segment = index.segments.size() == 1 && index.segments.front().index != nullptr;
  if (allowed_ids && index.segments.size() > 1) {
    // The list and the superseded documents are applied to each segment's documents carrying
    // the pairs, rather than the list first cut to the store's documents (a walk of the store's
    // map per listed id) and then to the current ones. The snapshot decides which documents
    // carry the pairs, as for a query without a list, and the list which of them the query may
    // see.
    out.visible_bitmaps =
        filter_match_cache().visible(shared_index, filters, allowed_ids, allowed_owner, superseded);
  } else if (allowed_ids) {
    out.ids = allowed_store_documents(documents, filters, *allowed_ids);
    out.ids_are_store_documents = true;
  } else if (superseded_in_force && index.segments.size() > 1) {
    // The current documents carrying the pairs, kept per snapshot like a list's: neither the
    // store's ids nor the matching ones are gathered per query.
    out.visible_bitmaps =
        filter_match_cache().visible(shared_index, filters, nullptr, nullptr, superseded);
  } else if (filters.empty()) {
    // No restriction from filters.
  } else if (filters.size() == 1 && one_segment) {
    const MemoryIndex& segment = *index.segments.front().index;
    const auto& [key, value] = *filters.begin();
    const DocBitmap* bitmap = index::model::doc_bitmap_for_single_filter(segment, key, value);
    if (superseded_in_force) {
      if (bitmap != nullptr) {
        out.current_filter = *bitmap - index::model::doc_bitmap_for_id_iter(segment, superseded);
      } else {
        out.ids = index.doc_ids_matching_filters(filters);
        out.segment_bitmaps = index.doc_bitmaps_matching_filters(filters);
      }
    } else if (bitmap != nullptr) {
      out.segment_filter = *bitmap;
    } else {
      out.segment_bitmaps = index.doc_bitmaps_matching_filters(filters);
    }
  } else {
    if (index.segments.size() > 1) {
      out.filter_matches = filter_match_cache().matches(shared_index, filters);
    } else {
      out.segment_bitmaps = index.doc_bitmaps_matching_filters(filters);
    }
    if (superseded_in_force) out.ids = index.doc_ids_matching_filters(filters);
  }
  return out;
}

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
}

// What the filter phase and the semantic allow-list leave for the engines.
struct Visibility {
  Restrictions restrictions;
  std::optional<DocIdSet> allowed;
};

// The filter phase of either layout: the superseded documents in force unless the query asks for
// history, the restrictions, the filter timing line, then the semantic allow-list.
template <typename Restrict>
Visibility visible_documents(const DocumentParts& documents,
                             const facts::semantic_relations::SemanticRelationStore& semantic_store,
                             const query::query_plan::PreparedQuery& prepared,
                             const std::map<std::string, std::string>& filters,
                             size_t segment_count, bool timings_on, Restrict&& restrict) {
  const index::model::Stopwatch filter_clock;
  const bool semantics_empty =
      !semantic_store.holds_relation() && !semantic_store.holds_document_state();
  const std::string& original_query = prepared.analysis().original_query;
  std::vector<std::string_view> superseded;
  if (!semantics_empty && !facts::semantic_relations::is_historical_query(original_query)) {
    superseded = semantic_store.superseded_document_ids();
  }
  const bool superseded_in_force = !superseded.empty();

  Visibility out;
  out.restrictions = restrict(superseded_in_force, superseded);

  if (timings_on) {
    print_line(
        fmt::format("query_timing filter_ms={:.3f} filters={} segments={} semantics_empty={}\n",
                    filter_clock.elapsed_ms(), filters.size(), segment_count, semantics_empty));
  }

  // Without a current-filter bitmap the superseded documents are held back through the id list;
  // every document of the store is a candidate.
  if (out.restrictions.visible_bitmaps) return out;
  std::vector<std::string_view> candidates;
  if (!out.restrictions.current_filter && superseded_in_force) {
    if (out.restrictions.ids_are_store_documents) {
      // The allow-list was cut to the store's documents, so its own ids are every candidate that
      // can come through. (Moving the set below keeps its nodes, and these views, alive.)
      candidates.reserve(out.restrictions.ids->size());
      for (const std::string& id : *out.restrictions.ids)
        candidates.push_back(id);
    } else {
      candidates = documents.ids();
    }
  }
  out.allowed = prepared.semantic_allowed_doc_ids(std::move(out.restrictions.ids), semantic_store,
                                                  candidates);
  return out;
}

Result<QueryOutput> query_single_index(const MemoryIndex& index, const SnapshotParts& parts,
                                       const PreparedQueryRequest& request, bool timings_on) {
  const DocumentParts& documents = parts.documents;
  const facts::semantic_relations::SemanticRelationStore& semantic_store = parts.semantic_store;
  const query::query_plan::PreparedQuery& prepared = request.prepared;
  const uint64_t top_k = request.top_k;
  const std::map<std::string, std::string>& filters = request.filters;
  const DocIdSet* allowed_ids = request.allowed_ids;
  Visibility visible = visible_documents(
      documents, semantic_store, prepared, filters, 1, timings_on,
      [&](bool superseded_in_force, const std::vector<std::string_view>& superseded) {
        return single_index_restrictions(index, documents, filters, allowed_ids,
                                         superseded_in_force, superseded);
      });
  const Restrictions& restrictions = visible.restrictions;
  const std::optional<DocIdSet>& allowed = visible.allowed;

  query::TemporalQueryContext context = prepared.temporal_context();
  if (restrictions.current_filter) {
    context.allowed_doc_bitmap = &*restrictions.current_filter;
  } else if (restrictions.all_filter && !allowed) {
    context.allowed_doc_bitmap = &*restrictions.all_filter;
  } else if (allowed) {
    context.allowed_doc_ids = &*allowed;
  }

  QueryOutput out = index.query({.query = prepared.analysis().augmented_query,
                                 .top_k = top_k,
                                 .context = &context,
                                 .reference_date = reference_date_of(prepared)});
  out.results = index::semantic_results::annotate_semantic_results(prepared, std::move(out.results),
                                                                   semantic_store, top_k);
  return out;
}

Result<QueryOutput> query_segmented_index(
    const std::shared_ptr<const SegmentedMemoryIndex>& shared_index, const SnapshotParts& parts,
    const PreparedQueryRequest& request, bool timings_on,
    const index::model::Stopwatch& call_clock) {
  const config::PipelineOptions& options = parts.options;
  const DocumentParts& documents = parts.documents;
  const facts::semantic_relations::SemanticRelationStore& semantic_store = parts.semantic_store;
  const query::query_plan::PreparedQuery& prepared = request.prepared;
  const uint64_t top_k = request.top_k;
  const std::map<std::string, std::string>& filters = request.filters;
  const DocIdSet* allowed_ids = request.allowed_ids;
  const std::shared_ptr<const DocIdSet>& allowed_owner = request.shared_allowed;
  const SegmentedMemoryIndex& index = *shared_index;
  Visibility visible = visible_documents(
      documents, semantic_store, prepared, filters, index.segments.size(), timings_on,
      [&](bool superseded_in_force, const std::vector<std::string_view>& superseded) {
        return segmented_restrictions(shared_index, documents, filters, allowed_ids, allowed_owner,
                                      superseded_in_force, superseded);
      });
  Restrictions& restrictions = visible.restrictions;
  const std::optional<DocIdSet>& allowed = visible.allowed;

  const config::IndexMode& mode = options.index_mode;
  const size_t route_count = std::max<uint64_t>(mode.segment_top_n, 1);
  const size_t adaptive_max =
      std::max<uint64_t>(std::max(mode.segment_top_n, mode.adaptive_segment_max_n), 1);
  if (mode.kind != config::IndexMode::Kind::Segmented &&
      mode.kind != config::IndexMode::Kind::Adaptive) {
    return Error("segmented snapshot published under single-index options");
  }

  query::TemporalQueryContext context = prepared.temporal_context();
  // Two or more segments: an allow-list travels inside the per-segment bitmaps, cut from the
  // filters' ones, so that neither the router nor each segment query probes the whole list
  // again; the two forms of restriction answer alike.
  std::optional<query::SegmentDocBitmaps> owned_bitmaps = std::move(restrictions.segment_bitmaps);
  const query::SegmentDocBitmaps* segment_bitmaps = owned_bitmaps ? &*owned_bitmaps : nullptr;
  if (restrictions.visible_bitmaps) segment_bitmaps = restrictions.visible_bitmaps.get();
  if (restrictions.filter_matches) {
    if (allowed) {
      owned_bitmaps = visible_segment_bitmaps(restrictions.filter_matches->matches, &*allowed, {});
      segment_bitmaps = &*owned_bitmaps;
    } else {
      segment_bitmaps = &restrictions.filter_matches->bitmaps;
    }
  } else if (allowed && !restrictions.visible_bitmaps) {
    context.allowed_doc_ids = &*allowed;
  }
  context.segment_allowed_docs = segment_bitmaps;
  const index::model::Stopwatch segmented_clock;
  const std::optional<std::string_view> reference_date = reference_date_of(prepared);
  const std::string& query = prepared.analysis().augmented_query;

  QueryOutput out;
  uint64_t queried_segments = 0;
  if (index.segments.size() <= 1) {
    const DocBitmap* bitmap = nullptr;
    if (!allowed) {
      if (segment_bitmaps != nullptr && !index.segments.empty()) {
        const auto entry = segment_bitmaps->find(index.segments.front().segment_id);
        if (entry != segment_bitmaps->end()) bitmap = &entry->second;
      }
      if (bitmap == nullptr && restrictions.current_filter) bitmap = &*restrictions.current_filter;
      if (bitmap == nullptr && restrictions.segment_filter) bitmap = &*restrictions.segment_filter;
    }
    context.allowed_doc_bitmap = bitmap;
    index::model::QueryTimings segment_timings;
    if (auto single = index.query_single_segment(query, top_k, context, reference_date)) {
      out.results = std::move(single->results);
      segment_timings = single->timings;
    }
    if (timings_on) {
      print_line(
          fmt::format("query_timing index_total_ms={:.3f} lexical_ms={:.3f} snapshot_ms={:.3f} "
                      "rerank_ms={:.3f}\n",
                      segment_timings.total_ms, segment_timings.lexical_bm25_ms,
                      segment_timings.snapshot_query_ms, segment_timings.rerank_ms));
    }
  } else {
    segments::diagnostics::SegmentQueryDiagnostics routed_diagnostics;
    const segments::query::SegmentCorpus corpus{index.segments, index.catalog, index.generation};
    if (mode.kind == config::IndexMode::Kind::Segmented) {
      auto routed = segments::query::query_top_segments_with_corpus_stats_and_strategy(
          {.query = query,
           .top_k = top_k,
           .context = &context,
           .reference_date = reference_date,
           .global_statistics = &index.global_statistics},
          corpus,
          {.route_limit = route_count, .routing_strategy = mode.segment_routing, .explain = false});
      out.results = std::move(routed.results);
      routed_diagnostics = std::move(routed.diagnostics);
    } else {
      std::optional<std::string> reference_text;
      if (reference_date) reference_text = std::string(*reference_date);
      auto routed = segments::query::query_top_segments_with_enrichment_and_strategy(
          {.query = query,
           .top_k = top_k,
           .context = &context,
           .global_statistics = &index.global_statistics},
          corpus, adaptive_max, mode.segment_routing,
          segments::query::strategy::Adaptive{route_count, adaptive_max,
                                              std::move(reference_text)});
      out.results = std::move(routed.results);
      routed_diagnostics = std::move(routed.diagnostics);
    }
    out.diagnostics.shard_completeness = std::move(routed_diagnostics.shard_completeness);
    out.diagnostics.candidates = routed_diagnostics.merged_result_count;
    out.diagnostics.snapshot_generation = routed_diagnostics.snapshot_generation;
    queried_segments = routed_diagnostics.queried_segment_count;

    if (options.fuse_global) {
      const auto wide = segments::query::query_top_segments_with_corpus_stats_and_strategy(
          {.query = query,
           .top_k = top_k,
           .context = &context,
           .global_statistics = &index.global_statistics},
          corpus,
          {.route_limit = index.segments.size(),
           .all_segments = true,
           .routing_strategy = segments::routing::SegmentRoutingStrategy::Sparse,
           .explain = false});
      const std::array<std::span<const SearchResult>, 2> lists = {
          std::span<const SearchResult>(out.results), std::span<const SearchResult>(wide.results)};
      out.results = segments::fusion::reciprocal_rank_fusion(lists, top_k);
      out.diagnostics.candidates += wide.diagnostics.merged_result_count;
      queried_segments += wide.diagnostics.queried_segment_count;
    }
  }

  out.timings.total_ms = segmented_clock.elapsed_ms();
  if (timings_on) {
    print_line(fmt::format("query_timing segmented_ms={:.3f} total_ms={:.3f} segments={}\n",
                           out.timings.total_ms, call_clock.elapsed_ms(), queried_segments));
  }
  out.results = index::semantic_results::annotate_semantic_results(prepared, std::move(out.results),
                                                                   semantic_store, top_k);
  return out;
}

}  // namespace

Result<QueryOutput> execute_prepared_on_snapshot_parts(const SnapshotParts& parts,
                                                       const PreparedQueryRequest& request) {
  const bool timings_on = std::getenv("KELVARIN_QUERY_TIMINGS") != nullptr;
  const index::model::Stopwatch call_clock;
  const config::MemoryIndexSnapshot* snapshot = parts.snapshot;
  if (snapshot == nullptr) return QueryOutput{};
  // A snapshot without its index answers like no snapshot rather than dereferencing null.
  if (const auto* single = std::get_if<config::MemoryIndexSnapshot::Single>(&snapshot->layout)) {
    if (single->index == nullptr) return QueryOutput{};
    return query_single_index(*single->index, parts, request, timings_on);
  }
  const auto& segmented = std::get<config::MemoryIndexSnapshot::Segmented>(snapshot->layout);
  if (segmented.index == nullptr) return QueryOutput{};
  return query_segmented_index(segmented.index, parts, request, timings_on, call_clock);
}

}  // namespace kelvarin::pipeline::persistence
