// Connection profiles: what a segment is about in five small sets of words (people, subjects,
// times, actions, objects), so that the query side finds segments connected to the ones it routed
// to without opening their indexes.
//
//   auto profile = catalog::segment_connection_profile(segment, context);
//   if (auto match = catalog::connection_match(profile, other)) match->score;
//
// A profile built from a segment holds at most 192 values; a query's temporal marker is only ever
// added to a copy made for that query.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "segments/catalog/terms.hpp"

namespace kelvarin::query {
struct TemporalQueryContext;
}  // namespace kelvarin::query

namespace kelvarin::segments::model {
struct MemoryIndexSegment;
}  // namespace kelvarin::segments::model

namespace kelvarin::segments::catalog {

struct RecordProfiles;

struct SegmentConnectionProfile {
  TermSet people;    // tokens of person entities, at most 24 from a segment
  TermSet subjects;  // tokens of entities, topics and headings, at most 48
  TermSet times;     // record dates, "near_query_date", temporal-term tokens, at most 24
  TermSet actions;   // action words of important terms and content, at most 48
  TermSet objects;   // other candidate words of important terms, at most 48

  // What each record gave the five sets, kept for a segment of many records so that the profile
  // of its next build works out only the parts of records that changed (null otherwise). Not
  // part of the profile's value.
  std::shared_ptr<const RecordProfiles> record_parts;

  // The five sets compared; record_parts is not.
  bool operator==(const SegmentConnectionProfile& other) const;
};

// What two profiles share: per kind at most 8 values, ascending, and the match score.
struct ConnectionMatch {
  std::vector<std::string> people;
  std::vector<std::string> subjects;
  std::vector<std::string> times;
  std::vector<std::string> actions;
  std::vector<std::string> objects;
  float score = 0.0f;

  bool operator==(const ConnectionMatch&) const = default;
};

// The marker a query's date adds to the times of a segment with a record near it.
inline constexpr std::string_view kNearQueryDate = "near_query_date";

// The profile of a segment's records. A record timestamp near the context's `window_end` (within
// `window_days`, at least 1) adds "near_query_date"; the catalog passes an empty context, so its
// profiles never carry it. With `previous` (the profile of an earlier build of the segment, under
// an empty context), a record whose inputs are those it had then takes the part it gave then; the
// sets come out the same either way. With `changed` as well (the documents that may differ from
// the records of that build: every other one is the very record it held), a record `changed`
// does not name takes its earlier part without its inputs being worked out again.
SegmentConnectionProfile segment_connection_profile(
    const model::MemoryIndexSegment& segment, const kelvarin::query::TemporalQueryContext& context,
    const SegmentConnectionProfile* previous = nullptr,
    const std::set<std::string>* changed = nullptr);

// The shared values of two profiles and their score, when at least two kinds are shared and
// among them people, times, subjects with objects, or actions with objects; else nothing.
std::optional<ConnectionMatch> connection_match(const SegmentConnectionProfile& a,
                                                const SegmentConnectionProfile& b);

// Adds "near_query_date" to the profile's times when a record of the segment is dated within
// the context's window of its `window_end`.
void add_query_temporal_connection_signal(SegmentConnectionProfile& profile,
                                          const model::MemoryIndexSegment& segment,
                                          const kelvarin::query::TemporalQueryContext& context);

// Whether a (stemmed) word names an action: ends in "ed" or "ing", is "go", or is one of a short
// list of verbs of asking, buying, planning, visiting and the like.
bool looks_like_action(std::string_view word);

// Whether a word is one of the time words day, date, near, past, week, year, after, month, today,
// before, recent, present, tomorrow, yesterday.
bool looks_like_time_token(std::string_view word);

}  // namespace kelvarin::segments::catalog
