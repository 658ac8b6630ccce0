// Whether every segment a segmented query ran on answered: the completeness record and its
// failure entries. A segmented query builds them; the index query's diagnostics carry the record
// under "shard_completeness". Output only: nothing reads them back.
//
// JSON (the system's writer, keys in field order):
//   {"expected_segments": [...], "successful_segments": [...],
//    "failures": [{"segment_id": ..., "message": ...}, ...]}
// An empty list is written as [], never left out.
#pragma once

#include <string>
#include <vector>

namespace kelvarin::common::json {
class Writer;
}

namespace kelvarin::segments::model {

// A segment whose query failed.
struct ShardQueryFailure {
  std::string segment_id;
  std::string message;  // the failure text of the segment's execution

  bool operator==(const ShardQueryFailure&) const = default;
};

// Which segments a segmented query expected and which answered.
struct ShardQueryCompleteness {
  std::vector<std::string> expected_segments;    // the queried segments, in route order
  std::vector<std::string> successful_segments;  // in the order their results were merged
  std::vector<ShardQueryFailure> failures;       // in the same order

  bool operator==(const ShardQueryCompleteness&) const = default;
};

void write_json(common::json::Writer& w, const ShardQueryFailure& failure);
void write_json(common::json::Writer& w, const ShardQueryCompleteness& completeness);

}  // namespace kelvarin::segments::model
