/*
 * Turns the per-segment summaries and profiles into posting lists, and answers candidate lookups
 * and query scores from them. from_segments makes the parts of the segments in parallel, gathers
 * them by id and hands them to from_parts, which fills the lists and then sorts them. The
 * candidate lookups read only the head of a list, so those sorts decide which segments a query can
 * reach. The summary scores at the end come from one summary's own weights, and most of them also
 * ask the catalog for idf, which ties them to the segment count and term counts from_parts stored.
 */
#include "segments/catalog/catalog.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include "index/model/memory_index.hpp"
#include "query/temporal_context.hpp"
#include "segments/model/segment.hpp"

namespace kelvarin::segments::catalog {

namespace {

// A segment past the 16th place for a term gets nothing from that term in
// bounded_candidate_segment_ids, even if it scores well on other terms.
constexpr size_t kPostingsPerTerm = 16;
constexpr size_t kBoundedCandidates = 64;
constexpr size_t kTypedPostingsPerKey = 16;
// Stands in for the probability of a query term the summary lacks, since the logarithm in the
// divergence score would be infinite at zero.
constexpr float kDivergenceFloor = 0.000001f;

template <typename Map>
bool same_pointees(const Map& a, const Map& b) {
  // The four-iterator form of std::equal also compares lengths, so a map that is a prefix of the
  // other is unequal. With a null on either side the pointers themselves are compared, which is
  // true only when both are null.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return false;
    if (!x.second || !y.second) return x.second == y.second;
    return *x.second == *y.second;
  });
}

// The kinds of typed evidence, in profile order.
struct Kind {
  std::string_view word;
  TermSet SegmentConnectionProfile::*values;
};
// typed_evidence_keys and typed_candidate_segment_ids both walk this table, so the keys written to
// the postings and the keys looked up are spelled alike. A changed word here changes both sides,
// but not postings that were stored earlier.
constexpr Kind kKinds[] = {
    {"person", &SegmentConnectionProfile::people},
    {"subject", &SegmentConnectionProfile::subjects},
    {"time", &SegmentConnectionProfile::times},
    {"action", &SegmentConnectionProfile::actions},
    {"object", &SegmentConnectionProfile::objects},
};

std::string typed_key(std::string_view kind, std::string_view value) {
  std::string key;
  key.reserve(kind.size() + 1 + value.size());
  key.append(kind).push_back(':');
  key.append(value);
  return key;
}

}  // namespace

