/*
 * Checks how a store's index location becomes the paths of its files: a table compares whole path
 * sets for each kind of location, and a second test covers the missing corpus root and shows that
 * resolving creates no directory.
 */
#include "pipeline/store/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::pipeline::store {
namespace {

namespace fs = std::filesystem;

// The layout expected below whichever root was chosen; the semantic and lexical parts are
// directories, the metadata a file.
StorePaths under(const fs::path& root) {
  return {root, root / "lexical", root / "semantic", root / "metadata.json"};
}

TEST(ResolveStorePathsTest, Table) {
  struct Case {
    std::string name;
    config::IndexLocation location;
    std::optional<fs::path> corpus_root;
    StorePaths expected;
  };
  // In-memory locations expect an empty path set even with a corpus root. The corpus root gains a
  // ".kelvarin" directory, while an explicit directory is used as given and stays relative if it
  // was.
  const std::vector<Case> cases = {
      {"in memory", config::IndexLocation::in_memory(), std::nullopt, {}},
      {"in memory ignores a corpus root", config::IndexLocation::in_memory(), "/corpus", {}},
      {"under the corpus root", config::IndexLocation::under_corpus_root(), "/corpus",
       under("/corpus/.kelvarin")},
      {"explicit", config::IndexLocation::explicit_dir("/var/idx"), std::nullopt,
       under("/var/idx")},
      {"explicit wins over a corpus root", config::IndexLocation::explicit_dir("rel/idx"),
       "/corpus", under("rel/idx")},
  };
  for (const Case& c : cases) {
    config::PipelineOptions options;
    options.index_location = c.location;
    auto paths = resolve_store_paths(c.corpus_root, options);
    ASSERT_TRUE(paths.ok()) << c.name;
    EXPECT_EQ(*paths, c.expected) << c.name;
  }
}

TEST(ResolveStorePathsTest, CorpusRootRequiredAndNothingTouched) {
  config::PipelineOptions options;
  options.index_location = config::IndexLocation::under_corpus_root();
  auto paths = resolve_store_paths(std::nullopt, options);
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().message(), "corpus root is required for UnderCorpusRoot");

  const fs::path missing = fs::temp_directory_path() / "kelvarin-paths-test-never-made";
  options.index_location = config::IndexLocation::explicit_dir(missing);
  // Succeeds without a corpus root, which only the under-corpus-root location needs.
  ASSERT_TRUE(resolve_store_paths(std::nullopt, options).ok());
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace kelvarin::pipeline::store
