// The memory index with its full-text index: built and reloaded beside a kept directory or in
// memory, the failure that leaves it out, and statistics over several indexes.
#include <gtest/gtest.h>

#include <filesystem>

#include "index/model/global_stats.hpp"
#include "index/index_fixture.hpp"
#include "index/model/memory_index.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::index {
namespace {

using model::MemoryIndex;
using namespace testing;  // NOLINT

TEST(MemoryIndexLexicalTest, CoreRoundTripWithAndWithoutDirectory) {
  kelvarin::testing::TempDir dir("lexical");
  const auto records = small_corpus();
  for (const bool with_directory : {false, true}) {
    SCOPED_TRACE(with_directory ? "directory" : "in memory");
    std::optional<std::string> lexical_dir;
    if (with_directory) lexical_dir = dir / "lexical";
    MemoryIndex built = MemoryIndex::from_records_internal(
        records, {.lexical_directory = lexical_dir, .text_rerank_lcs = true});
    ASSERT_NE(built.lexical(), nullptr);
    const std::string core = dir / (with_directory ? "dir.core.bin" : "mem.core.bin");
    ASSERT_TRUE(built.save_binary_core(core).ok());
    auto loaded = MemoryIndex::load_with_binary_core(
        records, core, {.lexical_directory = lexical_dir, .text_rerank_lcs = true});
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    ASSERT_NE(loaded->lexical(), nullptr);
    expect_same_tables(built, *loaded);

    for (const char* query : {"gateway berlin", "jazz club", "nothing matches"}) {
      auto a = built.lexical_bm25_with_doc_filter(query, 10, nullptr, nullptr);
      auto b = loaded->lexical_bm25_with_doc_filter(query, 10, nullptr, nullptr);
      ASSERT_TRUE(a.ok() && b.ok()) << query;
      EXPECT_EQ(*a, *b) << query;
    }
    auto hits = loaded->lexical_bm25_with_doc_filter("gateway", 10, nullptr, nullptr);
    ASSERT_TRUE(hits.ok());
    EXPECT_TRUE(hits->contains("doc:alpha"));
  }
}

TEST(MemoryIndexLexicalTest, FailedFullTextBuildLeavesItOut) {
  kelvarin::testing::TempDir dir("lexical");
  // The full-text build refuses a directory reached through a symbolic link.
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  ::testing::internal::CaptureStderr();
  MemoryIndex index = MemoryIndex::from_records_internal(
      small_corpus(), {.lexical_directory = dir / "link/lexical"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(index.lexical(), nullptr);
  EXPECT_EQ(err.rfind("warning: lexical BM25 index disabled: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(index.doc_u32_to_id().size(), 3u);  // everything else is there
  auto hits = index.lexical_bm25_with_doc_filter("gateway", 10, nullptr, nullptr);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
}

TEST(MemoryIndexLexicalTest, GlobalStatisticsOverMemoryIndexes) {
  auto records = small_corpus();
  MemoryIndex first = MemoryIndex::from_records_internal({records[0], records[1]});
  MemoryIndex second = MemoryIndex::from_records_internal({records[2]});
  MemoryIndex none = MemoryIndex::from_records_internal(
      {records[2]}, {.lexical_build = model::LexicalBuild::kSkip});
  const MemoryIndex* indexes[] = {&first, &second, &none};
  auto stats = model::GlobalBm25Statistics::from_indexes(indexes);
  EXPECT_EQ(stats.generation(), 0u);
  auto docs = stats.total_num_docs();
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(*docs, 3u);
  auto with_generation = model::GlobalBm25Statistics::from_indexes_with_generation(indexes, 42);
  EXPECT_EQ(with_generation.generation(), 42u);
  EXPECT_EQ(*with_generation.total_num_docs(), 3u);
}

}  // namespace
}  // namespace kelvarin::index
