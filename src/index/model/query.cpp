#include "index/model/query.hpp"

#include <roaring/roaring.hh>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/model/doc_table.hpp"
#include "index/model/filters.hpp"
#include "index/model/scorer_query.hpp"
#include "index/model/signal_passes.hpp"
#include "query/classification.hpp"
#include "text/temporal/dates.hpp"
#include "text/temporal/resolve.hpp"

namespace kelvarin::index::model {

namespace {

using common::date::Date;

constexpr float kRangeBonus = 0.15f;
constexpr float kTargetBonus = 0.45f;
constexpr float kPastBonus = 0.03f;
// Up to this many allowed documents the BM25 channel searches within their ids at once.
constexpr uint64_t kDirectRestrictionLimit = 4096;

size_t saturating_mul(size_t a, size_t b) {
  size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<size_t>::max();
  return product;
}

float clamp01(float x) {
  return x > 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f);
}

// The days between two dates, without sign.
int64_t days_apart(Date a, Date b) {
  const int64_t d = a - b;
  return d < 0 ? -d : d;
}

// 1 - days / span, clamped to [0, 1].
float closeness(int64_t days, int64_t span) {
  return clamp01(1.0f - static_cast<float>(days) / static_cast<float>(span));
}

// The ids of the bitmap's documents, in number order.
std::vector<std::string> allowed_doc_ids_of(const MemoryIndex& index,
                                            const query::DocBitmap& bitmap) {
  std::vector<std::string> ids;
  ids.reserve(bitmap.cardinality());
  for (const uint32_t n : bitmap) {
    if (n >= index.doc_u32_to_id().size()) break;
    ids.push_back(index.doc_u32_to_id()[n]);
  }
  return ids;
}

// The BM25 channel restricted to the bitmap's documents, each scoring as unrestricted. Searching
// within a list of ids costs in proportion to the list, so a long one, or one of most of the
// index's documents, first tries the plain search: when that comes back short of its limit it
// holds every match, and its allowed hits are the answer.
Result<LexicalScores> restricted_lexical_scores(const MemoryIndex& index, std::string_view query,
                                                size_t limit,
                                                const GlobalBm25Statistics* global_statistics,
                                                const query::DocBitmap& allowed) {
  const uint64_t count = allowed.cardinality();
  if (count > kDirectRestrictionLimit || 2 * count > index.doc_u32_to_id().size()) {
    KELVARIN_ASSIGN_OR_RETURN(LexicalScores all, index.lexical_bm25_with_doc_filter(
                                                     query, limit, global_statistics, nullptr));
    if (all.size() < limit) {
      std::erase_if(all, [&](const auto& hit) {
        const auto number = index.doc_id_to_u32().find(hit.first);
        return number == index.doc_id_to_u32().end() || !allowed.contains(number->second);
      });
      return all;
    }
  }
  return index.lexical_bm25_within(query, limit, global_statistics,
                                   allowed_doc_ids_of(index, allowed));
}

void add_bonus(SearchResult& hit, float amount) {
  if (!(amount > 0.0f)) return;
  hit.score += amount;
  hit.score_breakdown.recency_score += amount;
}

// The bonus of the time hint for a document date; 0 when none applies.
float hint_bonus(query::TemporalQueryHint hint, Date date, Date today) {
  const int64_t d = days_apart(date, today);
  switch (hint) {
    case query::TemporalQueryHint::Past:
      return date <= today ? kPastBonus : 0.0f;
    case query::TemporalQueryHint::Present:
      return d < 31 ? 0.25f * closeness(d, 30) : 0.0f;
    case query::TemporalQueryHint::Ongoing:
      return d < 15 ? 0.3f * closeness(d, 14) : 0.0f;
    case query::TemporalQueryHint::Mixed:
      return d < 31 ? 0.15f * closeness(d, 30) : 0.0f;
  }
  return 0.0f;
}

}  // namespace