int total_order_compare(float a, float b) {
  // Flipping the magnitude bits of negative values makes the signed integers order as IEEE's
  // totalOrder does.
  auto key = [](float f) {
    const auto bits = std::bit_cast<int32_t>(f);
    // The shift yields all ones for a negative value and zero otherwise, so the mask is 0x7FFFFFFF
    // or 0. For -0 the bits 0x80000000 become 0xFFFFFFFF, which is -1 and sorts just below +0,
    // whose key is 0.
    return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
  };
  const int32_t ka = key(a);
  const int32_t kb = key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

const std::string& SegmentName::str() const {
  // Static, so that the reference returned for a null id stays valid after the call.
  static const std::string empty;
  return id_ ? *id_ : empty;
}

bool weighted_posting_before(const WeightedPosting& a, const WeightedPosting& b) {
  const int order = total_order_compare(a.second, b.second);
  // Plain float comparison is no strict weak ordering once a NaN is present, and the sort requires
  // one. Here a positive NaN has a fixed place, ahead of +inf.
  if (order != 0) return order > 0;
  return a.first < b.first;
}

void sort_weighted_postings(std::vector<WeightedPosting>& postings) {
  std::stable_sort(postings.begin(), postings.end(), weighted_posting_before);
}

WeightMap summary_term_weights(const SegmentRoutingSummary& summary) {
  WeightMap weights;
  for (const WeightMap* map :
       {&summary.terms, &summary.entities, &summary.topics, &summary.local_memory}) {
    // The weight stored in the visited map is ignored: local_term_weight supplies the value, so a
    // term found in several maps gets the same weight whichever is visited first.
    for (const auto& [term, weight] : *map)
      weights.try_emplace(term, summary.local_term_weight(term));
  }
  return weights;
}

TermSet typed_evidence_keys(const SegmentConnectionProfile& profile) {
  TermSet keys;
  for (const Kind& kind : kKinds) {
    for (const std::string& value : profile.*kind.values)
      keys.insert(typed_key(kind.word, value));
  }
  return keys;
}

// ---- the catalog --------------------------------------------------------------------------------

bool operator==(const SegmentCatalog& a, const SegmentCatalog& b) {
  // A field added to the catalog has to be added here too, or two catalogs that differ only in it
  // compare equal. The scalars come first, so a mismatch there ends the comparison before the maps
  // are walked.
  return a.generation == b.generation && a.segment_count == b.segment_count &&
         a.segment_ids == b.segment_ids && a.segment_positions == b.segment_positions &&
         same_pointees(a.summaries, b.summaries) &&
         a.term_segment_counts == b.term_segment_counts &&
         a.term_to_segments == b.term_to_segments &&
         a.weighted_term_to_segments == b.weighted_term_to_segments &&
         a.typed_evidence_to_segments == b.typed_evidence_to_segments &&
         same_pointees(a.connection_profiles, b.connection_profiles);
}

SegmentCatalog SegmentCatalog::from_parts(std::span<const model::MemoryIndexSegment> segments,
                                          SummaryMap summaries, ProfileMap profiles,
                                          uint64_t generation) {
  SegmentCatalog catalog;
  for (const auto& [segment_id, summary] : summaries) {
    if (!summary) continue;
    // Made once per segment, outside the term loop, so that the postings below share one text
    // instead of each allocating its own.
    const SegmentName name(segment_id);
    // summary_term_weights yields each term once, so the count rises by one per segment and equals
    // the length of the term's posting lists.
    for (const auto& [term, weight] : summary_term_weights(*summary)) {
      ++catalog.term_segment_counts[term];
      catalog.term_to_segments[term].edit().push_back(segment_id);
      // One posting per segment and term, whichever maps hold the term.
      catalog.weighted_term_to_segments[term].edit().emplace_back(name, weight);
    }
  }
  for (auto& [term, shared_ids] : catalog.term_to_segments) {
    std::vector<std::string>& ids = shared_ids.edit();
    std::sort(ids.begin(), ids.end());
  }
  // bounded_candidate_segment_ids takes the first 16 postings as the heaviest, which holds only
  // after this sort.
  for (auto& [term, postings] : catalog.weighted_term_to_segments)
    sort_weighted_postings(postings.edit());

  for (const auto& [segment_id, profile] : profiles) {
    if (!profile) continue;
    for (const std::string& key : typed_evidence_keys(*profile))
      catalog.typed_evidence_to_segments[key].edit().push_back(segment_id);
  }
  for (auto& [key, shared_ids] : catalog.typed_evidence_to_segments) {
    std::vector<std::string>& ids = shared_ids.edit();
    std::sort(ids.begin(), ids.end());
    // std::unique drops only adjacent repeats, so it has to follow the sort. A repeated id would
    // also use up one of the 16 places a typed lookup reads.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }

  catalog.segment_ids.reserve(summaries.size());
  // Map keys come out ascending, so this list needs no sort. It has to be filled before summaries
  // is moved into the catalog below.
  for (const auto& [segment_id, summary] : summaries)
    catalog.segment_ids.push_back(segment_id);
  for (size_t i = 0; i < segments.size(); ++i)
    catalog.segment_positions.insert_or_assign(segments[i].segment_id, uint64_t{i});
  // Counts list entries, not distinct ids: three segments of which two share an id give 3 here,
  // but only two positions.
  catalog.segment_count = segments.size();
  catalog.generation = generation;
  catalog.summaries = std::move(summaries);
  catalog.connection_profiles = std::move(profiles);
  return catalog;
}

SegmentCatalog SegmentCatalog::from_segments(std::span<const model::MemoryIndexSegment> segments,
                                             uint64_t generation) {
  // Sized up front so that each task writes only its own elements and the loop needs no lock.
  std::vector<SegmentCatalogParts> built(segments.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, segments.size()),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i != range.end(); ++i)
                        built[i] = segment_catalog_parts(segments[i]);
                    });
  SummaryMap summaries;
  ProfileMap profiles;
  // Runs serially in list order after the parallel part, so which of two segments with the same id
  // wins does not depend on thread timing.
  for (size_t i = 0; i < segments.size(); ++i) {
    summaries.insert_or_assign(segments[i].segment_id, std::move(built[i].summary));
    profiles.insert_or_assign(segments[i].segment_id, std::move(built[i].profile));
  }
  return from_parts(segments, std::move(summaries), std::move(profiles), generation);
}

SegmentCatalogParts segment_catalog_parts(const model::MemoryIndexSegment& segment,
                                          const SegmentRoutingSummary* previous,
                                          const SegmentConnectionProfile* previous_profile,
                                          const std::set<std::string>* changed) {
  SegmentCatalogParts parts;
  // The catalog's profiles never carry a query's date marker.
  const kelvarin::query::TemporalQueryContext empty_context;
  // The two tasks only read the shared inputs and write different members of parts, so they can
  // overlap. parallel_invoke returns when both are done.
  tbb::parallel_invoke(
      [&] {
        // A segment without an index gets an empty summary rather than a null one, so from_parts
        // still lists its id, though no routing term points to it.
        parts.summary = std::make_shared<const SegmentRoutingSummary>(
            segment.index ? SegmentRoutingSummary::from_index(*segment.index, previous, changed)
                          : SegmentRoutingSummary{});
      },
      [&] {
        parts.profile = std::make_shared<const SegmentConnectionProfile>(
            segment_connection_profile(segment, empty_context, previous_profile, changed));
      });
  return parts;
}

