#include "index/model/query.hpp"

#include <roaring/roaring.hh>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "index/model/doc_table.hpp"
#include "index/model/scorer_query.hpp"
#include "index/model/signal_passes.hpp"
#include "text/temporal/dates.hpp"
#include "text/temporal/resolve.hpp"

namespace kelvarin::index::model {

namespace {

using common::date::Date;

constexpr float kRangeBonus = 0.15f;
constexpr float kTargetBonus = 0.45f;
constexpr float kPastBonus = 0.03f;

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

QueryOutput MemoryIndex::query_with_temporal_context_at_and_statistics_with_local_terms(
    std::string_view query, size_t top_k, const query::TemporalQueryContext& context,
    std::optional<std::string_view> reference_date, const GlobalBm25Statistics* global_statistics,
    std::span<const std::string> local_terms) const {
  const size_t pool = candidate_pool_size(
      top_k, context.query_routing_intent.has_value() || context.routing_intent_analysed);
  const Stopwatch total;

  std::optional<Date> start = text::temporal::parse_date(context.window_start);
  std::optional<Date> end = text::temporal::parse_date(context.window_end);
  if (start && end && *end < *start) std::swap(start, end);
  const bool range_parsed = start.has_value() || end.has_value();

  std::optional<Date> target;
  if (!range_parsed) {
    std::optional<std::string_view> reference = reference_date;
    if (!reference && context.window_start) reference = *context.window_start;
    if (!reference && context.window_end) reference = *context.window_end;
    target = text::temporal::resolve_temporal_target(query, reference);
  }

  // A hard range allows only the documents dated inside it (and allowed by the caller). The
  // BM25 channel takes the allowed ids as a plain set; the scorer reads the bitmap, which wins
  // over any id set.
  const query::DocIdSet* allowed_ids = context.allowed_doc_ids;
  const query::DocBitmap* allowed_bitmap = context.allowed_doc_bitmap;
  std::optional<std::unordered_set<std::string>> bm25_ids;
  query::DocBitmap range_bitmap;
  if (start && end && context.hard_temporal_filter) {
    bm25_ids.emplace();
    // The date table runs parallel to the numbers, so the walk reads no record: a number counts
    // when its id maps back to it (every index a build makes, and every core saved from one).
    const size_t count = std::min(doc_dates().size(), doc_u32_to_id().size());
    for (uint32_t n = 0; n < count; ++n) {
      const std::optional<Date>& date = doc_dates()[n];
      if (!date || *date < *start || *date > *end) continue;
      const std::string& id = doc_u32_to_id()[n];
      auto number = doc_id_to_u32().find(id);
      if (number == doc_id_to_u32().end() || number->second != n) continue;
      if (allowed_ids != nullptr && !allowed_ids->contains(id)) continue;
      if (allowed_bitmap != nullptr && !allowed_bitmap->contains(n)) continue;
      bm25_ids->insert(id);
      range_bitmap.add(n);
    }
    allowed_ids = nullptr;
    allowed_bitmap = &range_bitmap;
  } else if (allowed_ids != nullptr) {
    bm25_ids.emplace(allowed_ids->begin(), allowed_ids->end());
  }

  const bool temporal = context.explicit_temporal;
  const bool recency_enabled =
      !context.explicit_temporal && !target && !range_parsed && !context.time_hint;

  std::optional<LexicalScores> lexical_hits;
  double lexical_ms = 0.0;
  {
    const Stopwatch lexical_clock;
    Result<LexicalScores> scores = lexical_bm25_with_doc_filter(
        query, lexical_hit_limit(pool), global_statistics, bm25_ids ? &*bm25_ids : nullptr);
    if (scores.ok()) {
      lexical_hits = std::move(scores).value();
    } else {
      std::fprintf(stderr, "warning: lexical BM25 query component failed: %s\n",
                   scores.error().message().c_str());
    }
    lexical_ms = lexical_clock.elapsed_ms();
  }

  QueryOutput out;
  {
    const Stopwatch scorer_clock;
    out = query_with_lexical_hits_timed(query, pool, lexical_hits ? &*lexical_hits : nullptr,
                                        context.query_routing_intent, context.evidence_requirements,
                                        temporal, allowed_ids, allowed_bitmap, recency_enabled,
                                        local_terms);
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
  const query::TemporalQueryContext context;
  return query_with_temporal_context_at_and_statistics_with_local_terms(query, top_k, context,
                                                                        std::nullopt, nullptr, {})
      .results;
}

}  // namespace kelvarin::index::model
