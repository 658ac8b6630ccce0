// The incremental catalog update: the catalog of a refreshed segmented index patched from its
// predecessor, so that an edit costs work in proportion to the segments it touched.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <set>
#include <unordered_map>

#include "index/model/memory_index.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/model/segment.hpp"

namespace kelvarin::segments::catalog {

namespace {

// Compares the stored bits, not the values: 0.0f and -0.0f count as different, and a NaN matches a
// NaN with the same bits. A weight is thus left alone only when rewriting it would store exactly
// the same float.
bool same_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// Inserts `id` into an ascending list at its place; false when it is there already.
bool insert_sorted(std::vector<std::string>& ids, const std::string& id) {
  auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (at != ids.end() && *at == id) return false;
  ids.insert(at, id);
  return true;
}

// Removes `id` from an ascending list; false when it is not there.
bool erase_sorted(std::vector<std::string>& ids, const std::string& id) {
  auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (at == ids.end() || *at != id) return false;
  ids.erase(at);
  return true;
}

// Puts a posting at its place in a list in posting order.
void insert_posting(std::vector<WeightedPosting>& postings, WeightedPosting posting) {
  auto at = std::lower_bound(postings.begin(), postings.end(), posting, weighted_posting_before);
  postings.insert(at, std::move(posting));
}

// Scans by id alone, since the caller does not need to know the weight the posting was stored
// with. Returns end() when the id has no posting, which patch_terms turns into an error.
std::vector<WeightedPosting>::iterator find_posting(std::vector<WeightedPosting>& postings,
                                                    const std::string& id) {
  return std::find_if(postings.begin(), postings.end(),
                      [&](const WeightedPosting& p) { return p.first == id; });
}

// Patches the term postings of one segment from its weights before to its weights after.
Status patch_terms(SegmentCatalog& out, const std::string& id, const WeightMap& before,
                   const WeightMap& after) {
  const SegmentName name(id);
  // The union of both sides, so a term present before and after is handled once. The views point
  // into the keys of the two maps, which outlive the set.
  std::set<std::string_view> terms;
  for (const auto& [term, weight] : before)
    terms.insert(term);
  for (const auto& [term, weight] : after)
    terms.insert(term);
  for (std::string_view term_view : terms) {
    const std::string term(term_view);
    auto was = before.find(term);
    auto now = after.find(term);
    // A term on both sides keeps its place in the id list and its count; only the weighted posting
    // can differ.
    if (was != before.end() && now != after.end()) {
      // Leaving before edit() keeps the posting list exactly as it was taken over from the
      // previous catalog.
      if (same_bits(was->second, now->second)) continue;
      auto weighted = out.weighted_term_to_segments.find(term);
      if (weighted == out.weighted_term_to_segments.end()) {
        return Error("kept term must have weighted postings");
      }
      std::vector<WeightedPosting>& postings = weighted->second.edit();
      auto posting = find_posting(postings, id);
      if (posting == postings.end()) {
        return Error("kept segment must have a weighted posting for its term");
      }
      // Erased and inserted anew rather than overwritten, because a new weight can belong at
      // another place and insert_posting's binary search relies on the order.
      postings.erase(posting);
      insert_posting(postings, WeightedPosting(name, now->second));
    } else if (was != before.end()) {
      auto listed = out.term_to_segments.find(term);
      if (listed == out.term_to_segments.end() || !erase_sorted(listed->second.edit(), id)) {
        return Error("removed segment must be listed for its term");
      }
      // A term without segments keeps no empty entry. When a term is listed for one segment only,
      // removing that segment drops its id list, its weighted list and, as the count goes from 1
      // to 0, its count.
      if (listed->second.empty()) out.term_to_segments.erase(listed);
      auto weighted = out.weighted_term_to_segments.find(term);
      if (weighted == out.weighted_term_to_segments.end()) {
        return Error("removed segment must have a weighted posting for its term");
      }
      std::vector<WeightedPosting>& postings = weighted->second.edit();
      auto posting = find_posting(postings, id);
      if (posting == postings.end()) {
        return Error("removed segment must have a weighted posting for its term");
      }
      postings.erase(posting);
      if (weighted->second.empty()) out.weighted_term_to_segments.erase(weighted);
      auto count = out.term_segment_counts.find(term);
      // Checked for zero before the decrement below, so the count can never go under zero.
      if (count == out.term_segment_counts.end() || count->second == 0) {
        return Error("removed segment must have been counted for its term");
      }
      if (--count->second == 0) out.term_segment_counts.erase(count);
    } else if (now != after.end()) {
      // operator[] starts an empty list for a term that is new to the catalog. An id already
      // listed is an error, because going on would count the segment twice.
      if (!insert_sorted(out.term_to_segments[term].edit(), id)) {
        return Error("added segment must not already be listed for its term");
      }
      ++out.term_segment_counts[term];
      insert_posting(out.weighted_term_to_segments[term].edit(),
                     WeightedPosting(name, now->second));
    } else {
      return Error("term came from one of the weight maps");
    }
  }
  return {};
}

// Touches only the difference of the two key sets: with {a, b} before and {b, c} after, the id
// leaves the list of a, joins the list of c, and the list of b is not edited. A list left empty is
// dropped.
void patch_typed_evidence(SegmentCatalog& out, const std::string& id, const TermSet& before,
                          const TermSet& after) {
  for (const std::string& key : before) {
    if (after.contains(key)) continue;
    auto listed = out.typed_evidence_to_segments.find(key);
    if (listed == out.typed_evidence_to_segments.end()) continue;
    erase_sorted(listed->second.edit(), id);
    if (listed->second.empty()) out.typed_evidence_to_segments.erase(listed);
  }
  for (const std::string& key : after) {
    if (!before.contains(key)) insert_sorted(out.typed_evidence_to_segments[key].edit(), id);
  }
}

// The previous catalog's postings patched for the changed segment ids (their terms and typed
// evidence before and after), with the given summaries and profiles and the new segments'
// positions.
Result<SegmentCatalog> patched_catalog(const SegmentCatalog& previous,
                                       std::span<const model::MemoryIndexSegment> new_segments,
                                       SummaryMap summaries, ProfileMap profiles,
                                       const std::set<std::string>& changed, uint64_t generation) {
  SegmentCatalog out;
  // Everything starts as the previous catalog had it, and only ids in `changed` are patched. The
  // caller must therefore name every segment that was added, removed or given another summary or
  // profile; one left out would keep its old postings.
  out.term_segment_counts = previous.term_segment_counts;
  out.term_to_segments = previous.term_to_segments;
  out.weighted_term_to_segments = previous.weighted_term_to_segments;
  out.typed_evidence_to_segments = previous.typed_evidence_to_segments;
  for (const std::string& id : changed) {
    // An empty side stands for absence: a new segment has nothing before, so all its terms are
    // added, and a removed one has nothing after, so all are taken out.
    WeightMap before;
    WeightMap after;
    if (auto it = previous.summaries.find(id); it != previous.summaries.end() && it->second) {
      // The old weights are derived again from the old summary, so they must name the same terms
      // the previous postings were made from; otherwise patch_terms finds an entry missing and
      // fails.
      before = summary_term_weights(*it->second);
    }
    if (auto it = summaries.find(id); it != summaries.end() && it->second) {
      after = summary_term_weights(*it->second);
    }
    // On an error the half-patched `out` is discarded, and the previous catalog is untouched.
    KELVARIN_TRY_STATUS(patch_terms(out, id, before, after));
    TermSet keys_before;
    TermSet keys_after;
    if (auto it = previous.connection_profiles.find(id);
        it != previous.connection_profiles.end() && it->second) {
      keys_before = typed_evidence_keys(*it->second);
    }
    if (auto it = profiles.find(id); it != profiles.end() && it->second) {
      keys_after = typed_evidence_keys(*it->second);
    }
    patch_typed_evidence(out, id, keys_before, keys_after);
  }

  out.generation = generation;
  out.segment_count = new_segments.size();
  out.segment_ids.reserve(summaries.size());
  for (const auto& [id, summary] : summaries)
    out.segment_ids.push_back(id);
  // Positions are rebuilt in full, since one removal shifts the segments after it: dropping the
  // first of three moves the others from 1 and 2 to 0 and 1. For a repeated id the last position
  // wins.
  for (size_t i = 0; i < new_segments.size(); ++i)
    out.segment_positions.insert_or_assign(new_segments[i].segment_id, uint64_t{i});
  // Moved only now, because the loops above still read both maps.
  out.summaries = std::move(summaries);
  out.connection_profiles = std::move(profiles);
  return out;
}

}  // namespace

Result<SegmentCatalog> SegmentCatalog::patch_incremental(
    const SegmentCatalog& previous, std::span<const model::MemoryIndexSegment> previous_segments,
    std::span<const model::MemoryIndexSegment> new_segments, uint64_t generation,
    const std::set<std::string>* changed_doc_ids) {
  // Keyed by views of the ids in previous_segments, which must stay alive during the call.
  std::unordered_map<std::string_view, const model::MemoryIndexSegment*> old_by_id;
  for (const model::MemoryIndexSegment& segment : previous_segments)
    old_by_id.insert_or_assign(segment.segment_id, &segment);

  // Reused segments share their summary and profile; the others are computed (in parallel, as a
  // full build does).
  SummaryMap summaries;
  ProfileMap profiles;
  std::vector<size_t> rebuilt;
  std::set<std::string> changed;
  for (size_t i = 0; i < new_segments.size(); ++i) {
    const model::MemoryIndexSegment& segment = new_segments[i];
    auto old = old_by_id.find(segment.segment_id);
    // Reuse is decided by the identity of the index object, not its content. An equal index in a
    // new object is merely rebuilt, and a segment without an index is never reused.
    const bool reused =
        old != old_by_id.end() && segment.index != nullptr && old->second->index == segment.index;
    if (!reused) {
      rebuilt.push_back(i);
      changed.insert(segment.segment_id);
      continue;
    }
    auto summary = previous.summaries.find(segment.segment_id);
    if (summary == previous.summaries.end() || !summary->second) {
      return Error("reused segment must have a catalog summary");
    }
    auto profile = previous.connection_profiles.find(segment.segment_id);
    if (profile == previous.connection_profiles.end() || !profile->second) {
      return Error("reused segment must have a connection profile");
    }
    summaries.insert_or_assign(segment.segment_id, summary->second);
    profiles.insert_or_assign(segment.segment_id, profile->second);
  }
  // Sized up front so that each task writes only its own slots and needs no lock; the previous
  // catalog's maps are only read meanwhile.
  std::vector<SegmentCatalogParts> built(rebuilt.size());
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, rebuilt.size()), [&](const tbb::blocked_range<size_t>& range) {
        for (size_t k = range.begin(); k != range.end(); ++k) {
          const model::MemoryIndexSegment& segment = new_segments[rebuilt[k]];
          auto summary = previous.summaries.find(segment.segment_id);
          auto profile = previous.connection_profiles.find(segment.segment_id);
          built[k] = segment_catalog_parts(
              segment, summary == previous.summaries.end() ? nullptr : summary->second.get(),
              profile == previous.connection_profiles.end() ? nullptr : profile->second.get(),
              changed_doc_ids);
        }
      });
  // The shared maps are filled on one thread after the parallel part has ended.
  for (size_t k = 0; k < rebuilt.size(); ++k) {
    const std::string& id = new_segments[rebuilt[k]].segment_id;
    summaries.insert_or_assign(id, std::move(built[k].summary));
    profiles.insert_or_assign(id, std::move(built[k].profile));
  }
  // Finds the segments that are gone. With a, b, c before and a, c, d now, where only a keeps its
  // index, the first loop marks c and d and this one adds b.
  for (const auto& [id, summary] : previous.summaries) {
    if (!summaries.contains(id)) changed.insert(id);
  }
  return patched_catalog(previous, new_segments, std::move(summaries), std::move(profiles), changed,
                         generation);
}