size_t candidate_pool_size(size_t top_k, bool routing_intent) {
  return routing_intent ? std::max<size_t>(saturating_mul(top_k, 10), 25)
                        : std::max<size_t>(saturating_mul(top_k, 5), 20);
}

size_t lexical_hit_limit(size_t pool) {
  return std::max<size_t>(saturating_mul(pool, 5), 20);
}

std::vector<SearchResult> apply_date_post_pass(const MemoryIndex& index,
                                               std::vector<SearchResult> hits,
                                               const DatePostPass& pass) {
  const int64_t window = static_cast<int64_t>(std::min<uint64_t>(
      std::max<uint64_t>(pass.window_days, 1), std::numeric_limits<int64_t>::max()));
  std::vector<SearchResult> kept;
  kept.reserve(hits.size());
  for (SearchResult& hit : hits) {
    const records::DocRecord* record = index.docs().find(hit.doc_id);
    if (record == nullptr) continue;
    const std::optional<Date> date = document_date(*record);
    if (!date) {
      if (pass.strict) continue;
      kept.push_back(std::move(hit));
      continue;
    }

    float bonus_range = 0.0f;
    if (pass.start) {
      const bool before_start = *date < *pass.start;
      const bool after_end = pass.end && *date > *pass.end;
      if (before_start || after_end) {
        if (pass.strict) continue;
      } else {
        bonus_range = kRangeBonus;
      }
    } else if (pass.end && *date > *pass.end) {
      if (pass.strict) continue;
    } else {
      bonus_range = kRangeBonus;
    }

    float bonus_target = 0.0f;
    if (pass.target) {
      const int64_t d = days_apart(*date, *pass.target);
      if (pass.strict && d > window) continue;
      if (d <= window) bonus_target = kTargetBonus * closeness(d, window);
    }

    float bonus_hint = 0.0f;
    if (pass.hint_applies && pass.time_hint)
      bonus_hint = hint_bonus(*pass.time_hint, *date, pass.today);

    add_bonus(hit, bonus_range);
    add_bonus(hit, bonus_target);
    add_bonus(hit, bonus_hint);
    kept.push_back(std::move(hit));
  }
  std::sort(kept.begin(), kept.end(), [](const SearchResult& a, const SearchResult& b) {
    return ranks_before(a.score, a.doc_id, b.score, b.doc_id);
  });
  return kept;
}

