/*
 * Matches query terms, results and record dates against segments for the other steps of a
 * segmented query. Coverage is read from the catalog's routing summaries, while result evidence
 * and temporal scores look the hit's record up in the segment's index and do without it when it is
 * absent. The local frequency step goes from query term to postings to records, and adds the
 * important words it meets there to the caller's candidate table. No state is kept between calls.
 */
#include "segments/query/evidence.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>

#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "query/query_semantics/temporal_anchors.hpp"
#include "query/temporal_context.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/model/route.hpp"
#include "segments/model/segment.hpp"

namespace kelvarin::segments::query {

namespace {

using common::date::Date;
using kelvarin::query::TemporalQueryHint;

constexpr size_t kLocalFrequencyPostings = 64;
constexpr float kLocalFrequencyFactor = 0.55f;
constexpr float kMinTermScore = 0.1f;
constexpr std::string_view kLocalFrequencyLabel = "local_frequency";

// Null stands for both a segment without an index and an unknown document; callers treat the two
// alike.
const records::DocRecord* find_record(const model::MemoryIndexSegment& segment,
                                      std::string_view doc_id) {
  if (!segment.index) return nullptr;
  return segment.index->docs().find(doc_id);
}

void add_tokens(catalog::TermSet& out, std::string_view text) {
  out.merge(catalog::query_tokens(text));
}

std::optional<Date> date_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return kelvarin::query::query_semantics::parse_reference_date(*text);
}

}  // namespace

catalog::TermSet selected_query_terms(const catalog::TermSet& query_terms,
                                      std::span<const model::SegmentRoute> routes,
                                      std::span<const model::MemoryIndexSegment> segments,
                                      const catalog::SegmentCatalog& catalog) {
  catalog::TermSet covered;
  if (query_terms.empty() || routes.empty()) return covered;
  // The views point into the ids of `segments`, so the set is valid only while that span is. It
  // makes each route's membership test a single lookup.
  std::unordered_set<std::string_view> snapshot;
  snapshot.reserve(segments.size());
  for (const model::MemoryIndexSegment& segment : segments)
    snapshot.insert(segment.segment_id);
  for (const model::SegmentRoute& route : routes) {
    if (!snapshot.contains(route.segment_id)) continue;
    const catalog::SegmentRoutingSummary& summary = catalog.summary_or_empty(route.segment_id);
    for (const std::string& term : query_terms) {
      if (summary.covers_term(term)) covered.insert(term);
    }
    // covered only ever receives query terms, so equal sizes mean that all are covered and further
    // routes cannot add any.
    if (covered.size() == query_terms.size()) break;
  }
  return covered;
}

// All text goes through the query tokeniser, so the outcome can be compared directly with query
// terms. Result and record often name the same things; the set keeps each token once.
catalog::TermSet result_evidence_terms(const index::model::SearchResult& result,
                                       const model::MemoryIndexSegment& segment) {
  catalog::TermSet terms;
  for (const std::string& entity : result.matched_entities)
    add_tokens(terms, entity);
  for (const std::string& term : result.matched_terms)
    add_tokens(terms, term);
  if (result.probable_topic) add_tokens(terms, *result.probable_topic);
  if (result.doc_type_guess) add_tokens(terms, *result.doc_type_guess);
  if (const records::DocRecord* record = find_record(segment, result.doc_id)) {
    for (const records::RankedTerm& term : record->important_terms)
      add_tokens(terms, term.term);
    for (const records::Tier1Entity& entity : record->key_entities)
      add_tokens(terms, entity.text);
    if (record->probable_topic) add_tokens(terms, *record->probable_topic);
    if (record->doc_type_guess) add_tokens(terms, *record->doc_type_guess);
    for (const std::string& temporal_term : record->temporal_terms)
      add_tokens(terms, temporal_term);
  }
  return terms;
}

