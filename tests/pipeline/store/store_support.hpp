// Helpers of the store tests: small documents, whole-file reads and golden comparisons.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "index/model/search_results.hpp"
#include "pipeline/store/index_store.hpp"
#include "query/query_plan.hpp"
#include "records/source.hpp"

namespace kelvarin::pipeline::store::testing {

inline records::source::SourceDocument doc(std::string id, std::string content,
                                           std::optional<std::string> timestamp = std::nullopt,
                                           std::optional<std::string> group = std::nullopt) {
  records::source::SourceDocument d;
  d.source = "kelvarin://memory/" + id;
  d.doc_id = std::move(id);
  d.doc_length = content.size();
  d.content = std::move(content);
  d.concept_ = d.doc_id;
  d.timestamp = std::move(timestamp);
  d.group_id = std::move(group);
  return d;
}

// The document with one filter pair more.
inline records::source::SourceDocument with_filter(records::source::SourceDocument d,
                                                   std::string key, std::string value) {
  d.filters.insert_or_assign(std::move(key), std::move(value));
  return d;
}

// 30 documents in the groups g0..g5, each group about one topic: the segmented stores' fixture.
inline std::vector<records::source::SourceDocument> segmented_fixture_documents() {
  static constexpr std::array<const char*, 6> kTopics = {"jazz concerts",   "garden planting",
                                                         "budget planning", "mountain hiking",
                                                         "kitchen remodel", "chess tournament"};
  std::vector<records::source::SourceDocument> docs;
  for (int i = 0; i < 30; ++i) {
    const int g = i % 6;
    docs.push_back(doc(fmt::format("doc-{:02}", i),
                       fmt::format("# Note {}\nWe talked about {} on day {}. The {} went well.", i,
                                   kTopics[g], i, kTopics[g]),
                       fmt::format("2024-05-{:02}", 1 + i % 20), fmt::format("g{}", g)));
  }
  return docs;
}

// A store in `root` opened with `options`, holding `documents`, published and persisted.
inline IndexStore persisted_store(const std::filesystem::path& root,
                                  const config::PipelineOptions& options,
                                  const std::vector<records::source::SourceDocument>& documents) {
  auto store = IndexStore::at_path(root, options);
  EXPECT_TRUE(store.ok()) << store.error().to_string();
  for (const auto& d : documents)
    store->upsert(d);
  auto refreshed = store->refresh_internal(true);
  EXPECT_TRUE(refreshed.ok()) << refreshed.error().to_string();
  return std::move(store).value();
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry under `root` by relative path: directories as "dir", files as their size, time of
// last change and bytes. Equal listings mean nothing was written, added or removed.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(entry.path(), root).generic_string();
    if (entry.is_directory()) {
      out[rel] = "dir";
      continue;
    }
    out[rel] =
        fmt::format("{} bytes, changed {}: {}", entry.file_size(),
                    entry.last_write_time().time_since_epoch().count(), read_file(entry.path()));
  }
  return out;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Takes the file checksums out of the store's `metadata.json`, as a store written before they
// were kept has none: a test that changes a store file by hand then has it read as it is.
inline void drop_file_checksums(const std::filesystem::path& root) {
  auto metadata = StoreMetadata::from_json(read_file(root / "metadata.json"));
  ASSERT_TRUE(metadata.ok()) << metadata.error().to_string();
  metadata->file_checksums.clear();
  write_file(root / "metadata.json", metadata->to_json_pretty());
}

// Takes the layout out of the store's `metadata.json`, as a store written before it was kept has
// none: its layout is then guessed from its files.
inline void drop_index_layout(const std::filesystem::path& root) {
  auto metadata = StoreMetadata::from_json(read_file(root / "metadata.json"));
  ASSERT_TRUE(metadata.ok()) << metadata.error().to_string();
  metadata->index_layout.reset();
  write_file(root / "metadata.json", metadata->to_json_pretty());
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

// The ranked top 8 of each query, an empty list for a query that failed (and the test with it).
inline std::vector<std::vector<std::pair<std::string, float>>> answers(
    const IndexStore& store, const std::vector<std::string>& queries) {
  std::vector<std::vector<std::pair<std::string, float>>> out;
  for (const std::string& q : queries) {
    auto hits = store.query_prepared_cached(query::query_plan::PreparedQuery::new_(q), 8, {});
    EXPECT_TRUE(hits.ok()) << hits.error().to_string();
    out.push_back(hits.ok() ? ranked(*hits) : std::vector<std::pair<std::string, float>>{});
  }
  return out;
}

// Writes the store's edits by a persisting refresh, or by a checkpoint of a build view as the
// resident's writer takes one (build, prepare, write, mark persisted, adopt the view).
inline void write_edits(IndexStore& store, bool checkpoint) {
  if (!checkpoint) {
    ASSERT_TRUE(store.refresh_internal(true).ok());
    return;
  }
  auto view = store.publication_build_view();
  ASSERT_TRUE(view.ok());
  const std::set<std::string> covered = view->changed_since_snapshot();
  ASSERT_TRUE(view->build_prepared_snapshot().ok());
  auto payload = view->prepare_checkpoint();
  ASSERT_TRUE(payload.ok());
  ASSERT_TRUE(store.checkpoint_publication_view(*view, *payload).ok());
  store.mark_persisted(view->snapshot_revision());
  ASSERT_TRUE(store.accept_publication_view(*view, covered));
}

// The documents of a map by id, in its order.
inline std::vector<records::source::SourceDocument> values_of(
    const std::map<std::string, records::source::SourceDocument>& by_id) {
  std::vector<records::source::SourceDocument> out;
  for (const auto& [id, d] : by_id)
    out.push_back(d);
  return out;
}

}  // namespace kelvarin::pipeline::store::testing
