// The corpus path of `kelvarin query`, `kelvarin context` and `kelvarin index` through the built
// program: a path that names nothing is an error that leaves nothing behind, and pages whose file
// names are not UTF-8 stay apart under ids that name their bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/adapters/workspace_fixture.hpp"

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

std::vector<std::string> hit_ids(const std::string& out) {
  std::vector<std::string> ids;
  const json parsed = json::parse(out);
  for (const json& hit : parsed.at("results"))
    ids.push_back(hit.at("doc_id").get<std::string>());
  return ids;
}

// "x\xe9.md" and "x\xe8.md" are two pages, each found by its own words under an id that names its
// bad byte, cold and from the cache; a valid name that reads like the escape of one of them, and
// one holding "%", keep their own names.
TEST(CorpusPathEndToEnd, NamesNotUtf8AreTwoPages) {
  const ScopedEnv tz("TZ", "UTC");
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent/python3");
  TempDir dir("corpus-path-e2e");
  const fs::path pages = dir.path() / "pages";
  write_file(pages / "x\xe9.md", "# Tarragon\n\nThe tarragon beds need shade in July.\n");
  write_file(pages / "x\xe8.md", "# Marjoram\n\nThe marjoram pots dry out by noon.\n");
  write_file(pages / "x%E9.md", "# Chervil\n\nThe chervil row bolts early.\n");
  write_file(pages / "x\uFFFDE8.md", "# Sorrel\n\nThe sorrel patch spreads by runners.\n");
  const fs::path cwd = dir.path() / "cwd";
  fs::create_directories(cwd);

  struct Case {
    const char* words;
    const char* id;
  };
  const std::vector<Case> cases = {
      {"tarragon beds shade", "x\uFFFDE9.md"},
      {"marjoram pots noon", "x\uFFFDE8.md"},
      {"chervil row bolts", "x%E9.md"},
      {"sorrel patch runners", "x\uFFFDEF\uFFFDBF\uFFFDBDE8.md"},
  };
  for (int pass = 0; pass < 2; ++pass) {  // cold, then from the cache
    for (const Case& c : cases) {
      const ProgramRun run = kelvarin(heuristic({"query", c.words, pages.string()}), cwd);
      ASSERT_EQ(run.status, 0) << run.err;
      const std::vector<std::string> ids = hit_ids(run.out);
      ASSERT_FALSE(ids.empty()) << c.words << "\n" << run.out;
      EXPECT_EQ(ids.front(), c.id) << c.words << " (pass " << pass << ")\n" << run.out;
    }
  }

  const ProgramRun index = kelvarin(heuristic({"index", pages.string()}), cwd);
  ASSERT_EQ(index.status, 0) << index.err;
  std::vector<std::string> docs;
  const json dump = json::parse(index.out);
  for (const auto& [id, doc] : dump.at("docs").items())
    docs.push_back(id);
  EXPECT_EQ(docs, (std::vector<std::string>{"x%E9.md", "x\uFFFDE8.md", "x\uFFFDE9.md",
                                            "x\uFFFDEF\uFFFDBF\uFFFDBDE8.md"}));
}

}  // namespace
}  // namespace kelvarin::testing
