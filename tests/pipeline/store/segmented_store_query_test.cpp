// Queries of a segmented store through the store's own entry, in both segmented modes, with and
// without the fused corpus-wide arm.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/store_support.hpp"
#include "query/query_plan.hpp"
#include "segments/segmented.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store {
namespace {

using segments::routing::SegmentRoutingStrategy;

// Runs searches against stores written to disk from the segmented fixture documents, once for each
// of four option sets. Each set gets its own store in its own directory, which is searched at
// three result limits with stderr required to stay empty, then once more with timings on. The
// checks cover the group of the best hit, the number of hits and the timing lines, but no scores.
IndexStore fixture_store(const std::filesystem::path& root,
                         const config::PipelineOptions& options) {
  return testing::persisted_store(root, options, testing::segmented_fixture_documents());
}

TEST(SegmentedStoreQueryTest, BothModesWithAndWithoutFusion) {
  struct Case {
    std::string name;
    config::IndexMode mode;
    bool fuse;
    // Each text stops at the equals sign, so the measured time that follows it does not matter.
    std::vector<std::string> timing_lines;
  };
  // Fusion leaves the expected lines of the segmented mode unchanged, but in the adaptive mode
  // query_terms_ms stands where segment_bm25_ms and reduction_ms are expected without it.
  const std::vector<Case> cases = {
      {"Segmented",
       config::IndexMode::segmented(SegmentRoutingStrategy::LocalDistinctiveness, 3),
       false,
       {"query_timing filter_ms=", "query_timing query_terms_ms=", "query_timing segmented_ms="}},
      {"Segmented, fused",
       config::IndexMode::segmented(SegmentRoutingStrategy::LocalDistinctiveness, 3),
       true,
       {"query_timing filter_ms=", "query_timing query_terms_ms=", "query_timing segmented_ms="}},
      {"Adaptive",
       config::IndexMode::adaptive(SegmentRoutingStrategy::Sparse, 1, 3),
       false,
       {"query_timing filter_ms=", "query_timing enrichment_ms=", "query_timing segment_bm25_ms=",
        "query_timing reduction_ms=", "query_timing segmented_ms="}},
      {"Adaptive, fused",
       config::IndexMode::adaptive(SegmentRoutingStrategy::Sparse, 1, 3),
       true,
       {"query_timing filter_ms=", "query_timing enrichment_ms=", "query_timing query_terms_ms=",
        "query_timing segmented_ms="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the store, so it is destroyed after it.
    kelvarin::testing::TempDir dir("segmented-store-query");
    config::PipelineOptions options = segmented_store_options();
    options.index_mode = c.mode;
    options.fuse_global = c.fuse;
    const IndexStore store = fixture_store(dir.path(), options);
    // The next check dereferences the snapshot, so a null one has to end the test here.
    ASSERT_NE(store.snapshot(), nullptr);
    ASSERT_TRUE(
        std::holds_alternative<config::MemoryIndexSnapshot::Segmented>(store.snapshot()->layout));

    for (const uint64_t top_k : {1u, 3u, 8u}) {
      SCOPED_TRACE(top_k);
      const kelvarin::testing::ScopedEnv env("KELVARIN_QUERY_TIMINGS", nullptr);
      ::testing::internal::CaptureStderr();
      auto hits = store.query_prepared_cached(
          query::query_plan::PreparedQuery::new_("chess tournament"), top_k, {});
      // Reading the captured text also ends the capture. This comes before the assertions that can
      // return early, since gtest allows one stderr capture at a time.
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      ASSERT_TRUE(hits.ok()) << hits.error().to_string();
      ASSERT_FALSE(hits->empty());
      // The limit is an upper bound: fewer than 8 hits pass, while a limit of 1 leaves exactly
      // one, as the list is not empty.
      EXPECT_LE(hits->size(), top_k);
      EXPECT_EQ(hits->front().group_id, "g5");
    }

    // An empty value is enough to make the timing lines appear.
    const kelvarin::testing::ScopedEnv env("KELVARIN_QUERY_TIMINGS", "");
    ::testing::internal::CaptureStderr();
    auto hits = store.query_prepared_cached(
        query::query_plan::PreparedQuery::new_("garden planting"), 3, {});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ(hits->front().group_id, "g1");
    for (const std::string& line : c.timing_lines)
      EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
}

}  // namespace
}  // namespace kelvarin::pipeline::store
