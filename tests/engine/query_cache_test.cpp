#include "engine/query_cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::engine::query_cache {
namespace {

namespace fs = std::filesystem;
using pipeline::config::ChunkStrategy;
using pipeline::config::Tier1NerProvider;
using pipeline::config::Tier1TermRankerKind;

// The command line's defaults.
QueryCacheSettings defaults(std::string path) {
  QueryCacheSettings s;
  s.path = std::move(path);
  s.ner_provider = Tier1NerProvider::Spacy;
  s.term_ranker = Tier1TermRankerKind::Yake;
  s.spacy_model = "en_core_web_sm";
  s.lang = lang::Lang::Auto;
  s.chunk_strategy = ChunkStrategy::Heading;
  s.chunk_lines = 40;
  s.chunk_overlap = 10;
  s.chunk_target_tokens = 450;
  s.chunk_max_tokens = 800;
  return s;
}

constexpr uint64_t kMaxBytes = 5'000'000;
constexpr uint64_t kMaxFiles = 50'000;
constexpr uint64_t kMaxDepth = 20;
constexpr uint64_t kMaxTotal = 100'000'000;

std::string fingerprint(const std::string& path, uint64_t max_bytes = kMaxBytes,
                        uint64_t max_files = kMaxFiles) {
  return compute_corpus_fingerprint(path, max_bytes, max_files, kMaxDepth, kMaxTotal);
}

void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void set_mtime(const fs::path& path, int64_t seconds) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

// Runs the body with the working directory set to `dir`, as the cache lives relative to it.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~InDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

index::model::DocRecord record(std::string id, std::string content) {
  index::model::DocRecord r;
  r.doc_id = std::move(id);
  r.source = r.doc_id + ".md";
  r.content = std::move(content);
  r.doc_length = r.content.size();
  r.provenance.source = r.source;
  r.provenance.ner_provider = "heuristic";
  r.provenance.term_ranker = "yake";
  r.provenance.index_version = "v1-memory-hybrid";
  return r;
}

index::model::MemoryIndex build_index(const QueryCacheSettings& settings) {
  return index::model::MemoryIndex::from_records_internal(
      {record("a", "the chess club meets on tuesday"), record("b", "garden tomatoes need water")},
      query_cache_lexical_dir(settings).string(), std::nullopt, false, false, false);
}

std::vector<std::string> top_ids(const index::model::MemoryIndex& index, std::string_view query) {
  std::vector<std::string> ids;
  for (const auto& hit : index.query(query, 5))
    ids.push_back(hit.doc_id);
  return ids;
}

TEST(QueryCacheKeyTest, GoldensAndWhatSelectsAnotherCache) {
  EXPECT_EQ(query_cache_key(defaults(".")), "f3fdf739b7f589bd");
  EXPECT_EQ(query_cache_key(defaults("./")), "ed1e4ddc851eb3ca");
  EXPECT_EQ(query_cache_file(defaults(".")), fs::path(".kelvarin-cache/f3fdf739b7f589bd.json"));
  EXPECT_EQ(query_cache_core_file(defaults(".")),
            fs::path(".kelvarin-cache/f3fdf739b7f589bd.core.bin"));
  EXPECT_EQ(query_cache_lexical_dir(defaults(".")),
            fs::path(".kelvarin-cache/f3fdf739b7f589bd.index/lexical"));

  struct Case {
    const char* name;
    void (*change)(QueryCacheSettings&);
  };
  const std::vector<Case> cases = {
      {"ignore_paths", [](QueryCacheSettings& s) { s.ignore_paths = {"drafts/"}; }},
      {"lang", [](QueryCacheSettings& s) { s.lang = lang::Lang::En; }},
      {"provider", [](QueryCacheSettings& s) { s.ner_provider = Tier1NerProvider::Heuristic; }},
      {"ranker", [](QueryCacheSettings& s) { s.term_ranker = Tier1TermRankerKind::Rake; }},
      {"model", [](QueryCacheSettings& s) { s.spacy_model = "zh_core_web_sm"; }},
      {"strategy", [](QueryCacheSettings& s) { s.chunk_strategy = ChunkStrategy::Line; }},
      {"chunk_lines", [](QueryCacheSettings& s) { s.chunk_lines = 41; }},
      {"chunk_max_tokens", [](QueryCacheSettings& s) { s.chunk_max_tokens = 801; }},
  };
  for (const Case& c : cases) {
    QueryCacheSettings changed = defaults(".");
    c.change(changed);
    const std::string key = query_cache_key(changed);
    EXPECT_NE(key, "f3fdf739b7f589bd") << c.name;
    EXPECT_NE(key, "ed1e4ddc851eb3ca") << c.name;
    EXPECT_EQ(key.size(), 16u) << c.name;
  }
}

TEST(QueryCacheFingerprintTest, FollowsTheCorpusWalk) {
  testing::TempDir dir("fingerprint");
  const fs::path root = dir.path() / "project";
  write_file(root / "docs/a-page-with-a-long-name.md", "# A\nalpha\n");
  write_file(root / "docs/b-page-with-a-long-name.md", "# B\nbeta\n");
  write_file(root / "docs/c.md", "# C\ngamma\n");
  write_file(root / "docs/notes.MD", "capitals do not count\n");
  write_file(root / "docs/notes.txt", "nor other extensions\n");
  write_file(root / "docs/big.md", std::string(200, 'x'));
  for (const char* name :
       {"a-page-with-a-long-name.md", "b-page-with-a-long-name.md", "c.md", "big.md", "notes.MD"})
    set_mtime(root / "docs" / name, 1'700'000'000);
  const std::string path = root.string();
  const std::string base = fingerprint(path, 100);
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(fingerprint(path, 100), base) << "stable";

  // Files the walk does not read never change the fingerprint.
  write_file(root / "docs/notes.MD", "changed\n");
  write_file(root / "docs/notes.txt", "changed\n");
  write_file(root / "docs/big.md", std::string(300, 'y'));  // over max_bytes, as before
  EXPECT_EQ(fingerprint(path, 100), base);

  // With max_files 2 the walk stops where the corpus walk does: after the a and b pages, in name
  // order. (Their names are longer than a short-string buffer, so a name that did not outlive
  // its visit would show.)
  const std::string two = fingerprint(path, 100, 2);
  write_file(root / "docs/c.md", "# C\nchanged gamma\n");
  EXPECT_EQ(fingerprint(path, 100, 2), two) << "c.md lies past the limit";
  EXPECT_NE(fingerprint(path, 100), base) << "a content change counts";

  // Touching a page without changing its content counts too.
  const std::string now = fingerprint(path, 100);
  set_mtime(root / "docs/a-page-with-a-long-name.md", 1'700'000'100);
  EXPECT_NE(fingerprint(path, 100), now);

  // No Markdown at all: the hash of the path alone, still 16 digits; the path text counts.
  fs::create_directories(dir.path() / "empty");
  const std::string empty = fingerprint((dir.path() / "empty").string());
  EXPECT_EQ(empty.size(), 16u);
  EXPECT_NE(empty, fingerprint((dir.path() / "empty").string() + "/"));
}

TEST(QueryCacheFingerprintTest, ABareFileNameFingerprintsThatFile) {
  testing::TempDir dir("fingerprint-file");
  InDirectory in(dir.path());
  write_file("page.md", "# Page\none\n");
  const std::string first = fingerprint("page.md");
  const std::string nothing = [] {
    common::hash::SipHasher13 h;
    h.write_str("page.md");
    return common::hash::hex_u64(h.finish());
  }();
  EXPECT_NE(first, nothing) << "the file itself is hashed";
  write_file("page.md", "# Page\ntwo\n");
  EXPECT_NE(fingerprint("page.md"), first);
}

TEST(QueryCacheTest, SaveThenLoadRanksAlike) {
  testing::TempDir dir("query-cache");
  InDirectory in(dir.path());
  const QueryCacheSettings settings = defaults("proj");
  EXPECT_FALSE(load_cached_query_index(settings, "0123456789abcdef").has_value()) << "no file";

  const auto built = build_index(settings);
  ASSERT_TRUE(save_cached_query_index(settings, "0123456789abcdef", built).ok());
  EXPECT_TRUE(fs::is_regular_file(query_cache_file(settings)));
  EXPECT_TRUE(fs::is_regular_file(query_cache_core_file(settings)));

  ::testing::internal::CaptureStderr();
  auto loaded = load_cached_query_index(settings, "0123456789abcdef");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(top_ids(*loaded, "chess club"), top_ids(built, "chess club"));
  EXPECT_EQ(top_ids(*loaded, "chess club"), std::vector<std::string>{"a"});

  EXPECT_FALSE(load_cached_query_index(settings, "fedcba9876543210").has_value())
      << "another fingerprint";
  QueryCacheSettings other = settings;
  other.lang = lang::Lang::En;
  EXPECT_FALSE(load_cached_query_index(other, "0123456789abcdef").has_value())
      << "another language, another file";
}

TEST(QueryCacheTest, BadRecordsAreMisses) {
  testing::TempDir dir("query-cache-records");
  InDirectory in(dir.path());
  const QueryCacheSettings settings = defaults("proj");
  const std::string fp = "0123456789abcdef";
  ASSERT_TRUE(save_cached_query_index(settings, fp, build_index(settings)).ok());
  std::string good;
  {
    std::ifstream in_file(query_cache_file(settings), std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in_file), {});
  }
  ASSERT_NE(good.find("\"chunk_strategy\":\"heading\""), std::string::npos);
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing key", replace("\"spacy_model\":\"en_core_web_sm\",", "")},
      {"repeated key", replace("\"path\":\"proj\",", "\"path\":\"proj\",\"path\":\"proj\",")},
      {"lines", replace("\"chunk_strategy\":\"heading\"", "\"chunk_strategy\":\"lines\"")},
      {"version", replace("v1-query-cache", "v2-query-cache")},
      {"cut", good.substr(0, good.size() / 2)},
      {"not utf-8", replace("\"proj\"", "\"pr\xff\"")},
  };
  for (const Case& c : cases) {
    std::ofstream(query_cache_file(settings), std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_FALSE(load_cached_query_index(settings, fp).has_value()) << c.name;
  }
  std::ofstream(query_cache_file(settings), std::ios::binary | std::ios::trunc)
      << replace("\"version\"", "\"extra\":1,\"version\"");
  EXPECT_TRUE(load_cached_query_index(settings, fp).has_value()) << "unknown keys are skipped";
}

