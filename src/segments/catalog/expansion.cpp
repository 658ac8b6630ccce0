/*
 * Scores segments by the typed evidence and dates they share with a query, and widens a set of
 * chosen routes with segments connected to it. query_connection_profile sorts the query's words
 * into the five evidence kinds, the form typed_evidence_route_score compares with a segment's
 * profile. expand_connected_segments gathers candidates from the routing order and the catalog's
 * typed postings, and matches each against the chosen segments. It then adds the best matches
 * while there is room, or swaps one in. The catalog is only read; query dates go into local copies
 * of its profiles.
 */
#include "segments/catalog/expansion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "query/classification.hpp"
#include "query/query_semantics/temporal_anchors.hpp"
#include "query/temporal_context.hpp"
#include "segments/model/segment.hpp"

namespace kelvarin::segments::catalog {

namespace {

using common::date::Date;
using kelvarin::query::TemporalQueryHint;
using model::SegmentRoute;

constexpr size_t kCandidateCap = 128;
// The two swap constants are alternatives: a candidate gets in if its score comes within 0.35 of
// the weakest route's, or if its match reaches 2.52.
constexpr float kSwapMargin = 0.35f;
constexpr float kSwapMatchScore = 2.52f;
constexpr float kCombinedMatchShare = 0.1f;

void add_query_word(SegmentConnectionProfile& profile,
                    const kelvarin::query::classification::ConnectionWord& word) {
  const bool time_word = looks_like_time_token(word.key);
  // Being a person does not exclude the other kinds: a capitalised word that is neither time,
  // digit-bearing nor action goes into people, subjects and objects. Time words are kept out of
  // people.
  if (word.capitalised && !time_word) profile.people.insert(word.key);
  if (time_word || word.has_digit) {
    profile.times.insert(word.key);
  } else if (looks_like_action(word.key)) {
    profile.actions.insert(word.key);
  } else {
    profile.subjects.insert(word.key);
    profile.objects.insert(word.key);
  }
}

std::optional<Date> date_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return kelvarin::query::query_semantics::parse_reference_date(*text);
}

ConnectedSegmentExpansion expansion_record(std::string_view candidate, std::string_view chosen,
                                           ConnectionMatch match) {
  ConnectedSegmentExpansion record;
  record.segment_id = std::string(candidate);
  record.connected_to = std::string(chosen);
  // These entries point into match, so the kinds have to be read before the vectors are moved into
  // the record below.
  const std::pair<std::string_view, const std::vector<std::string>*> kinds[] = {
      {"person", &match.people},
      {"subject", &match.subjects},
      {"time", &match.times},
      {"action", &match.actions},
      {"object", &match.objects}};
  for (const auto& [word, values] : kinds) {
    if (!values->empty()) record.connection_types.emplace_back(word);
  }
  record.shared_people = std::move(match.people);
  record.shared_subjects = std::move(match.subjects);
  record.shared_times = std::move(match.times);
  record.shared_actions = std::move(match.actions);
  record.shared_objects = std::move(match.objects);
  record.score = match.score;
  return record;
}

// Lower score first, a NaN lowest.
bool score_below(float a, float b) {
  // Any plain comparison with a NaN is false, which would make it look equal to every score. Two
  // NaNs count as equal here, so the caller can fall through to comparing ids.
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan != b_nan) return a_nan;
  return !a_nan && a < b;
}

}  // namespace

bool route_order_before(const SegmentRoute& a, const SegmentRoute& b) {
  return weight_order_before(a.segment_id, a.score, b.segment_id, b.score);
}

void sort_routes(std::vector<SegmentRoute>& routes) {
  std::stable_sort(routes.begin(), routes.end(), route_order_before);
}

const model::MemoryIndexSegment* segment_by_id(const SegmentCatalog& catalog,
                                               std::span<const model::MemoryIndexSegment> segments,
                                               std::string_view segment_id) {
  // The result points into the caller's segment list and lives no longer than that list. An
  // unknown id, a position past the end and an id mismatch all give null.
  auto it = catalog.segment_positions.find(segment_id);
  if (it == catalog.segment_positions.end() || it->second >= segments.size()) return nullptr;
  const model::MemoryIndexSegment& segment = segments[it->second];
  // A segment list other than the catalog's own must not hand out a different segment.
  return segment.segment_id == segment_id ? &segment : nullptr;
}