QueryOutput MemoryIndex::query(const QueryRequest& request) const {
  const std::string_view query = request.query;
  const size_t top_k = request.top_k;
  const query::TemporalQueryContext& context = request.temporal_context();
  const GlobalBm25Statistics* global_statistics = request.global_statistics;
  const size_t pool = candidate_pool_size(
      top_k, context.query_routing_intent.has_value() || context.routing_intent_analysed);
  const Stopwatch total;

  std::optional<Date> start = text::temporal::parse_date(context.window_start);
  std::optional<Date> end = text::temporal::parse_date(context.window_end);
  if (start && end && *end < *start) std::swap(start, end);
  const bool range_parsed = start.has_value() || end.has_value();

  std::optional<Date> target;
  if (!range_parsed) {
    std::optional<std::string_view> reference = request.reference_date;
    if (!reference && context.window_start) reference = *context.window_start;
    if (!reference && context.window_end) reference = *context.window_end;
    target = text::temporal::resolve_temporal_target(query, reference);
  }

  // The caller's restriction as one bitmap (a given bitmap wins over any id set), narrowed to the
  // documents dated inside a hard range. The two forms restrict alike: the BM25 channel searches
  // only the allowed documents and scores them as it would unrestricted, and the scorer keeps to
  // the bitmap.
  std::optional<query::DocBitmap> owned_bitmap;
  const query::DocBitmap* allowed_bitmap = context.allowed_doc_bitmap;
  if (allowed_bitmap == nullptr && context.allowed_doc_ids != nullptr) {
    allowed_bitmap = &owned_bitmap.emplace(doc_bitmap_for_ids(*this, *context.allowed_doc_ids));
  }
  if (start && end && context.hard_temporal_filter) {
    query::DocBitmap range_bitmap;
    // The date table runs parallel to the numbers, so the walk reads no record: a number counts
    // when its id maps back to it (every index a build makes, and every core saved from one).
    const size_t count = std::min(doc_dates().size(), doc_u32_to_id().size());
    for (uint32_t n = 0; n < count; ++n) {
      const std::optional<Date>& date = doc_dates()[n];
      if (!date || *date < *start || *date > *end) continue;
      auto number = doc_id_to_u32().find(doc_u32_to_id()[n]);
      if (number == doc_id_to_u32().end() || number->second != n) continue;
      if (allowed_bitmap != nullptr && !allowed_bitmap->contains(n)) continue;
      range_bitmap.add(n);
    }
    allowed_bitmap = &owned_bitmap.emplace(std::move(range_bitmap));
  }
  // A restriction that allows every document of the index restricts nothing.
  const size_t numbered = doc_u32_to_id().size();
  if (allowed_bitmap != nullptr && numbered > 0 && allowed_bitmap->containsRange(0, numbered)) {
    allowed_bitmap = nullptr;
  }

  const bool temporal = context.explicit_temporal;
  const bool recency_enabled =
      !context.explicit_temporal && !target && !range_parsed && !context.time_hint;

  std::optional<LexicalScores> lexical_hits;
  double lexical_ms = 0.0;
  {
    const Stopwatch lexical_clock;
    Result<LexicalScores> scores =
        allowed_bitmap == nullptr ? lexical_bm25_with_doc_filter(query, lexical_hit_limit(pool),
                                                                 global_statistics, nullptr)
                                  : restricted_lexical_scores(*this, query, lexical_hit_limit(pool),
                                                              global_statistics, *allowed_bitmap);
    if (scores.ok()) {
      lexical_hits = std::move(scores).value();
    } else {
      std::fprintf(stderr, "warning: lexical BM25 query component failed: %s\n",
                   scores.error().message().c_str());
    }
    lexical_ms = lexical_clock.elapsed_ms();
  }

  // A context made by hand carries no classification: the text is classified here, by the same
  // rules as the prepared query's.
  std::optional<query::classification::QueryClassification> classified;
  const query::classification::QueryClassification* classification = context.classification.get();
  if (classification == nullptr)
    classification = &classified.emplace(query::classification::classify(query));

  QueryOutput out;
  {
    const Stopwatch scorer_clock;
    out = score_candidates({.query = query,
                            .pool = pool,
                            .lexical_hits = lexical_hits ? &*lexical_hits : nullptr,
                            .routing_intent = context.query_routing_intent,
                            .evidence_requirements = context.evidence_requirements,
                            .temporal = temporal,
                            .allowed_bitmap = allowed_bitmap,
                            .recency_enabled = recency_enabled,
                            .local_terms = request.local_terms,
                            .classification = classification});
    out.timings.snapshot_query_ms = scorer_clock.elapsed_ms();
  }

  if (context.time_hint || target || range_parsed) {
    DatePostPass pass;
    pass.start = start;
    pass.end = end;
    pass.target = target;
    pass.strict = context.hard_temporal_filter;
    pass.window_days = context.window_days;
    pass.time_hint = context.time_hint;
    pass.hint_applies = !target && !range_parsed && context.explicit_temporal;
    pass.today = common::date::today_utc();
    out.results = apply_date_post_pass(*this, std::move(out.results), pass);
  }
  if (out.results.size() > top_k) out.results.resize(top_k);

  out.timings.lexical_bm25_ms = lexical_ms;
  out.timings.total_ms = total.elapsed_ms();
  return out;
}

std::vector<SearchResult> MemoryIndex::query(std::string_view query, size_t top_k) const {
  return this->query({.query = query, .top_k = top_k}).results;
}

}  // namespace kelvarin::index::model
