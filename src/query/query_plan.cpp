#include "query/query_plan.hpp"

#include <algorithm>

#include "common/unicode.hpp"
#include "facts/semantic_relations/store.hpp"
#include "facts/semantic_relations/text.hpp"
#include "query/query_semantics/analysis.hpp"
#include "query/query_semantics/temporal_anchors.hpp"

namespace kelvarin::query::query_plan {

namespace {

using query::TemporalQueryContext;
using query::TemporalQueryHint;
using query::classification::QueryClassification;
using query::query_semantics::QueryTimeHint;

constexpr std::string_view kSessionAnchor = "session-anchor";

// The days either side of a single anchor day.
constexpr int64_t kAnchorWindowDays = 7;

std::optional<std::pair<Date, Date>> window_around(Date anchor) {
  const std::optional<Date> first = anchor.plus_days(-kAnchorWindowDays);
  const std::optional<Date> last = anchor.plus_days(kAnchorWindowDays);
  if (!first || !last) return std::nullopt;
  return std::pair(*first, *last);
}

// The date of a session anchor's text: its first 10 bytes, when they end on a character boundary.
std::optional<Date> session_anchor_date(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  if (text.size() > 10 && common::unicode::is_continuation_byte(text[10])) {
    return std::nullopt;
  }
  return Date::parse(text.substr(0, 10));
}

std::uint64_t window_days_for(const std::optional<QueryTimeHint>& hint) {
  if (!hint) return 7;
  switch (*hint) {
    case QueryTimeHint::Past:
      return 365;
    case QueryTimeHint::Present:
      return 30;
    case QueryTimeHint::Ongoing:
      return 14;
    case QueryTimeHint::Mixed:
      return 30;
  }
  return 7;
}

TemporalQueryHint hint_for(QueryTimeHint hint) {
  switch (hint) {
    case QueryTimeHint::Past:
      return TemporalQueryHint::Past;
    case QueryTimeHint::Present:
      return TemporalQueryHint::Present;
    case QueryTimeHint::Ongoing:
      return TemporalQueryHint::Ongoing;
    case QueryTimeHint::Mixed:
      break;
  }
  return TemporalQueryHint::Mixed;
}

}  // namespace

PreparedQuery PreparedQuery::new_(std::string_view query) {
  return analyse_and_build(query, std::nullopt);
}

PreparedQuery PreparedQuery::new_at(std::string_view query, std::string_view reference_date) {
  return analyse_and_build(query, std::string(reference_date));
}

PreparedQuery PreparedQuery::build(query::query_semantics::QueryAnalysis analysis,
                                   std::optional<std::string> reference_date) {
  auto asked = std::make_shared<const QueryClassification>(
      query::classification::classify(analysis.original_query));
  std::shared_ptr<const QueryClassification> analysed = asked;
  return build_for(std::move(analysis), std::move(reference_date), std::move(asked),
                   std::move(analysed));
}

PreparedQuery PreparedQuery::analyse_and_build(std::string_view query,
                                               std::optional<std::string> reference_date) {
  // The analysis reads the classification of the query trimmed of white space, the aggregation
  // answer that of the query as asked: one classification when the two texts are one.
  auto asked = std::make_shared<const QueryClassification>(query::classification::classify(query));
  const std::string_view trimmed = common::unicode::trim_white_space(query);
  auto analysed =
      trimmed.size() == query.size()
          ? asked
          : std::make_shared<const QueryClassification>(query::classification::classify(trimmed));
  query::query_semantics::QueryAnalysis analysis =
      query::query_semantics::analyze_query(query, *analysed);
  return build_for(std::move(analysis), std::move(reference_date), std::move(asked),
                   std::move(analysed));
}

PreparedQuery PreparedQuery::build_for(query::query_semantics::QueryAnalysis analysis,
                                       std::optional<std::string> reference_date,
                                       std::shared_ptr<const QueryClassification> asked,
                                       std::shared_ptr<const QueryClassification> analysed) {
  PreparedQuery q;
  q.classification_ = std::move(asked);
  if (analysis.augmented_query == analysis.original_query) {
    q.search_classification_ = std::move(analysed);
  } else {
    q.search_classification_ = std::make_shared<const QueryClassification>(
        query::classification::classify(analysis.augmented_query));
  }
  const std::optional<query::query_semantics::QueryTemporal>& temporal = analysis.temporal;
  if (temporal && temporal->source != kSessionAnchor) {
    std::optional<Date> reference;
    if (reference_date) reference = query::query_semantics::parse_reference_date(*reference_date);
    if (!reference) reference = common::date::today_utc();
    const std::string& phrase = temporal->phrase;
    if (const std::optional<Date> anchor =
            query::query_semantics::resolve_temporal_anchor(phrase, *reference)) {
      if (query::query_semantics::temporal_anchor_is_span(phrase, analysis.original_query)) {
        const Date first = std::min(*reference, *anchor);
        const Date last = std::max(*reference, *anchor);
        q.window_start_ = first.to_string();
        q.window_end_ = last.to_string();
        q.anchor_date_ = last.to_string();
        q.anchor_window_ = std::pair(first, last);
      } else if (const auto window = window_around(*anchor)) {
        q.anchor_date_ = anchor->to_string();
        q.anchor_window_ = window;
      }
    }
  }
  q.analysis_ = std::move(analysis);
  q.reference_date_ = std::move(reference_date);
  return q;
}

TemporalQueryContext PreparedQuery::temporal_context() const {
  TemporalQueryContext c;
  c.evidence_requirements = analysis_.evidence_requirements;
  c.window_start = window_start_;
  c.window_end = window_end_;

  const std::optional<query::query_semantics::QueryTemporal>& temporal = analysis_.temporal;
  bool session_anchored = false;
  if (temporal && temporal->source == kSessionAnchor && temporal->resolved_at) {
    if (const std::optional<Date> date = session_anchor_date(*temporal->resolved_at)) {
      if (const auto window = window_around(*date)) {
        c.anchor_date = *temporal->resolved_at;
        c.anchor_window = window;
        session_anchored = true;
      }
    }
  }
  if (!session_anchored) {
    c.anchor_date = anchor_date_;
    c.anchor_window = anchor_window_;
  }

  c.window_days = window_days_for(analysis_.time_hint);
  c.hard_temporal_filter = c.window_start.has_value() && c.window_end.has_value();
  c.explicit_temporal = temporal.has_value();
  c.query_routing_intent = analysis_.query_routing_intent;
  if (c.explicit_temporal && analysis_.time_hint) c.time_hint = hint_for(*analysis_.time_hint);
  c.classification = search_classification_;
  return c;
}

std::optional<query::DocIdSet> PreparedQuery::semantic_allowed_doc_ids(
    std::optional<query::DocIdSet> allowed,
    const facts::semantic_relations::SemanticRelationStore& store,
    std::span<const std::string_view> candidate_ids) const {
  if (!store.holds_relation() && !store.holds_document_state()) return allowed;
  if (candidate_ids.empty()) return allowed;
  if (facts::semantic_relations::is_historical_query(analysis_.original_query)) return allowed;

  // The superseded ids come sorted; searching them spares a copy of every candidate's state.
  const std::vector<std::string_view> superseded = store.superseded_document_ids();
  const auto is_superseded = [&](std::string_view id) {
    return std::binary_search(superseded.begin(), superseded.end(), id);
  };
  if (std::none_of(candidate_ids.begin(), candidate_ids.end(), is_superseded)) return allowed;

  query::DocIdSet current;
  for (std::string_view id : candidate_ids) {
    if (is_superseded(id)) continue;
    if (allowed && !allowed->contains(id)) continue;
    current.emplace(id);
  }
  return current;
}

}  // namespace kelvarin::query::query_plan
