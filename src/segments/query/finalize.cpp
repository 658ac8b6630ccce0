/*
 * Turns the merged hits of several segments into the final ranked list. The plain path sorts the
 * hits one by one, while the session path buckets them by key, sorts each bucket, scores it and
 * then orders the buckets. That sequence matters, since the session score reads the first five
 * hits of a bucket as its best ones. Both paths end in the same cut, so a session can lose its
 * last turns to the limit after they have counted towards its score.
 */
#include "segments/query/finalize.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "segments/catalog/catalog.hpp"

namespace kelvarin::segments::query {

namespace {

using index::model::SearchResult;

constexpr std::string_view kTurnMarker = "::turn";
constexpr size_t kFollowers = 4;
constexpr float kFollowerFactor = 0.35f;

// "chat7::turn3" and "chat7::turn12" both give "chat7"; the text is cut at the first marker.
std::string session_key(const SearchResult& result) {
  if (result.group_id) return *result.group_id;
  const size_t turn = result.doc_id.find(kTurnMarker);
  return turn == std::string::npos ? result.doc_id : result.doc_id.substr(0, turn);
}

// Score descending where equal or unordered scores count as equal, then doc_id.
bool session_member_before(const SearchResult& a, const SearchResult& b) {
  if (a.score > b.score) return true;
  if (a.score < b.score) return false;
  return a.doc_id < b.doc_id;
}

struct Session {
  std::string key;
  float score = 0.0f;
  std::vector<SearchResult> results;
};

// Expects a non-empty list already sorted best first: front() is the top score and the next four
// are the followers. Scores of 2.0, 1.0 and -0.5 with three distinct terms, one entity and no
// graph support give 2.0 + 0.35 + 0.075 + 0.05 + 0.12 = 2.595.
float session_score(const std::vector<SearchResult>& results) {
  const float top = results.front().score;
  float follow = 0.0f;
  const size_t end = std::min(results.size(), kFollowers + 1);
  for (size_t i = 1; i < end; ++i) {
    const float score = results[i].score;
    follow += kFollowerFactor * (std::isnan(score) ? 0.0f : std::max(score, 0.0f));
  }
  std::set<std::string_view> terms;
  std::set<std::string_view> entities;
  float graph = 0.0f;
  for (const SearchResult& result : results) {
    for (const std::string& term : result.matched_terms)
      terms.insert(term);
    for (const std::string& entity : result.matched_entities)
      entities.insert(entity);
    graph += result.score_breakdown.graph_link_score + result.score_breakdown.entity_graph_score;
  }
  // A NaN sum counts as the full cap, so graph support adds at most 0.3.
  const float graph_capped = std::isnan(graph) ? 1.5f : std::min(graph, 1.5f);
  float score = top + follow;
  score += 0.025f * static_cast<float>(std::min<size_t>(terms.size(), 8));
  score += 0.05f * static_cast<float>(std::min<size_t>(entities.size(), 6));
  score += 0.04f * static_cast<float>(std::min<size_t>(results.size(), 4));
  score += 0.2f * graph_capped;
  return score;
}

}  // namespace

std::vector<SearchResult> aggregate_segment_results_by_session(std::vector<SearchResult> results) {
  // Sessions in order of first appearance; the final sort orders them.
  std::vector<Session> sessions;
  std::map<std::string, size_t, std::less<>> positions;
  for (SearchResult& result : results) {
    std::string key = session_key(result);
    // The stored index is the slot the new session is about to take; it stays valid when the
    // vector grows, where a pointer would not. The map copies the key, which leaves this one free
    // to move.
    auto [it, inserted] = positions.try_emplace(key, sessions.size());
    if (inserted) sessions.push_back(Session{std::move(key), 0.0f, {}});
    sessions[it->second].results.push_back(std::move(result));
  }
  for (Session& session : sessions) {
    std::stable_sort(session.results.begin(), session.results.end(), session_member_before);
    session.score = session_score(session.results);
    for (SearchResult& result : session.results)
      result.score = session.score;
  }
  std::stable_sort(sessions.begin(), sessions.end(), [](const Session& a, const Session& b) {
    if (a.score > b.score) return true;
    if (a.score < b.score) return false;
    return a.key < b.key;
  });
  std::vector<SearchResult> out;
  // The vector still has its original length here, as only its elements were moved from.
  out.reserve(results.size());
  for (Session& session : sessions) {
    for (SearchResult& result : session.results)
      out.push_back(std::move(result));
  }
  return out;
}

FinalizedSegmentResults finalize_segment_results(std::vector<SearchResult> merged, uint64_t limit,
                                                 bool aggregate_by_session) {
  FinalizedSegmentResults out;
  out.merged_result_count = merged.size();
  if (aggregate_by_session) {
    merged = aggregate_segment_results_by_session(std::move(merged));
  } else {
    std::stable_sort(merged.begin(), merged.end(),
                     [](const SearchResult& a, const SearchResult& b) {
                       const int order = catalog::total_order_compare(a.score, b.score);
                       if (order != 0) return order > 0;
                       return a.doc_id < b.doc_id;
                     });
  }
  if (merged.size() > limit) merged.resize(limit);
  out.final_result_count = merged.size();
  out.results = std::move(merged);
  return out;
}

}  // namespace kelvarin::segments::query
