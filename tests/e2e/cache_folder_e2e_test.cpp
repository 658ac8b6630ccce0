// The query cache's folder through the built program: the page text it copies is kept from other
// users, and a folder planted as a link to another place is refused without a trace there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "support/file_modes.hpp"
#include "support/temp_dir.hpp"
#include "workspace/adapters/workspace_fixture.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(entry.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A query over a private workspace from another folder: the cache it leaves there is the owner's
// only, folder and files.
TEST(CacheFolderEndToEnd, QueryCacheIsOwnerOnly) {
  FixtureWorkspace ws;
  TempDir cwd("cache-modes-e2e");
  const ProgramRun run =
      kelvarin({"query", "deploy guide", ws.root().string(), "--tier1-ner-provider", "heuristic"},
               cwd.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path cache = cwd.path() / ".kelvarin-cache";
  EXPECT_EQ(mode_of(cache), 0700u);
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(cache)) {
    // The folders inside are reached only through the cache folder.
    if (entry.is_directory()) continue;
    ++files;
    if (entry.path().extension() == ".lock") continue;  // empty
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
  }
  EXPECT_GE(files, 3u);
}

// A cache folder planted as a link: query and index still answer (the index is built in memory,
// with its full-text channel), say once that the cache is refused, and make nothing where the
// link points.
TEST(CacheFolderEndToEnd, LinkedCacheFolderIsRefusedAndLeftEmpty) {
  FixtureWorkspace ws;
  TempDir cwd("cache-link-e2e");
  TempDir target("cache-link-target");
  fs::create_directory_symlink(target.path(), cwd.path() / ".kelvarin-cache");
  struct Case {
    std::vector<std::string> args;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {{"query", "deploy guide", ws.root().string()},
       "warning: unable to persist query cache: .kelvarin-cache is a symbolic link and is "
       "refused\n"},
      {{"index", ws.root().string()},
       "warning: unable to persist query cache: .kelvarin-cache is a symbolic link and is "
       "refused\n"},
  };
  for (Case c : cases) {
    c.args.insert(c.args.end(), {"--tier1-ner-provider", "heuristic"});
    const ProgramRun run = kelvarin(c.args, cwd.path());
    EXPECT_EQ(run.status, 0) << c.args[0] << ": " << run.err;
    EXPECT_NE(run.err.find(c.warning), std::string::npos) << c.args[0] << ": " << run.err;
    EXPECT_EQ(run.err.find("lexical BM25 index disabled"), std::string::npos)
        << c.args[0] << ": " << run.err;
    EXPECT_EQ(entries_under(target.path()), std::vector<std::string>{}) << c.args[0];
    EXPECT_TRUE(fs::is_symlink(cwd.path() / ".kelvarin-cache")) << c.args[0];
  }
}

}  // namespace
}  // namespace kelvarin::testing