SegmentConnectionProfile query_connection_profile(
    const kelvarin::query::classification::QueryClassification& classification) {
  SegmentConnectionProfile profile;
  for (const kelvarin::query::classification::ConnectionWord& word :
       classification.connection_words)
    add_query_word(profile, word);
  return profile;
}

float typed_evidence_route_score(const SegmentConnectionProfile& query_profile,
                                 const SegmentConnectionProfile& segment_profile) {
  auto shared = [](const TermSet& a, const TermSet& b) {
    return static_cast<float>(sorted_set_intersection(a, b).size());
  };
  const float p = shared(query_profile.people, segment_profile.people);
  const float s = shared(query_profile.subjects, segment_profile.subjects);
  const float t = shared(query_profile.times, segment_profile.times);
  const float a = shared(query_profile.actions, segment_profile.actions);
  const float o = shared(query_profile.objects, segment_profile.objects);
  const int kinds = (p > 0) + (s > 0) + (t > 0) + (a > 0) + (o > 0);
  // One shared kind is not enough evidence, however many values it shares. Two kinds start at
  // 0.35, and each further kind adds as much again.
  if (kinds < 2) return 0.0f;
  float score = 0.35f * static_cast<float>(kinds - 1);
  // The caps stop a long list of shared values from outweighing variety. One shared person and one
  // shared subject give 0.35 + 1.4 + 0.75, plus 1.0 for having a person, which is 3.5.
  score += 1.4f * std::min(p, 3.0f);
  score += 0.75f * std::min(s, 4.0f);
  score += 1.0f * std::min(t, 2.0f);
  score += 0.7f * std::min(a, 3.0f);
  score += 0.55f * std::min(o, 4.0f);
  if (p > 0) score += 1.0f;
  if (t > 0) score += 0.8f;
  if (s > 0 && a > 0) score += 0.75f;
  if (s > 0 && o > 0) score += 0.55f;
  if (o > 0 && a > 0) score += 0.9f;
  return score;
}

float segment_temporal_route_boost(const model::MemoryIndexSegment& segment,
                                   const kelvarin::query::TemporalQueryContext& context) {
  if (!context.explicit_temporal && !context.time_hint) return 0.0f;
  std::optional<Date> reference = date_of(context.anchor_date);
  if (!reference) reference = date_of(context.window_end);
  // At least 1, because the closeness below divides by it.
  const uint64_t window = std::max<uint64_t>(context.window_days, 1);
  float boost = 0.0f;
  if (reference) {
    float closeness = 0.0f;
    float hint_bonus = 0.0f;
    for (const Date& date : segment.record_dates()) {
      const int64_t days = date - *reference;
      // The sign is tested first because a negative difference cast to unsigned would become huge
      // and fail the window test.
      if (days <= 0 || static_cast<uint64_t>(days) <= window) {
        // A date on or before the reference clamps to 1, however old it is; only later dates fade.
        // With a window of 10, a date 5 days after the reference gives 0.5.
        const float near =
            std::clamp(1.0f - static_cast<float>(days) / static_cast<float>(window), 0.0f, 1.0f);
        closeness = std::max(closeness, near);
      }
      float bonus = 0.0f;
      // Judged apart from the window: a date 20 days after the reference with a window of 10 has
      // no closeness, yet still earns 0.22 under a Present hint.
      if (context.time_hint) {
        switch (*context.time_hint) {
          case TemporalQueryHint::Past:
            if (days <= 0) bonus = 0.18f;
            break;
          case TemporalQueryHint::Present:
          case TemporalQueryHint::Ongoing:
            if (days < 31) bonus = 0.22f;
            break;
          case TemporalQueryHint::Mixed:
            if (days <= 30) bonus = 0.12f;
            break;
        }
      }
      // Closeness and bonus keep separate maxima, so the two may come from different dates of the
      // segment.
      hint_bonus = std::max(hint_bonus, bonus);
    }
    boost = closeness + hint_bonus;
  }
  // Applies without a reference date too, so a query with just a time hint can still get 0.08.
  // With closeness 0.5 and a Present bonus of 0.22 the total is 0.80.
  if (segment.index &&
      std::any_of(segment.index->docs().entries().begin(), segment.index->docs().entries().end(),
                  [](const auto& e) { return !e.second.temporal_terms.empty(); })) {
    boost += 0.08f;
  }
  return std::min(boost, 1.0f);
}