Result<SegmentCatalog> SegmentCatalog::patch_from_parts(
    const SegmentCatalog& previous, std::span<const model::MemoryIndexSegment> new_segments,
    SummaryMap summaries, ProfileMap profiles, uint64_t generation) {
  // A part is unchanged when it is the very summary and profile the previous catalog holds.
  std::set<std::string> changed;
  for (const auto& [id, summary] : summaries) {
    const auto before = previous.summaries.find(id);
    const auto profile = profiles.find(id);
    const auto profile_before = previous.connection_profiles.find(id);
    // A profile missing on both sides counts as the same; missing on one side only, it marks the
    // segment as changed.
    const bool same_profile = profile == profiles.end()
                                  ? profile_before == previous.connection_profiles.end()
                                  : profile_before != previous.connection_profiles.end() &&
                                        profile_before->second == profile->second;
    // Compares pointers, so an equal summary in a new object is patched too, though patch_terms
    // then skips every weight with the same bits.
    if (before == previous.summaries.end() || before->second != summary || !same_profile) {
      changed.insert(id);
    }
  }
  // `changed` is gathered from summaries, so a new profile without one would be stored while its
  // typed evidence was never posted. A summary without a profile is accepted and simply has no
  // typed evidence.
  for (const auto& [id, profile] : profiles) {
    if (!summaries.contains(id)) return Error("catalog profile without a summary: " + id);
  }
  for (const auto& [id, summary] : previous.summaries) {
    if (!summaries.contains(id)) changed.insert(id);
  }
  return patched_catalog(previous, new_segments, std::move(summaries), std::move(profiles), changed,
                         generation);
}

// Gives a catalog in either case: any error from the patch is dropped and the whole catalog is
// built from new_segments under the same generation.
SegmentCatalog SegmentCatalog::refresh_incremental(
    const SegmentCatalog& previous, std::span<const model::MemoryIndexSegment> previous_segments,
    std::span<const model::MemoryIndexSegment> new_segments, uint64_t generation,
    const std::set<std::string>* changed_doc_ids) {
  auto patched =
      patch_incremental(previous, previous_segments, new_segments, generation, changed_doc_ids);
  if (patched.ok()) return std::move(patched).value();
  // A full build is always correct; the patch only saves work.
  return from_segments(new_segments, generation);
}

}  // namespace kelvarin::segments::catalog
