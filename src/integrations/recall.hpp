// Recall: answers a query from a project's stored memories and documents, once from the command
// line or as a long-lived server over standard input and output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "integrations/corpus_walk_limits.hpp"

namespace kelvarin::common::json {
class Writer;
}  // namespace kelvarin::common::json

namespace kelvarin::integrations::recall {

// One recall query of the command line.
struct RecallRequest {
  std::filesystem::path root;
  std::string query;
  std::vector<std::string> ignore_paths;  // the configuration's list, as written
  std::string store_name;                 // the project's shared memory store to open
  std::uint64_t result_count = 0;         // already clamped to 1..=50
  std::uint64_t max_bytes = 0;
  std::uint64_t max_files = 0;
  std::uint64_t max_depth = 0;
  std::uint64_t max_total_bytes = 0;
};

// One hit of a recall query; its fields come with the recall command.
struct RecallHit {};

// The answer to one query.
struct RecallOutput {
  std::string query;
  std::string root;
  std::uint64_t elapsed_ms = 0;
  std::vector<RecallHit> results;  // best first
};

// JSON: "query", "root", "elapsed_ms", "results" in this order.
void write_json(common::json::Writer& w, const RecallOutput& output);

// Opens the project's shared memory store (re-indexing the project's files when they changed)
// and runs the query; prints nothing.
Result<RecallOutput> recall(const RecallRequest& request);

// Opens the project's document index, prints {"ready":true}, then answers one JSON request line
// with one compact JSON answer line until standard input ends.
Status run_recall_server(const std::filesystem::path& root, const CorpusWalkLimits& limits);

}  // namespace kelvarin::integrations::recall
