/*
 * Widens a query with words typical of one segment, and scores what a segment would add to a team
 * already chosen. Candidates from words beside the query terms, the catalog's routing summary and,
 * for timed queries, record dates gather in one table, where a word found by several sources
 * collects weight and labels. The selection then keeps words held by this segment alone or
 * labelled only as temporal, and takes the best six. The gain weighs the segment's query terms,
 * evidence and connection terms against the team's state. Calls share only a token cache, one per
 * thread.
 */
#include "segments/query/enrichment.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "query/query_semantics/temporal_anchors.hpp"
#include "query/temporal_context.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/model/route.hpp"
#include "segments/model/segment.hpp"
#include "segments/query/evidence.hpp"
#include "segments/routing/team_coverage.hpp"

namespace kelvarin::segments::query {

namespace {

using catalog::EnrichmentCandidate;
using catalog::EnrichmentCandidates;
using catalog::TermSet;
using common::date::Date;
using kelvarin::query::TemporalQueryHint;

constexpr size_t kEnrichmentTerms = 6;
constexpr size_t kDifferentiators = 8;
constexpr size_t kConnectionEntities = 16;
constexpr size_t kConnectionTopics = 8;
constexpr size_t kConnectionLocalMemory = 16;
// With 0.2 per new connection in the gain, this cap limits connections to 0.8, so a segment rich
// in entities cannot win on them alone.
constexpr size_t kNewConnectionCap = 4;
// Floor for the summed idf that the gain divides by; it keeps the share finite when every query
// term has an idf of zero.
constexpr float kMachineEpsilon = 1.1920929e-7f;

std::optional<Date> enrichment_date_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return kelvarin::query::query_semantics::parse_reference_date(*text);
}

std::string_view hint_word(TemporalQueryHint hint) {
  switch (hint) {
    case TemporalQueryHint::Past:
      return "past";
    case TemporalQueryHint::Present:
      return "present";
    case TemporalQueryHint::Ongoing:
      return "ongoing";
    case TemporalQueryHint::Mixed:
      return "mixed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // still warn about a new enumerator left out.
  return "mixed";
}

// The date words of the segment's records against the query's date; true when a record lies
// within the day window.
bool add_query_date_candidates(EnrichmentCandidates& candidates,
                               const index::model::MemoryIndex& index, Date query_date,
                               uint64_t window_days) {
  // A window of 0 counts as 1, so records one day either side of the query date are still near.
  const uint64_t window = std::max<uint64_t>(window_days, 1);
  bool near = false;
  for (const auto& [doc_id, record] : index.docs().entries()) {
    if (!record.timestamp) continue;
    const std::optional<Date> date =
        kelvarin::query::query_semantics::parse_reference_date(*record.timestamp);
    if (!date) continue;
    const int64_t d = *date - query_date;
    // With a window of 7, a record 3 days before the query date gives "near", "recent" and
    // "before"; one 10 days before gives "before" only. The calls are made once per dated record,
    // not once per segment.
    const uint64_t distance = static_cast<uint64_t>(d < 0 ? -d : d);
    if (distance <= window) {
      catalog::add_candidate(candidates, "near", "temporal_near_query_date", 2.4f);
      catalog::add_candidate(candidates, "recent", "temporal_near_query_date", 1.2f);
      near = true;
    }
    if (d < 0) {
      catalog::add_candidate(candidates, "before", "temporal_before_query_date", 0.9f);
    } else if (d == 0) {
      catalog::add_candidate(candidates, "same", "temporal_same_query_date", 1.0f);
    } else {
      catalog::add_candidate(candidates, "after", "temporal_after_query_date", 0.9f);
    }
  }
  return near;
}

// The prefix takes in both the plain "temporal" label and the "temporal_..." ones. One label of
// another kind is enough to make this false, and the word must then pass unique_to_segment.
bool only_temporal_labels(const EnrichmentCandidate& candidate) {
  return std::all_of(candidate.labels.begin(), candidate.labels.end(),
                     [](const std::string& label) { return label.starts_with("temporal"); });
}

// Held by this segment alone among the catalog's segments.
bool unique_to_segment(std::string_view term, std::string_view segment_id,
                       const catalog::SegmentCatalog& catalog) {
  // The count must be exactly 1 before the first holder is compared; otherwise a word shared by
  // several segments would pass for whichever is listed first. A word the catalog does not know is
  // not unique.
  auto count = catalog.term_segment_counts.find(term);
  if (count == catalog.term_segment_counts.end() || count->second != 1) return false;
  auto holders = catalog.term_to_segments.find(term);
  return holders != catalog.term_to_segments.end() && !holders->second.empty() &&
         holders->second.front() == segment_id;
}

// The query tokens of a routing-summary key. The same keys come back for every query that
// reaches the segment, and tokenising them (stemming, stopwords) was most of an enrichment's
// time, so each worker thread remembers them; the tokens depend on the key text alone.
const std::vector<std::string>& summary_key_tokens(const std::string& key) {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Bounded so that a long-lived thread over changing catalogs does not grow without end.
  constexpr size_t kMaxRemembered = size_t{1} << 16;
  // One map per thread, so lookups need no lock. A returned reference survives later insertions,
  // since an unordered_map does not move its elements on rehash, but not the clear below: finish
  // with one key's tokens before asking for the next key.
  thread_local std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>>
      remembered;
  auto found = remembered.find(std::string_view(key));
  if (found != remembered.end()) return found->second;
  // Dropping everything at once needs no record of use; the only cost is that keys still in demand
  // are tokenised again.
  if (remembered.size() >= kMaxRemembered) remembered.clear();
  const TermSet tokens = catalog::query_tokens(key);
  return remembered.emplace(key, std::vector<std::string>(tokens.begin(), tokens.end()))
      .first->second;
}

// catalog::collect_profile_candidates over the remembered tokens of the keys. With `kept_only`
// set, only the tokens that the final selection could keep: not a query term and held by this
// segment alone (a profile label is never temporal, so nothing else lets them through). Only for
// a query that adds no temporal candidates, which could otherwise take such a token in.
struct ProfileFilter {
  const TermSet* query_terms = nullptr;  // null: every candidate is collected
  std::string_view segment_id;
  const catalog::SegmentCatalog* catalog = nullptr;
};

void collect_profile_candidates(EnrichmentCandidates& candidates, const catalog::WeightMap& weights,
                                std::string_view label, float factor, const ProfileFilter& filter) {
  for (const auto& [key, weight] : weights) {
    for (const std::string& token : summary_key_tokens(key)) {
      if (!catalog::is_segment_enrichment_candidate(token)) continue;
      // A null query_terms also means that catalog is null, so this test must come first: it keeps
      // unique_to_segment from dereferencing it.
      if (filter.query_terms != nullptr &&
          (filter.query_terms->contains(token) ||
           !unique_to_segment(token, filter.segment_id, *filter.catalog))) {
        continue;
      }
      // Weights add up over keys and over the four profile calls. A token in an entity key of
      // weight 2 and a topic key of weight 1 reaches 1.4 × 2 + 1.1 × 1 = 3.9 and carries both
      // labels.
      EnrichmentCandidate& entry = candidates[token];
      entry.weight += factor * weight;
      entry.labels.emplace(label);
    }
  }
}

// The presence of a timestamp is enough here; it is not parsed, so text that does not read as a
// date counts too. add_query_date_candidates, by contrast, skips such records.
bool has_dated_records(const index::model::MemoryIndex& index) {
  const auto records = index.docs().entries();
  return std::any_of(records.begin(), records.end(), [](const auto& entry) {
    return entry.second.timestamp.has_value() || !entry.second.temporal_terms.empty();
  });
}

}  // namespace

// A segment without an index has no dated records, yet still gets its connection terms, which come
// from the catalog summary.
TeamCoverageProfile team_coverage_profile(const model::MemoryIndexSegment& segment,
                                          const catalog::SegmentCatalog& catalog) {
  return {segment.connection_terms(catalog), segment.index && has_dated_records(*segment.index)};
}

// Sums idf-weighted credit for the query terms the segment holds, most of it for those the team
// lacks, then scales it by the share of the query's idf that is new. The state is only read;
// whoever picks the segment has to update it before scoring the next round.
float team_coverage_gain(const catalog::SegmentRoutingSummary& summary,
                         const TeamCoverageProfile& profile, const TermSet& query_terms,
                         const catalog::SegmentCatalog& catalog,
                         const routing::TeamCoverageState& state) {
  if (query_terms.empty()) return 0.0f;
  float total_idf = 0.0f;
  for (const std::string& term : query_terms)
    total_idf += catalog.idf(term);
  total_idf = std::max(total_idf, kMachineEpsilon);

  float gain = 0.0f;
  float new_idf = 0.0f;
  uint32_t new_terms = 0;
  uint32_t new_evidence = 0;
  std::string evidence_key;
  for (const std::string& term : query_terms) {
    const float weight = summary.local_term_weight(term);
    // Written as a negation so that a weight that is not a number is skipped along with zero and
    // negative ones.
    if (!(weight > 0.0f)) continue;
    const float term_idf = catalog.idf(term);
    const float multiplier = summary.coverage_evidence_multiplier(term);
    // A term the team already covers still earns something, but 1.35 / 0.18 = 7.5 times less than
    // a new one, and it does not count towards new_idf or new_terms.
    if (state.covered_terms.contains(term)) {
      gain += 0.18f * term_idf * weight * multiplier;
    } else {
      gain += 1.35f * term_idf * weight * multiplier;
      new_idf += term_idf;
      ++new_terms;
    }
    for (const std::string& type : summary.evidence_types_for_term(term)) {
      // Keys have the form type, colon, term, as in "entity:jazz". covered_evidence must be filled
      // in the same form, or known evidence would be counted as new. The string is reused to avoid
      // an allocation per key.
      evidence_key.assign(type).append(":").append(term);
      if (state.covered_evidence.contains(evidence_key)) continue;
      // Evidence is credited even when the term itself is already covered, since a new kind of
      // evidence for it is still new to the team.
      const float rate = type == "entity"         ? 0.75f
                         : type == "topic"        ? 0.45f
                         : type == "local_memory" ? 0.65f
                                                  : 0.3f;
      gain += term_idf * rate;
      ++new_evidence;
    }
  }
  uint32_t new_connections = 0;
  for (const std::string& term : profile.connection_terms) {
    if (new_connections == kNewConnectionCap) break;
    if (!state.connection_terms.contains(term)) ++new_connections;
  }
  const float temporal_bonus = !state.has_dated_records && profile.has_dated_records ? 0.9f : 0.0f;
  // With nothing new, the reduced credit for covered terms is dropped as well, so a segment that
  // merely repeats the team scores 0, or 0.9 if it brings the first dated records.
  if (new_terms == 0 && new_evidence == 0 && new_connections == 0) return temporal_bonus;
  const float share = new_idf / total_idf;
  // Worked case: two query terms of idf 2, one of them new with weight 1 and multiplier 1, without
  // new evidence, connections or dates. The gain is 1.35 × 2 = 2.7 and the share 2 / 4 = 0.5, so
  // the value is 0.5 + 2.8 × 0.5 + 2.7 × 1.5 = 5.95.
  float value = static_cast<float>(new_terms) / static_cast<float>(query_terms.size());
  value += 2.8f * share;
  value += gain * (share + 1.0f);
  value += 0.45f * static_cast<float>(new_evidence);
  value += 0.2f * static_cast<float>(new_connections);
  value += temporal_bonus;
  return value;
}

}  // namespace kelvarin::segments::query

