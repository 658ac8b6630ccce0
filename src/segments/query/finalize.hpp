// The last step of both segmented query paths: order the merged per-segment results, optionally
// regroup them by conversation session so that a session's turns rank together under one session
// score, and cut them to the caller's limit.
//
//   auto out = query::finalize_segment_results(std::move(merged), 10, true);
//   out.results;  out.merged_result_count;  out.final_result_count;
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/model/search_results.hpp"

namespace kelvarin::segments::query {

struct FinalizedSegmentResults {
  std::vector<index::model::SearchResult> results;
  uint64_t merged_result_count = 0;  // the input length
  uint64_t final_result_count = 0;   // the output length
};

// With aggregate_by_session, aggregate_segment_results_by_session; else a stable sort by score
// descending in the total order of 32-bit floats (a positive NaN above +infinity, +0 above -0),
// ties by doc_id ascending. Then the first `limit` results.
FinalizedSegmentResults finalize_segment_results(std::vector<index::model::SearchResult> merged,
                                                 uint64_t limit, bool aggregate_by_session);

// Groups the results by session (the group id, else the doc id up to "::turn", else the whole doc
// id), gives every result its session's score (best score, 0.35 of each of the next four scores,
// small bonuses for distinct matched terms and entities, turns and graph support) and returns the
// sessions best first (ties by session key), each session's results best first (ties by doc_id).
// No result is dropped or merged.
std::vector<index::model::SearchResult> aggregate_segment_results_by_session(
    std::vector<index::model::SearchResult> results);

}  // namespace kelvarin::segments::query