float result_temporal_score(std::string_view doc_id, const model::MemoryIndexSegment& segment,
                            const kelvarin::query::TemporalQueryContext& context) {
  if (!context.explicit_temporal && !context.time_hint && !context.window_end) return 0.0f;
  const records::DocRecord* record = find_record(segment, doc_id);
  if (record == nullptr) return 0.0f;
  const float base = record->temporal_terms.empty() ? 0.0f : 0.4f;
  const std::optional<Date> record_date = date_of(record->timestamp);
  // A missing or unreadable timestamp leaves only the credit for temporal terms.
  if (!record_date) return base;
  std::optional<Date> query_date = date_of(context.anchor_date);
  if (!query_date) query_date = date_of(context.window_end);
  if (!query_date) return base + 0.2f;

  // Whole days, so "not after the query date" is a difference below one day.
  const int64_t signed_days = *record_date - *query_date;
  const uint64_t days = static_cast<uint64_t>(std::llabs(signed_days));
  // At least one day, which also keeps the division below from dividing by zero.
  const uint64_t window = std::max<uint64_t>(context.window_days, 1);
  const bool within = days <= window;
  float score = base;
  if (within) {
    // Closeness falls evenly from 1 on the query date to 0 at the window's edge. For a record with
    // temporal terms, 3 days before the query date, a window of 7 and the hint Past, the score is
    // 0.4 + (1 - 3/7) + 0.4, about 1.37.
    score += 1.0f - std::min(static_cast<float>(days) / static_cast<float>(window), 1.0f);
  }
  if (context.time_hint) {
    switch (*context.time_hint) {
      case TemporalQueryHint::Past:
        // Does not depend on the window: a record from years before the query date still gets the
        // bonus, and so does one from the same day.
        if (signed_days < 1) score += 0.4f;
        break;
      case TemporalQueryHint::Present:
      case TemporalQueryHint::Ongoing:
        if (within) score += 0.4f;
        break;
      // The loosest hint gives half the bonus but reaches four times as far: with a window of 7,
      // up to 28 days either way.
      case TemporalQueryHint::Mixed:
        // A window too wide to multiply by 4 covers every distance.
        if (window > UINT64_MAX / 4 || days <= 4 * window) score += 0.2f;
        break;
    }
  }
  return score;
}

std::vector<Date> segment_dates(const model::MemoryIndexSegment& segment) {
  return segment.record_dates();
}

void add_local_frequency_candidates(catalog::EnrichmentCandidates& candidates,
                                    const index::model::MemoryIndex& index,
                                    const catalog::TermSet& query_terms) {
  for (const std::string& query_term : query_terms) {
    auto postings = index.term_to_docs().find(query_term);
    if (postings == index.term_to_docs().end()) continue;
    const size_t df = std::max<size_t>(postings->second.size(), 1);
    // Limits the work for very common terms. df remains the full length, so with 200 postings 64
    // documents are read, and a score of 0.5 adds 0.55 × 0.5 / 200 = 0.001375 each time.
    const size_t n = std::min(postings->second.size(), kLocalFrequencyPostings);
    for (size_t i = 0; i < n; ++i) {
      const records::DocRecord* record =
          index.docs().find(index.posting_id(postings->second[i].doc));
      if (record == nullptr) continue;
      for (const records::RankedTerm& term : record->important_terms) {
        if (term.term.empty() || query_terms.contains(term.term)) continue;
        // A score that is not a number counts as the floor, as in the routing summary.
        const float score =
            std::isnan(term.score) ? kMinTermScore : std::max(term.score, kMinTermScore);
        auto it = candidates.find(term.term);
        if (it == candidates.end())
          it = candidates.emplace(term.term, catalog::EnrichmentCandidate{}).first;
        // Adds up over documents and query terms, so a word that occurs beside several query terms
        // rises above one seen with a single term.
        it->second.weight += kLocalFrequencyFactor * score / static_cast<float>(df);
        it->second.labels.emplace(kLocalFrequencyLabel);
      }
    }
  }
}

}  // namespace kelvarin::segments::query