namespace kelvarin::segments::model {

using catalog::EnrichmentCandidate;
using catalog::EnrichmentCandidates;
using catalog::TermSet;

// Runs in three stages: collect weighted candidates, select at most six, then write out the terms
// with their weights and labels. The original query text stays unchanged at the front of the new
// one.
query::SegmentQueryEnrichment MemoryIndexSegment::enriched_query(
    std::string_view query_text, const TermSet& query_terms,
    const kelvarin::query::TemporalQueryContext& context,
    const catalog::SegmentCatalog& catalog) const {
  query::SegmentQueryEnrichment enrichment;
  const catalog::SegmentRoutingSummary& summary = catalog.summary_or_empty(segment_id);
  EnrichmentCandidates candidates;
  if (index) query::add_local_frequency_candidates(candidates, *index, query_terms);
  // Without temporal candidates, a profile token the selection drops anyway is not collected.
  const bool temporal =
      index && (context.explicit_temporal || context.time_hint || context.window_start);
  query::ProfileFilter filter;
  // A timed query must collect every profile token. A profile label on a temporal word ends its
  // exemption from the uniqueness test, so filtering the token early would let through a word that
  // the selection should drop.
  if (!temporal) filter = {&query_terms, segment_id, &catalog};
  query::collect_profile_candidates(candidates, summary.local_memory, "local_memory", 1.6f, filter);
  query::collect_profile_candidates(candidates, summary.entities, "entity", 1.4f, filter);
  query::collect_profile_candidates(candidates, summary.topics, "topic", 1.1f, filter);
  query::collect_profile_candidates(candidates, summary.terms, "term", 0.8f, filter);

  if (temporal) {
    // The window end stands in when the anchor date is absent and also when it does not parse.
    // Without either date, the hint word and the date comparisons are left out, but the segment's
    // own temporal terms are still collected.
    std::optional<common::date::Date> query_date = query::enrichment_date_of(context.anchor_date);
    if (!query_date) query_date = query::enrichment_date_of(context.window_end);
    // This assigns the flag, so it has to run before the steps below, which can only raise it to
    // true.
    enrichment.temporal_evidence =
        catalog::collect_segment_temporal_terms(candidates, *index, query_terms);
    if (query_date) {
      if (context.time_hint) {
        catalog::add_candidate(candidates, query::hint_word(*context.time_hint),
                               "temporal_query_hint", 0.6f);
        enrichment.temporal_evidence = true;
      }
      if (query::add_query_date_candidates(candidates, *index, *query_date, context.window_days))
        enrichment.temporal_evidence = true;
    }
  }

  // Holds pointers into candidates, which must not be changed or destroyed until the output loop
  // is done.
  std::vector<std::pair<const std::string*, const EnrichmentCandidate*>> kept;
  for (const auto& [term, candidate] : candidates) {
    if (query_terms.contains(term) || !catalog::is_segment_enrichment_candidate(term)) continue;
    // Temporal words such as "before" are common to many segments, so they are exempt from
    // uniqueness; other words are kept only if they tell this segment apart.
    if (!query::only_temporal_labels(candidate) &&
        !query::unique_to_segment(term, segment_id, catalog)) {
      continue;
    }
    kept.emplace_back(&term, &candidate);
  }
  const size_t take = std::min(kept.size(), query::kEnrichmentTerms);
  // Only the front entries need an order, so the rest stay unsorted and are cut off by the resize.
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(take), kept.end(),
                    [](const auto& a, const auto& b) {
                      return catalog::weight_order_before(*a.first, a.second->weight, *b.first,
                                                          b.second->weight);
                    });
  kept.resize(take);

