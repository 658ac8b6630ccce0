// The memory index with its full-text index: built and reloaded beside a kept directory or in
// memory, the failure that leaves it out, and statistics over several indexes.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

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

// Holds this process's file size limit at `bytes` (writes past it fail with EFBIG instead of
// raising SIGXFSZ) and sends standard error into a pipe, until text() gives back both.
class SmallFileLimit {
 public:
  explicit SmallFileLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::fflush(stderr);
    stderr_ = ::dup(STDERR_FILENO);
    if (::pipe(pipe_) == 0) ::dup2(pipe_[1], STDERR_FILENO);
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~SmallFileLimit() {
    restore();
    if (pipe_[0] >= 0) ::close(pipe_[0]);
  }

  // Restores the limit and standard error; what was written to standard error meanwhile.
  std::string text() {
    restore();
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (stderr_ < 0) return;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, handler_);
    ::fflush(stderr);
    ::dup2(stderr_, STDERR_FILENO);
    ::close(stderr_);
    ::close(pipe_[1]);
    stderr_ = -1;
  }

  rlimit saved_{};
  void (*handler_)(int) = nullptr;
  int stderr_ = -1;
  int pipe_[2] = {-1, -1};
};

// A write of the full-text index that fails (here at the file size limit, which binds root too)
// is named in the warning with its cause, and control characters in the path are shown escaped:
// the warning stays one line that says why.
TEST(MemoryIndexLexicalTest, FailedFullTextWriteWarnsWithItsCause) {
  struct Case {
    const char* folder;
    const char* shown;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\x1b[31m\nb", "a\\e[31m\\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    kelvarin::testing::TempDir dir("lexical");
    const std::string lexical = (dir.path() / c.folder / "lexical").string();
    SmallFileLimit limit(64);
    MemoryIndex index =
        MemoryIndex::from_records_internal(small_corpus(), {.lexical_directory = lexical});
    const std::string err = limit.text();
    EXPECT_EQ(index.lexical(), nullptr);
    const std::string shown_dir = dir.path().string() + "/" + c.shown + "/lexical/";
    EXPECT_TRUE(err.starts_with("warning: lexical BM25 index disabled: writing " + shown_dir))
        << err;
    EXPECT_TRUE(err.ends_with(": File too large\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  }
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
