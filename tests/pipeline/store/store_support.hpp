// Helpers of the store tests: small documents, whole-file reads and golden comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "index/model/search_results.hpp"
#include "source.hpp"

namespace kelvarin::pipeline::store::testing {

inline source::SourceDocument doc(std::string id, std::string content,
                                  std::optional<std::string> timestamp = std::nullopt,
                                  std::optional<std::string> group = std::nullopt) {
  source::SourceDocument d;
  d.source = "kelvarin://memory/" + id;
  d.doc_id = std::move(id);
  d.doc_length = content.size();
  d.content = std::move(content);
  d.concept_ = d.doc_id;
  d.timestamp = std::move(timestamp);
  d.group_id = std::move(group);
  return d;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Compares with tests/fixtures/store/{name}; KELVARIN_UPDATE_GOLDEN=1 rewrites it instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(KELVARIN_FIXTURES_DIR) + "/store/" + name;
  if (std::getenv("KELVARIN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
    return;
  }
  EXPECT_EQ(actual, read_file(path)) << "golden file " << path;
}

// (doc id, score) of each hit, in order.
inline std::vector<std::pair<std::string, float>> ranked(
    const std::vector<index::model::SearchResult>& hits) {
  std::vector<std::pair<std::string, float>> out;
  for (const auto& hit : hits)
    out.emplace_back(hit.doc_id, hit.score);
  return out;
}

}  // namespace kelvarin::pipeline::store::testing