  TermSet sources;
  TermSet temporal_sources;
  for (const auto& [term, candidate] : kept) {
    enrichment.added_terms.push_back(*term);
    enrichment.term_weights.emplace(*term, candidate->weight);
    enrichment.term_sources.emplace(*term, catalog::sorted_terms(candidate->labels));
    // Only the exact label "temporal" counts here, while the source list below takes every label
    // with that prefix. A word added just for being near the query date is therefore missing from
    // added_temporal_terms but has its label in added_temporal_sources.
    if (candidate->labels.contains("temporal")) enrichment.added_temporal_terms.push_back(*term);
    for (const std::string& label : candidate->labels) {
      sources.insert(label);
      if (label.starts_with("temporal")) temporal_sources.insert(label);
    }
  }
  // Sorted before the query is built, so the text does not depend on weights: keeping "saxophon"
  // and then "club" for "jazz night" gives "jazz night club saxophon".
  std::sort(enrichment.added_terms.begin(), enrichment.added_terms.end());
  enrichment.added_sources = catalog::sorted_terms(sources);
  enrichment.added_temporal_sources = catalog::sorted_terms(temporal_sources);
  enrichment.query = std::string(query_text);
  for (const std::string& term : enrichment.added_terms)
    enrichment.query.append(" ").append(term);
  return enrichment;
}