float selected_connection_support(std::string_view segment_id, std::span<const SegmentRoute> routes,
                                  const SegmentConnectionProfile* profile,
                                  const TextKeyMap<SegmentConnectionProfile>& profiles) {
  if (profile == nullptr) return 0.0f;
  float best = 0.0f;
  for (const SegmentRoute& route : routes) {
    // A segment would match its own profile, so it must not count as its own support.
    if (route.segment_id == segment_id) continue;
    auto other = profiles.find(route.segment_id);
    if (other == profiles.end()) continue;
    if (std::optional<ConnectionMatch> match = connection_match(*profile, other->second))
      best = std::max(best, match->score);
  }
  return best;
}

std::pair<std::vector<SegmentRoute>, std::vector<ConnectedSegmentExpansion>>
expand_connected_segments(std::span<const SegmentRoute> selected,
                          std::span<const SegmentRoute> routes,
                          std::span<const model::MemoryIndexSegment> segments, size_t limit,
                          const kelvarin::query::TemporalQueryContext& context,
                          const SegmentCatalog& catalog) {
  std::vector<SegmentRoute> result(selected.begin(), selected.end());
  std::vector<ConnectedSegmentExpansion> expansions;
  // Nothing to connect to or no room: the selected routes go back in the order they came, without
  // the final sort.
  if (selected.empty() || limit == 0) return {std::move(result), std::move(expansions)};

  TermSet chosen;
  for (const SegmentRoute& route : selected)
    chosen.insert(route.segment_id);

  // Candidates: the head of the routing order and the typed neighbours of the chosen segments.
  const size_t head = std::min({std::max(3 * limit, limit + 5), kCandidateCap, routes.size()});
  TermSet candidate_ids;
  for (size_t i = 0; i < head; ++i)
    candidate_ids.insert(routes[i].segment_id);
  for (const SegmentRoute& route : selected) {
    auto profile = catalog.connection_profiles.find(route.segment_id);
    if (profile == catalog.connection_profiles.end() || !profile->second) continue;
    candidate_ids.merge(catalog.typed_candidate_segment_ids(*profile->second));
  }
  for (const std::string& id : chosen)
    candidate_ids.erase(id);
  // Comes after the chosen ids are erased, so that they do not take up places under the cap.
  retain_hashset(candidate_ids, kCandidateCap);

  std::vector<SegmentRoute> candidates;
  candidates.reserve(candidate_ids.size());
  for (const std::string& id : candidate_ids) {
    // Searches all routes and not just the head, since a typed neighbour may stand further down.
    // One that was not routed at all starts from score 0 and has to rely on its match.
    auto found = std::find_if(routes.begin(), routes.end(),
                              [&](const SegmentRoute& r) { return r.segment_id == id; });
    candidates.push_back(found != routes.end() ? *found : SegmentRoute{id, 0.0f, false});
  }

  // Query-private copies of the profiles, with the query's date marker.
  TextKeyMap<SegmentConnectionProfile> profiles;
  auto add_profile = [&](const std::string& id) {
    const model::MemoryIndexSegment* segment = segment_by_id(catalog, segments, id);
    auto profile = catalog.connection_profiles.find(id);
    if (segment == nullptr || profile == catalog.connection_profiles.end() || !profile->second)
      return;
    // Has to be a copy: the catalog's profile is shared and const, and the signal added next
    // belongs to this query alone.
    SegmentConnectionProfile copy = *profile->second;
    add_query_temporal_connection_signal(copy, *segment, context);
    profiles.insert_or_assign(id, std::move(copy));
  };
  for (const std::string& id : candidate_ids)
    add_profile(id);
  for (const std::string& id : chosen)
    add_profile(id);

  std::vector<std::pair<SegmentRoute, ConnectedSegmentExpansion>> pairs;
  for (const SegmentRoute& candidate : candidates) {
    auto own = profiles.find(candidate.segment_id);
    // add_profile stores nothing for an id without a segment in the list or without a profile, and
    // such a candidate is dropped here.
    if (own == profiles.end()) continue;
    std::optional<ConnectedSegmentExpansion> best;
    for (const SegmentRoute& route : selected) {
      auto other = profiles.find(route.segment_id);
      if (other == profiles.end()) continue;
      std::optional<ConnectionMatch> match = connection_match(own->second, other->second);
      if (!match) continue;
      // On equal scores the later chosen route wins.
      if (!best || !(match->score < best->score))
        best = expansion_record(candidate.segment_id, route.segment_id, std::move(*match));
    }
    if (!best || best->score < kMinConnectionScore) continue;
    pairs.emplace_back(candidate, std::move(*best));
  }
  // Match strength decides who is tried first, and the routing score only breaks ties. This
  // matters because free places go to the first in line and at most one swap follows.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.second.score != b.second.score) return a.second.score > b.second.score;
    return route_order_before(a.first, b.first);
  });

  for (auto& [route, record] : pairs) {
    if (chosen.contains(route.segment_id)) continue;
    const float combined = route.score + kCombinedMatchShare * record.score;
    // The route carries the combined score from here on, into later weakest-route comparisons and
    // the final sort. A route score of 2.0 with a match of 3.0 becomes 2.3.
    route.score = combined;
    if (result.size() < limit) {
      chosen.insert(route.segment_id);
      record.reason = "added";
      result.push_back(route);
      expansions.push_back(std::move(record));
      continue;
    }
    // The weakest route: least connected to the others, then lowest score, then greatest id.
    size_t weakest = 0;
    // Worked out afresh for each candidate, because routes added earlier in this loop both need
    // support and give it.
    std::vector<float> support(result.size(), 0.0f);
    if (!profiles.empty()) {
      for (size_t i = 0; i < result.size(); ++i) {
        auto profile = profiles.find(result[i].segment_id);
        support[i] = selected_connection_support(
            result[i].segment_id, result, profile == profiles.end() ? nullptr : &profile->second,
            profiles);
      }
    }
    for (size_t i = 1; i < result.size(); ++i) {
      const SegmentRoute& r = result[i];
      const SegmentRoute& w = result[weakest];
      bool weaker = false;
      if (support[i] != support[weakest]) {
        weaker = support[i] < support[weakest];
      } else if (score_below(r.score, w.score) || score_below(w.score, r.score)) {
        // Two NaN scores, like two equal ones, fail both tests and leave the choice to the id, so
        // the outcome is the same on every run.
        weaker = score_below(r.score, w.score);
      } else {
        weaker = r.segment_id > w.segment_id;
      }
      if (weaker) weakest = i;
    }
    // Skips only when both tests fail. Against a weakest score of 3.0, a combined 2.5 with a match
    // of 2.0 is passed over, since 2.85 < 3.0; a combined 2.7 gets in, as does any score with a
    // match of 2.52 or more. Later candidates are still tried, as theirs may be higher.
    if (combined + kSwapMargin < result[weakest].score && record.score < kSwapMatchScore) continue;
    // Copied before the slot is overwritten, because the erase and the reason text below still
    // need the id.
    const std::string replaced = result[weakest].segment_id;
    // Filling the gap with the last route avoids shifting the rest but breaks their order, which
    // the sort after the loop restores.
    result[weakest] = std::move(result.back());
    result.pop_back();
    chosen.erase(replaced);
    chosen.insert(route.segment_id);
    record.reason = "swapped_out:" + replaced;
    result.push_back(route);
    expansions.push_back(std::move(record));
    // One swap per call, so a chain of candidates cannot replace the original selection piece by
    // piece.
    break;
  }
  sort_routes(result);
  return {std::move(result), std::move(expansions)};
}

}  // namespace kelvarin::segments::catalog
