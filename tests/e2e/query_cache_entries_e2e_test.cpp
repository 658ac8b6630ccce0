// The entries of the query cache through the built program: one corpus is one entry whatever its
// path's spelling, and a working folder keeps a few entries, the newest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "engine/query_cache.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/adapters/workspace_fixture.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

ProgramRun query(const fs::path& cwd, const std::string& corpus) {
  return kelvarin({"query", "heron nest", corpus, "--tier1-ner-provider", "heuristic"}, cwd);
}

void write_pages(const fs::path& corpus, const std::string& topic) {
  write_file(corpus / "herons.md",
             "# Herons\n\nThe grey heron builds its nest of " + topic + " sticks by the lake.\n");
  write_file(corpus / "garden.md", "# Garden\n\nTomatoes and " + topic + " basil need water.\n");
}

// The keys of the cache records in the folder, sorted.
std::vector<std::string> record_keys(const fs::path& cwd) {
  std::vector<std::string> keys;
  const fs::path cache = cwd / ".kelvarin-cache";
  if (!fs::is_directory(cache)) return keys;
  for (const fs::directory_entry& entry : fs::directory_iterator(cache)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 21 && name.ends_with(".json")) keys.push_back(name.substr(0, 16));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The identity of a file as a rebuild would change it: a save writes a new file and renames it
// over the old one.
std::string identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// "../corpus", "./../corpus", the absolute path and a link to the folder all answer from the one
// entry the first query made: no second record, and its image is not written again.
TEST(QueryCacheEntriesEndToEnd, EverySpellingOfTheCorpusSharesOneEntry) {
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent/python3");
  TempDir root("query-cache-spelling");
  write_pages(root.path() / "corpus", "willow");
  fs::create_directory_symlink(root.path() / "corpus", root.path() / "link");
  const fs::path cwd = root.path() / "work";
  fs::create_directories(cwd);

  const ProgramRun first = query(cwd, "../corpus");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::vector<std::string> keys = record_keys(cwd);
  ASSERT_EQ(keys.size(), 1u);
  const fs::path image = cwd / ".kelvarin-cache" / (keys[0] + ".core.bin");
  const std::string built = identity(image);
  const json answer = json::parse(first.out);
  ASSERT_FALSE(answer.at("results").empty()) << first.out;

  const std::vector<std::string> spellings = {"./../corpus", (root.path() / "corpus").string(),
                                              (root.path() / "corpus/").string(), "../link",
                                              "../corpus"};
  for (const std::string& spelling : spellings) {
    const ProgramRun run = query(cwd, spelling);
    ASSERT_EQ(run.status, 0) << spelling << ": " << run.err;
    EXPECT_EQ(run.err, "") << spelling;
    EXPECT_EQ(json::parse(run.out).at("results"), answer.at("results")) << spelling;
    EXPECT_EQ(record_keys(cwd), keys) << spelling;
    EXPECT_EQ(identity(image), built) << spelling << " rebuilt the index";
  }
}

// Each corpus queried from one working folder adds an entry until the folder holds
// kMaxCacheEntries; the next one removes the entry made longest ago (all its files), and the
// entries kept still answer without a rebuild.
TEST(QueryCacheEntriesEndToEnd, FolderKeepsTheNewestEntries) {
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent/python3");
  TempDir root("query-cache-entries");
  const fs::path cwd = root.path() / "work";
  fs::create_directories(cwd);
  const size_t corpora = engine::query_cache::kMaxCacheEntries + 2;
  std::vector<std::string> keys;  // in the order the corpora were first queried
  for (size_t i = 0; i < corpora; ++i) {
    const std::string corpus = "../corpus" + std::to_string(i);
    write_pages(root.path() / ("corpus" + std::to_string(i)), "topic" + std::to_string(i));
    const std::vector<std::string> before = record_keys(cwd);
    const ProgramRun run = query(cwd, corpus);
    ASSERT_EQ(run.status, 0) << corpus << ": " << run.err;
    std::vector<std::string> after = record_keys(cwd);
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u) << corpus;
    keys.push_back(added[0]);
    EXPECT_EQ(after.size(), std::min(i + 1, engine::query_cache::kMaxCacheEntries)) << corpus;
  }

  // The two oldest are gone whole; the newest are kept.
  const fs::path cache = cwd / ".kelvarin-cache";
  for (size_t i = 0; i < corpora; ++i) {
    const bool kept = i >= corpora - engine::query_cache::kMaxCacheEntries;
    for (const char* suffix : {".json", ".core.bin", ".index"}) {
      EXPECT_EQ(fs::exists(fs::symlink_status(cache / (keys[i] + suffix))), kept)
          << "corpus" << i << suffix;
    }
  }
  const std::string kept_image = identity(cache / (keys[corpora - 1] + ".core.bin"));
  const ProgramRun again = query(cwd, "../corpus" + std::to_string(corpora - 1));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(identity(cache / (keys[corpora - 1] + ".core.bin")), kept_image);
}

}  // namespace
}  // namespace kelvarin::testing