std::vector<std::string> SegmentCatalog::bounded_candidate_segment_ids(
    const TermSet& query_terms) const {
  if (weighted_term_to_segments.empty()) return {};
  TextKeyMap<float> scores;
  for (const std::string& term : query_terms) {
    auto it = weighted_term_to_segments.find(term);
    if (it == weighted_term_to_segments.end()) continue;
    const float term_idf = idf(term);
    const std::vector<WeightedPosting>& postings = it->second.items();
    const size_t n = std::min(postings.size(), kPostingsPerTerm);
    for (size_t i = 0; i < n; ++i) {
      const auto& [segment_id, weight] = postings[i];
      // Contributions add up over the query terms. With 3 segments, a term held by one of them has
      // idf ln(4/2) + 1 = 1.693, so a weight of 0.5 adds about 0.847.
      scores[segment_id.str()] += segment_count == 0 ? weight : weight * term_idf;
    }
  }
  // The views point at the keys of scores, which must stay alive and unchanged until the ids are
  // copied out below.
  std::vector<std::pair<std::string_view, float>> ranked(scores.begin(), scores.end());
  const size_t keep = std::min(ranked.size(), kBoundedCandidates);
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep),
                    ranked.end(), [](const auto& a, const auto& b) {
                      const int order = total_order_compare(a.second, b.second);
                      if (order != 0) return order > 0;
                      // The id decides ties because partial_sort is not stable; without it, equal
                      // scores at the cut could keep either segment.
                      return a.first < b.first;
                    });
  std::vector<std::string> ids;
  ids.reserve(keep);
  for (size_t i = 0; i < keep; ++i)
    ids.emplace_back(ranked[i].first);
  return ids;
}