TEST(QueryCacheTest, AMissingCoreFallsBackOnceThenIsSavedAgain) {
  testing::TempDir dir("query-cache-core");
  InDirectory in(dir.path());
  const QueryCacheSettings settings = defaults("proj");
  const std::string fp = "0123456789abcdef";
  ASSERT_TRUE(save_cached_query_index(settings, fp, build_index(settings)).ok());
  fs::remove(query_cache_core_file(settings));

  ::testing::internal::CaptureStderr();
  auto first = load_cached_query_index(settings, fp);
  const std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(top_ids(*first, "garden tomatoes"), std::vector<std::string>{"b"});
  EXPECT_EQ(warned.rfind("warning: binary core cache load failed (falling back): ", 0), 0u)
      << warned;
  EXPECT_TRUE(fs::is_regular_file(query_cache_core_file(settings)));

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_cached_query_index(settings, fp).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(QueryCacheTest, SaveFailures) {
  testing::TempDir dir("query-cache-save");
  InDirectory in(dir.path());
  const QueryCacheSettings settings = defaults("proj");
  const std::string fp = "0123456789abcdef";
  const auto index = build_index(settings);

  // A symbolic link at the core path: the record is written, the core refused, and the next
  // load falls back to the stored records (the re-save is refused too, quietly).
  fs::create_directories(kCacheDir);
  fs::create_symlink(dir.path() / "elsewhere.bin", query_cache_core_file(settings));
  const Status linked = save_cached_query_index(settings, fp, index);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(), "refusing to write: output path is a symlink");
  EXPECT_TRUE(fs::is_regular_file(query_cache_file(settings)));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.bin"));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_cached_query_index(settings, fp).has_value());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("falling back"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.bin"));

  // The cache directory is a regular file: the save fails before anything is written.
  fs::remove_all(kCacheDir);
  write_file(kCacheDir, "not a directory");
  EXPECT_FALSE(save_cached_query_index(settings, fp, index).ok());
}

}  // namespace
}  // namespace kelvarin::engine::query_cache