// Ranks the query terms this segment holds by local weight times idf, so a rare term can outrank a
// heavier common one, and keeps the best eight.
SegmentLocalEvidence MemoryIndexSegment::local_evidence(
    const TermSet& query_terms, const catalog::SegmentCatalog& catalog) const {
  SegmentLocalEvidence evidence;
  evidence.segment_id = segment_id;
  const catalog::SegmentRoutingSummary& summary = catalog.summary_or_empty(segment_id);
  for (const std::string& term : query_terms) {
    const float weight = summary.local_term_weight(term);
    if (!(weight > 0.0f)) continue;
    evidence.differentiators.push_back(
        {term, weight * catalog.idf(term), summary.evidence_types_for_term(term)});
  }
  std::stable_sort(evidence.differentiators.begin(), evidence.differentiators.end(),
                   [](const LocalDifferentiator& a, const LocalDifferentiator& b) {
                     return catalog::weight_order_before(a.term, a.weight, b.term, b.weight);
                   });
  if (evidence.differentiators.size() > query::kDifferentiators)
    evidence.differentiators.resize(query::kDifferentiators);
  return evidence;
}

// Asks for the top 16 entities, 8 topics and 16 local memory keys; a key found in more than one
// profile is held once. Only the local memory keys must pass the enrichment candidate test.
TermSet MemoryIndexSegment::connection_terms(const catalog::SegmentCatalog& catalog) const {
  const catalog::SegmentRoutingSummary& summary = catalog.summary_or_empty(segment_id);
  TermSet terms;
  for (std::string& key : catalog::top_weighted_keys(summary.entities, query::kConnectionEntities))
    terms.insert(std::move(key));
  for (std::string& key : catalog::top_weighted_keys(summary.topics, query::kConnectionTopics))
    terms.insert(std::move(key));
  for (std::string& key :
       catalog::top_weighted_keys(summary.local_memory, query::kConnectionLocalMemory)) {
    if (catalog::is_segment_enrichment_candidate(key)) terms.insert(std::move(key));
  }
  return terms;
}

// Works out the profile afresh on each call. Code that scores the same segment in several rounds
// should build the profile once and call the free function.
float MemoryIndexSegment::team_coverage_gain(const TermSet& query_terms,
                                             const catalog::SegmentCatalog& catalog,
                                             const routing::TeamCoverageState& state) const {
  return query::team_coverage_gain(catalog.summary_or_empty(segment_id),
                                   query::team_coverage_profile(*this, catalog), query_terms,
                                   catalog, state);
}

}  // namespace kelvarin::segments::model
