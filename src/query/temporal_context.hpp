// The temporal context of one search: the dates a prepared query worked out (anchor, windows,
// window width), what the analysis says about time and evidence, and the documents the search may
// return. The prepared query builds it (query::query_plan::PreparedQuery::temporal_context); the
// store's query dispatch fills the allowed-document slots; the index scorer and the segment routing
// read it.
//
// The texts are owned copies, so a context may outlive the prepared query it came from. The three
// allowed-document slots point at objects of the caller, which must outlive the search; a null
// slot means no restriction of that kind.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/date.hpp"
#include "query/query_semantics/records.hpp"

class Roaring;  // CRoaring's bitmap; its header stays out of this one

namespace kelvarin::query::classification {
struct QueryClassification;
}  // namespace kelvarin::query::classification

namespace kelvarin::query {

// A compressed set of dense document numbers.
using DocBitmap = ::Roaring;

// The tense of a temporal query.
enum class TemporalQueryHint : std::uint8_t { Past, Present, Ongoing, Mixed };

// Document ids, probed with a string_view.
struct DocIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using DocIdSet = std::unordered_set<std::string, DocIdHash, std::equal_to<>>;

// Segment id to the bitmap of that segment's allowed dense document numbers, in byte order of the
// segment id.
using SegmentDocBitmaps = std::map<std::string, DocBitmap, std::less<>>;

struct TemporalQueryContext {
  // A copy of the analysis's.
  query::query_semantics::QueryEvidenceRequirements evidence_requirements;
  // First and last day ("%Y-%m-%d") of a stretch of time the query names; both or neither.
  std::optional<std::string> window_start;
  std::optional<std::string> window_end;
  // The anchor's date ("%Y-%m-%d"), or a session anchor's text.
  std::optional<std::string> anchor_date;
  // First and last day of the date window around the anchor.
  std::optional<std::pair<common::date::Date, common::date::Date>> anchor_window;
  // A window width in days by the time hint: none 7, Past 365, Present 30, Ongoing 14, Mixed 30.
  std::uint64_t window_days = 7;
  // Set by the caller; null when absent.
  const DocIdSet* allowed_doc_ids = nullptr;
  const DocBitmap* allowed_doc_bitmap = nullptr;
  const SegmentDocBitmaps* segment_allowed_docs = nullptr;
  // Both window texts are present: the query names a stretch of time.
  bool hard_temporal_filter = false;
  // The analysis has a temporal record.
  bool explicit_temporal = false;
  std::optional<query::query_semantics::QueryRoutingIntent> query_routing_intent;
  // Set by a caller that hands over an analysis's routing intent, absent or not: such a query gets
  // the wider candidate pool of a routed one. The plain query leaves it off.
  bool routing_intent_analysed = false;
  // The analysis's time hint, only when explicit_temporal.
  std::optional<TemporalQueryHint> time_hint;
  // The classification of the text the index searches (the prepared query's augmented query).
  // A context made by hand leaves it out; the index then classifies the text it is given.
  std::shared_ptr<const query::classification::QueryClassification> classification;
};

}  // namespace kelvarin::query
