// The corpus path of `kelvarin query`, `kelvarin context` and `kelvarin index` through the built
// program: a path that names nothing is an error that leaves nothing behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/workspace_fixture.hpp"
#include "e2e/program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> heuristic(std::vector<std::string> args) {
  args.insert(args.end(), {"--tier1-ner-provider", "heuristic"});
  return args;
}

// Every command over the corpus fails as inspect-index does for a missing store, prints nothing
// and writes nothing in its working directory: no answer, no cache of an empty corpus.
TEST(CorpusPathEndToEnd, PathThatNamesNothingFailsAndWritesNothing) {
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent/python3");
  TempDir dir("corpus-path-e2e");
  fs::create_symlink("gone", dir.path() / "dangling");
  struct Case {
    const char* name;
    std::vector<std::string> command;  // the corpus path follows
  };
  const std::vector<Case> cases = {
      {"query", {"query", "tar"}},
      {"context", {"context", "tar"}},
      {"context, simplified", {"context", "tar", "--simplifed"}},
      {"index", {"index"}},
      {"redacted index", {"index", "--redacted"}},
  };
  int k = 0;
  for (const Case& c : cases) {
    for (const fs::path& path : {dir.path() / "no" / "such" / "dir", dir.path() / "dangling"}) {
      const fs::path cwd = dir.path() / ("cwd-" + std::to_string(k++));
      fs::create_directories(cwd);
      std::vector<std::string> args = c.command;
      args.push_back(path.string());
      const ProgramRun run = kelvarin(heuristic(args), cwd);
      EXPECT_EQ(run.status, 1) << c.name << " " << path;
      EXPECT_EQ(run.out, "") << c.name << " " << path;
      EXPECT_EQ(run.err, "Error: index path does not exist: " + path.string() + "\n")
          << c.name << " " << path;
      EXPECT_TRUE(fs::is_empty(cwd)) << c.name << " " << path << " wrote into its folder";
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

// A folder without pages is still a corpus: it answers nothing, successfully.
TEST(CorpusPathEndToEnd, EmptyFolderIsACorpus) {
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent/python3");
  TempDir dir("corpus-path-e2e");
  fs::create_directories(dir.path() / "pages");
  fs::create_directories(dir.path() / "cwd");
  const ProgramRun run =
      kelvarin(heuristic({"index", (dir.path() / "pages").string()}), dir.path() / "cwd");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out).at("docs"), json::object());
}

}  // namespace
}  // namespace kelvarin::testing