TermSet SegmentCatalog::typed_candidate_segment_ids(
    const SegmentConnectionProfile& query_profile) const {
  TermSet ids;
  if (typed_evidence_to_segments.empty()) return ids;
  for (const Kind& kind : kKinds) {
    for (const std::string& value : query_profile.*kind.values) {
      auto it = typed_evidence_to_segments.find(typed_key(kind.word, value));
      if (it == typed_evidence_to_segments.end()) continue;
      // The list is ordered by id, not by strength, so a key held by more than 16 segments yields
      // the lowest ids. The limit is per key, and the union over all keys has no limit of its own.
      const size_t n = std::min(it->second.size(), kTypedPostingsPerKey);
      ids.insert(it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  return ids;
}

float SegmentCatalog::idf(std::string_view term) const {
  if (segment_count == 0) return 1.0f;
  auto it = term_segment_counts.find(term);
  const uint64_t df = it == term_segment_counts.end() ? 0 : it->second;
  // The added ones keep the divisor above zero for an unknown term. With 3 segments, a term in
  // none gives ln(4) + 1 = 2.386, and a term in all three gives ln(1) + 1 = 1.
  const float ratio = static_cast<float>(segment_count + 1) / static_cast<float>(df + 1);
  return std::log(ratio) + 1.0f;
}

const SegmentRoutingSummary* SegmentCatalog::summary(std::string_view segment_id) const {
  auto it = summaries.find(segment_id);
  return it == summaries.end() ? nullptr : it->second.get();
}

const SegmentRoutingSummary& SegmentCatalog::summary_or_empty(std::string_view segment_id) const {
  if (const SegmentRoutingSummary* found = summary(segment_id)) return *found;
  static const SegmentRoutingSummary kEmpty;
  static std::atomic<bool> warned{false};
  // exchange returns the old value, so among threads arriving together just one sees false and
  // prints. Later misses stay silent, whatever id they ask for.
  if (!warned.exchange(true)) {
    std::fprintf(stderr, "warning: segment catalog missing summary for %.*s\n",
                 static_cast<int>(segment_id.size()), segment_id.data());
  }
  return kEmpty;
}

// ---- summary scores that read the catalog's idf
// ---------------------------------------------------

namespace {

struct Coverage {
  float covered_count = 0.0f;  // c
  float covered_idf = 0.0f;    // I
  float value = 0.0f;          // V
  float query_idf = 0.0f;      // E
};

// The query terms' coverage by the summary, skipping the terms in `covered` (when given).
Coverage coverage_of(const SegmentRoutingSummary& summary, const TermSet& query_terms,
                     const SegmentCatalog& catalog, const TermSet* covered) {
  Coverage c;
  float query_idf = 0.0f;
  // Sums over the whole query, terms in `covered` included, so a gain is measured against the full
  // query and not against what is left of it. The floor below keeps the later division away from
  // zero.
  for (const std::string& term : query_terms)
    query_idf += catalog.idf(term);
  c.query_idf = std::max(query_idf, kMachineEpsilon);
  for (const std::string& term : query_terms) {
    if (covered != nullptr && covered->contains(term)) continue;
    const float weight = summary.local_term_weight(term);
    // Written as a negation so that a NaN weight is skipped along with zero and negative ones.
    if (!(weight > 0.0f)) continue;
    const float term_idf = catalog.idf(term);
    c.covered_count += 1.0f;
    c.covered_idf += term_idf;
    c.value += term_idf * weight * summary.coverage_evidence_multiplier(term);
  }
  return c;
}

}  // namespace

float SegmentRoutingSummary::coverage_local_distinctiveness_score(
    const TermSet& query_terms, const SegmentCatalog& catalog) const {
  if (query_terms.empty()) return 0.0f;
  const Coverage c = coverage_of(*this, query_terms, catalog, nullptr);
  if (c.covered_count == 0.0f) return 0.0f;
  const float share = c.covered_idf / c.query_idf;
  const float query_size = static_cast<float>(query_terms.size());
  // The early return leaves covered_count at 1 or more, so the root is defined. Two query terms of
  // idf 1, one covered with weight 0.5 and multiplier 1, give share 0.5 and 0 + 0.5 + 1 + 0.75 =
  // 2.25.
  return 0.75f * std::sqrt(c.covered_count - 1.0f) + c.covered_count / query_size + 2.0f * share +
         c.value * (share + 1.0f);
}

float SegmentRoutingSummary::team_coverage_gain(const TermSet& query_terms,
                                                const SegmentCatalog& catalog,
                                                const TermSet& covered) const {
  if (query_terms.empty()) return 0.0f;
  const Coverage c = coverage_of(*this, query_terms, catalog, &covered);
  if (c.covered_count == 0.0f) return 0.0f;
  const float share = c.covered_idf / c.query_idf;
  const float query_size = static_cast<float>(query_terms.size());
  // Has no root term for several covered terms and weighs the share by 2.5 instead of 2. Coverage
  // as in the 2.25 example scores 0.5 + 1.25 + 0.75 = 2.5 here.
  return c.covered_count / query_size + 2.5f * share + c.value * (share + 1.0f);
}

float SegmentRoutingSummary::score_query_terms_with_strategy(
    const TermSet& query_terms, routing::SegmentRoutingStrategy strategy,
    const SegmentCatalog& catalog) const {
  using routing::SegmentRoutingStrategy;
  switch (strategy) {
    case SegmentRoutingStrategy::Sparse: {
      // Uses the raw map weights alone: neither idf nor local_memory enters this score.
      float term_sum = 0.0f;
      float entity_sum = 0.0f;
      float topic_sum = 0.0f;
      for (const std::string& term : query_terms) {
        term_sum += weight_in(terms, term);
        entity_sum += weight_in(entities, term);
        topic_sum += weight_in(topics, term);
      }
      return term_sum + 1.3f * entity_sum + 0.7f * topic_sum;
    }
    case SegmentRoutingStrategy::DistributionDivergence: {
      if (query_terms.empty()) return 0.0f;
      WeightMap merged;
      merge_distribution(merged, terms, 1.0f);
      merge_distribution(merged, entities, 1.3f);
      merge_distribution(merged, topics, 0.7f);
      merge_distribution(merged, local_memory, 0.5f);
      normalize_distribution(merged);
      // With no distribution to compare, the summary ranks below every finite score. Zero would
      // not do, as that is what a perfect match scores.
      if (merged.empty()) return -std::numeric_limits<float>::infinity();
      const float u = 1.0f / static_cast<float>(query_terms.size());
      float divergence = 0.0f;
      for (const std::string& term : query_terms) {
        float p = kDivergenceFloor;
        auto it = merged.find(term);
        if (it != merged.end() && !std::isnan(it->second)) p = std::max(it->second, p);
        // Measures how far the summary's distribution is from one that spreads evenly over the
        // query terms. For two terms, one with p = 0.5 and one missing, the sum is 0 + 0.5 *
        // ln(0.5 / 0.000001), about 6.56, returned as -6.56 so that higher is better.
        divergence += u * std::log(u / p);
      }
      return -divergence;
    }
    case SegmentRoutingStrategy::LocalDistinctiveness: {
      float score = 0.0f;
      for (const std::string& term : query_terms) {
        const float weight = local_term_weight(term);
        if (weight > 0.0f) score += catalog.idf(term) * weight;
      }
      return score;
    }
    default:
      // Any strategy without a case above is scored by coverage, so a new enumerator lands here
      // without an error.
      return coverage_local_distinctiveness_score(query_terms, catalog);
  }
}

}  // namespace kelvarin::segments::catalog
