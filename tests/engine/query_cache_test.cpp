#include "engine/query_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "fulltext/index.hpp"
#include "index/build.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/query_image.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/store/index_store.hpp"
#include "support/file_modes.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::engine::query_cache {
namespace {

using kelvarin::testing::mode_of;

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
  s.lang = text::lang::Lang::Auto;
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

records::DocRecord record(std::string id, std::string content) {
  records::DocRecord r;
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

// An index of two records with its full-text index in the cache's folder, as a build makes it.
QueryIndex build_index(const QueryCacheSettings& settings) {
  QueryIndex out;
  out.index = std::make_shared<const index::model::MemoryIndex>(
      index::model::MemoryIndex::from_records_internal(
          {record("a", "the chess club meets on tuesday"),
           record("b", "garden tomatoes need water")},
          {.lexical_directory = query_cache_lexical_dir(settings).string()}));
  auto relations = pipeline::store::relation_store_of(*out.index, {});
  EXPECT_TRUE(relations.ok());
  out.relations = relations->query_view();
  out.warnings = {"warning: skipped 1 Markdown file (1 not valid UTF-8)\n"};
  return out;
}

std::vector<std::string> top_ids(const index::model::MemoryIndex& index, std::string_view query) {
  std::vector<std::string> ids;
  for (const auto& hit : index.query(query, 5))
    ids.push_back(hit.doc_id);
  return ids;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void overwrite(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A record text with its checksum made to match again after an edit.
std::string restamped(std::string text) {
  const size_t at = text.rfind(",\"checksum\":\"");
  text.resize(at);
  const auto crc = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  return text + fmt::format(",\"checksum\":\"{:08x}\"}}", crc);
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
      {"lang", [](QueryCacheSettings& s) { s.lang = text::lang::Lang::En; }},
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

// ---- reading only the pages that changed ----------------------------------------------------

FileStamp stamp_now(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return FileStamp{static_cast<uint64_t>(st.st_size),
                   st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec,
                   st.st_ctim.tv_nsec,
                   static_cast<uint64_t>(st.st_ino)};
}

// Sets the modification time to the nanosecond (and the change time to now, as any change does).
void set_mtime_ns(const fs::path& path, int64_t seconds, int64_t nanos) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Waits until the clock file times come from has left the tick of `stamp`'s change time, so that
// a change made next shows in the change time (within one tick it may not: the case the trust
// rule is for, tested apart).
void leave_tick_of(const FileStamp& stamp) {
  while (true) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > stamp.ctime_seconds ||
        (now.tv_sec == stamp.ctime_seconds && now.tv_nsec > stamp.ctime_nanos)) {
      return;
    }
    ::usleep(1000);
  }
}

CorpusFingerprint run_fingerprint(const std::string& path, const CorpusPages* recorded) {
  return fingerprint_corpus(path, path, kMaxBytes, kMaxFiles, kMaxDepth, kMaxTotal, recorded);
}

// A recording made long after every page was last changed: it vouches for all of them.
constexpr int64_t kLongAfter = 4'000'000'000;

TEST(QueryCacheFingerprintTest, PageTrustRule) {
  const FileStamp base{100, 1'700'000'000, 5, 1'700'000'001, 7, 42};
  const auto with = [&](auto change) {
    FileStamp s = base;
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    FileStamp now;
    int64_t recorded_at;
    bool trusted;
  };
  const Case cases[] = {
      {"same stamp, recorded after both times", base, 1'700'000'002, true},
      {"modified in the second the recording began", base, 1'700'000'000, false},
      {"changed in the second the recording began", base, 1'700'000'001, false},
      {"times after the recording", base, 1'600'000'000, false},
      {"size", with([](FileStamp& s) { s.size = 101; }), kLongAfter, false},
      {"modification nanoseconds", with([](FileStamp& s) { s.mtime_nanos = 6; }), kLongAfter,
       false},
      {"modification seconds", with([](FileStamp& s) { s.mtime_seconds -= 1; }), kLongAfter, false},
      {"change time", with([](FileStamp& s) { s.ctime_nanos = 8; }), kLongAfter, false},
      {"inode", with([](FileStamp& s) { s.inode = 43; }), kLongAfter, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(page_is_trusted(base, c.now, c.recorded_at), c.trusted) << c.what;
}

TEST(QueryCacheFingerprintTest, ReadsOnlyPagesTheRecordDoesNotVouchFor) {
  testing::TempDir dir("fingerprint-pages");
  const fs::path root = dir.path() / "project";
  write_file(root / "a.md", "# A\nalpha\n");
  write_file(root / "b.md", "# B\nbeta\n");
  write_file(root / "sub/c.md", "# C\ngamma\n");
  for (const char* name : {"a.md", "b.md", "sub/c.md"})
    set_mtime_ns(root / name, 1'700'000'000, 250'000'000);
  const std::string path = root.string();

  // No record (a cache of an older version had none): every page is read, then recorded.
  CorpusFingerprint first = run_fingerprint(path, nullptr);
  EXPECT_EQ(first.fingerprint, fingerprint(path)) << "what the fingerprint stands for is kept";
  EXPECT_EQ(first.pages_read, 3u);
  EXPECT_TRUE(first.pages_changed);
  ASSERT_EQ(first.pages.pages.size(), 3u);
  EXPECT_EQ(first.pages.pages[2].stamp, stamp_now(root / "sub/c.md"));
  CorpusPages recorded = first.pages;

  // Recorded in the very second the pages were changed: not to be trusted, all read again.
  recorded.recorded_at_seconds = first.pages.pages[0].stamp.ctime_seconds;
  CorpusFingerprint racy = run_fingerprint(path, &recorded);
  EXPECT_EQ(racy.pages_read, 3u);
  EXPECT_EQ(racy.fingerprint, first.fingerprint);

  // Recorded once that second was over: nothing is read, the fingerprint is the same.
  recorded.recorded_at_seconds = kLongAfter;
  CorpusFingerprint unchanged = run_fingerprint(path, &recorded);
  EXPECT_EQ(unchanged.pages_read, 0u);
  EXPECT_FALSE(unchanged.pages_changed);
  EXPECT_EQ(unchanged.fingerprint, first.fingerprint);
  EXPECT_EQ(unchanged.pages.pages, recorded.pages);

  // Touched within the same second, content unchanged: read again (its stamp moved), and the
  // fingerprint stays, since neither its bytes nor its date changed.
  leave_tick_of(recorded.pages[1].stamp);
  set_mtime_ns(root / "b.md", 1'700'000'000, 900'000'000);
  CorpusFingerprint touched = run_fingerprint(path, &recorded);
  EXPECT_EQ(touched.pages_read, 1u);
  EXPECT_TRUE(touched.pages_changed);
  EXPECT_EQ(touched.fingerprint, first.fingerprint);
  recorded = touched.pages;
  recorded.recorded_at_seconds = kLongAfter;

  // Rewritten with the same size and given its old modification time back: only the change time
  // tells, and that is enough.
  leave_tick_of(recorded.pages[2].stamp);
  write_file(root / "sub/c.md", "# C\nGAMMA\n");
  set_mtime_ns(root / "sub/c.md", 1'700'000'000, 250'000'000);
  ASSERT_EQ(stamp_now(root / "sub/c.md").size, recorded.pages[2].stamp.size);
  CorpusFingerprint changed = run_fingerprint(path, &recorded);
  EXPECT_EQ(changed.pages_read, 1u);
  EXPECT_NE(changed.fingerprint, first.fingerprint);
  EXPECT_EQ(changed.fingerprint, fingerprint(path));

  // Racily clean: where the file system kept even the change time (a change within one tick of
  // its clock), the stamp is the recorded one. Recorded in that tick, the page is still read;
  // the same stamp recorded after the tick is trusted, which is why the rule matters.
  write_file(root / "sub/c.md", "# C\ndelta\n");
  set_mtime_ns(root / "sub/c.md", 1'700'000'000, 250'000'000);
  CorpusPages same_tick = changed.pages;
  same_tick.pages[2].stamp = stamp_now(root / "sub/c.md");  // the old hash with the new stamp
  same_tick.recorded_at_seconds = same_tick.pages[2].stamp.ctime_seconds;
  // Every page changed in that second is read again, the others not.
  const auto changed_since =
      std::count_if(same_tick.pages.begin(), same_tick.pages.end(), [&](const PageRecord& page) {
        return page.stamp.ctime_seconds >= same_tick.recorded_at_seconds;
      });
  CorpusFingerprint racily_clean = run_fingerprint(path, &same_tick);
  EXPECT_GE(changed_since, 1);
  EXPECT_EQ(racily_clean.pages_read, static_cast<uint64_t>(changed_since));
  EXPECT_EQ(racily_clean.fingerprint, fingerprint(path));
  same_tick.recorded_at_seconds = kLongAfter;
  EXPECT_EQ(run_fingerprint(path, &same_tick).fingerprint, changed.fingerprint) << "trusted";

  // Pages removed and added: only the new one is read; a record of another root is not used.
  recorded = racily_clean.pages;
  recorded.recorded_at_seconds = kLongAfter;
  fs::remove(root / "a.md");
  write_file(root / "d.md", "# D\n");
  CorpusFingerprint moved = run_fingerprint(path, &recorded);
  EXPECT_EQ(moved.pages_read, 1u);
  EXPECT_TRUE(moved.pages_changed);
  EXPECT_EQ(moved.fingerprint, fingerprint(path));
  recorded.root = path + "/";
  EXPECT_EQ(run_fingerprint(path, &recorded).pages_read, 3u);
}

TEST(QueryCacheFingerprintTest, PagesRecordRoundTripsAndRefusesDamage) {
  CorpusPages pages;
  pages.root = "/work/corpus";
  pages.recorded_at_seconds = 1'700'000'123;
  pages.pages = {{"a.md", {10, 1'700'000'000, 1, 1'700'000'002, 3, 77}, 0x1122334455667788ULL},
                 {"sub/b.md", {0, -5, 0, 0, 999'999'999, 1}, 0}};
  const std::string bytes = pages.encode();
  const std::optional<CorpusPages> back = CorpusPages::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, pages);
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string flipped = bytes;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(CorpusPages::decode(flipped).has_value()) << "byte " << i;
  }
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(CorpusPages::decode(bytes.substr(0, cut)).has_value()) << "cut at " << cut;
}

TEST(QueryCacheTest, SaveThenLoadRanksAlike) {
  testing::TempDir dir("query-cache");
  InDirectory in(dir.path());
  const QueryCacheSettings settings = defaults("proj");
  EXPECT_FALSE(load_cached_query_index(settings, "0123456789abcdef").has_value()) << "no file";

  const QueryIndex built = build_index(settings);
  ASSERT_TRUE(save_cached_query_index(settings, "0123456789abcdef", built).ok());
  EXPECT_TRUE(fs::is_regular_file(query_cache_file(settings)));
  EXPECT_TRUE(fs::is_regular_file(query_cache_core_file(settings)));

  ::testing::internal::CaptureStderr();
  auto loaded = load_cached_query_index(settings, "0123456789abcdef");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->index->from_query_image());
  ASSERT_NE(loaded->index->lexical(), nullptr);
  EXPECT_EQ(top_ids(*loaded->index, "chess club"), top_ids(*built.index, "chess club"));
  EXPECT_EQ(top_ids(*loaded->index, "chess club"), std::vector<std::string>{"a"});
  EXPECT_EQ(loaded->relations, built.relations);
  EXPECT_EQ(loaded->warnings, built.warnings);

  EXPECT_FALSE(load_cached_query_index(settings, "fedcba9876543210").has_value())
      << "another fingerprint";
  QueryCacheSettings other = settings;
  other.lang = text::lang::Lang::En;
  EXPECT_FALSE(load_cached_query_index(other, "0123456789abcdef").has_value())
      << "another language, another file";
}

TEST(QueryCacheTest, ForeignOrOlderRecordsAreQuietMisses) {
  testing::TempDir dir("query-cache-records");
  InDirectory in(dir.path());
  const QueryCacheSettings settings = defaults("proj");
  const std::string fp = "0123456789abcdef";
  ASSERT_TRUE(save_cached_query_index(settings, fp, build_index(settings)).ok());
  const std::string good = read_file(query_cache_file(settings));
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
      {"missing key", restamped(replace("\"spacy_model\":\"en_core_web_sm\",", ""))},
      {"repeated key",
       restamped(replace("\"path\":\"proj\",", "\"path\":\"proj\",\"path\":\"proj\","))},
      {"lines",
       restamped(replace("\"chunk_strategy\":\"heading\"", "\"chunk_strategy\":\"lines\""))},
      {"an older cache", restamped(replace("v2-query-cache", "v1-query-cache"))},
      {"cut", good.substr(0, good.size() / 2)},
      {"not utf-8", restamped(replace("\"proj\"", "\"pr\xff\""))},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    overwrite(query_cache_file(settings), c.text);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_cached_query_index(settings, fp).has_value()) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
  }
  overwrite(query_cache_file(settings),
            restamped(replace("\"version\"", "\"extra\":1,\"version\"")));
  EXPECT_TRUE(load_cached_query_index(settings, fp).has_value()) << "unknown keys are skipped";
}

// A record whose checksum does not match its text is damaged: one warning names it, and the
// cache misses so that the index is built again from the pages.
TEST(QueryCacheTest, DamagedRecordWarnsOnceAndMisses) {
  testing::TempDir dir("query-cache-record-damage");
  InDirectory in(dir.path());
  const QueryCacheSettings settings = defaults("proj");
  const std::string fp = "0123456789abcdef";
  ASSERT_TRUE(save_cached_query_index(settings, fp, build_index(settings)).ok());
  const std::string good = read_file(query_cache_file(settings));
  struct Case {
    const char* name;
    size_t at;
  };
  const std::vector<Case> cases = {
      {"a settings byte", good.find("proj")},
      {"a fingerprint byte", good.find(fp) + 3},
      {"a checksum digit", good.size() - 4},
  };
  for (const Case& c : cases) {
    std::string text = good;
    text[c.at] ^= 0x01;
    overwrite(query_cache_file(settings), text);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_cached_query_index(settings, fp).has_value()) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "warning: binary core cache load failed (falling back): " +
                  query_cache_file(settings).string() +
                  ": the cache record's checksum does not match\n")
        << c.name;
  }
}

// A record naming no full-text index was saved after that index failed to build: kept, it would
// answer without the full-text channel, unlike a fresh build, so it is a quiet miss.
TEST(QueryCacheTest, RecordWithoutAFullTextIndexIsAQuietMiss) {
  testing::TempDir dir("query-cache-no-lexical");
  InDirectory in(dir.path());
  const QueryCacheSettings settings = defaults("proj");
  const std::string fp = "0123456789abcdef";
  QueryIndex built;
  built.index = std::make_shared<const index::model::MemoryIndex>(
      index::model::MemoryIndex::from_records_internal(
          {record("a", "the chess club meets on tuesday")},
          {.lexical_build = index::model::LexicalBuild::kSkip}));
  ASSERT_EQ(built.index->lexical(), nullptr);
  ASSERT_TRUE(save_cached_query_index(settings, fp, built).ok());
  ASSERT_NE(read_file(query_cache_file(settings)).find("\"lexical_fingerprint\":\"\""),
            std::string::npos);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load_cached_query_index(settings, fp).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Every kind of damage to the image or the full-text folder is one warning and a miss, and the
// full-text folder is gone so that the rebuild makes it afresh.
TEST(QueryCacheTest, DamagedArtefactsWarnOnceAndMiss) {
  testing::TempDir dir("query-cache-damage");
  InDirectory in(dir.path());
  const QueryCacheSettings settings = defaults("proj");
  const std::string fp = "0123456789abcdef";
  const fs::path core = query_cache_core_file(settings);
  const fs::path lexical = query_cache_lexical_dir(settings);
  auto segment_file = [&] {
    for (const auto& entry : fs::directory_iterator(lexical)) {
      if (entry.path().extension() == ".kfs") return entry.path();
    }
    return fs::path();
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"image deleted", [&] { fs::remove(core); }},
      {"image cut short", [&] { fs::resize_file(core, fs::file_size(core) / 2); }},
      {"image byte flipped",
       [&] {
         std::string bytes = read_file(core);
         bytes[bytes.size() / 2] ^= 0x10;
         overwrite(core, bytes);
       }},
      {"image of another build",
       [&] {
         QueryIndex other = build_index(settings);
         auto image = index::model::encode_query_image(*other.index, "sha256:other");
         ASSERT_TRUE(image.ok());
         overwrite(core, std::string(image->begin(), image->end()));
       }},
      {"full-text folder deleted", [&] { fs::remove_all(lexical); }},
      {"full-text commit deleted", [&] { fs::remove(lexical / "fulltext.commit"); }},
      {"full-text commit flipped",
       [&] {
         std::string bytes = read_file(lexical / "fulltext.commit");
         bytes[bytes.size() / 2] ^= 0x01;
         overwrite(lexical / "fulltext.commit", bytes);
       }},
      {"full-text segment flipped",
       [&] {
         const fs::path segment = segment_file();
         ASSERT_FALSE(segment.empty());
         std::string bytes = read_file(segment);
         bytes[bytes.size() / 3] ^= 0x01;
         overwrite(segment, bytes);
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(kCacheDir);
    ASSERT_TRUE(save_cached_query_index(settings, fp, build_index(settings)).ok()) << c.name;
    c.damage();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_cached_query_index(settings, fp).has_value()) << c.name;
    const std::string warned = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(warned.rfind("warning: binary core cache load failed (falling back): ", 0), 0u)
        << c.name << ": " << warned;
    EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << c.name << ": " << warned;
    const std::string name = c.name;
    if (name.ends_with("flipped") || name.ends_with("cut short")) {
      EXPECT_NE(warned.find(name.starts_with("image") ? core.string() : lexical.string()),
                std::string::npos)
          << c.name << ": the warning names the damaged file: " << warned;
    }
    EXPECT_FALSE(fs::exists(lexical)) << c.name;
  }
}

TEST(QueryCacheTest, SaveFailures) {
  testing::TempDir dir("query-cache-save");
  InDirectory in(dir.path());
  const QueryCacheSettings settings = defaults("proj");
  const std::string fp = "0123456789abcdef";
  const QueryIndex index = build_index(settings);

  // A symbolic link at the image path: nothing is written through it, and the record, written
  // last, is not written at all.
  fs::create_directories(kCacheDir);
  fs::create_symlink(dir.path() / "elsewhere.bin", query_cache_core_file(settings));
  const Status linked = save_cached_query_index(settings, fp, index);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(), "refusing to write: output path is a symlink");
  EXPECT_FALSE(fs::exists(query_cache_file(settings)));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.bin"));
  EXPECT_FALSE(load_cached_query_index(settings, fp).has_value());

  // An index whose full-text index lives elsewhere cannot stand for the cache.
  QueryIndex elsewhere = index;
  auto moved = std::make_shared<index::model::MemoryIndex>(*index.index);
  moved->attach_lexical(nullptr);
  auto rebuilt = index::model::MemoryIndex::from_records_internal(
      {record("a", "x")}, {.lexical_directory = (dir.path() / "other-lexical").string()});
  moved->attach_lexical(rebuilt.lexical());
  elsewhere.index = moved;
  fs::remove(query_cache_core_file(settings));
  EXPECT_FALSE(save_cached_query_index(settings, fp, elsewhere).ok());

  // The cache directory is a regular file: the save fails before anything is written.
  fs::remove_all(kCacheDir);
  write_file(kCacheDir, "not a directory");
  EXPECT_FALSE(save_cached_query_index(settings, fp, index).ok());
}

// The cache holds copies of the pages' text: its folder is the owner's only and so is every file
// in it, whatever the umask lets through; a folder left looser by an older version is tightened.
TEST(QueryCacheTest, CacheFolderAndFilesAreOwnerOnly) {
  testing::TempDir dir("query-cache-modes");
  InDirectory in(dir.path());
  const testing::ScopedUmask mask(022);
  const QueryCacheSettings settings = defaults("proj");
  const std::string fp = "0123456789abcdef";
  for (const bool older_folder : {false, true}) {
    fs::remove_all(kCacheDir);
    if (older_folder) {
      fs::create_directory(kCacheDir);
      fs::permissions(kCacheDir, static_cast<fs::perms>(0755));
    }
    ASSERT_TRUE(save_cached_query_index(settings, fp, build_index(settings)).ok());
    EXPECT_EQ(mode_of(kCacheDir), 0700u) << older_folder;
    size_t files = 0;
    size_t locks = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kCacheDir)) {
      // Every folder and file made in it, the full-text index's and its lock files included.
      if (entry.is_directory()) {
        EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
        continue;
      }
      ++files;
      if (entry.path().extension() == ".lock") ++locks;
      EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    }
    EXPECT_GE(files, 3u);
    EXPECT_GE(locks, 1u);
    EXPECT_EQ(mode_of(query_cache_file(settings)), 0600u);
    EXPECT_EQ(mode_of(query_cache_core_file(settings)), 0600u);
  }
  // A rewrite never loosens what the owner made tighter.
  fs::permissions(query_cache_file(settings), static_cast<fs::perms>(0400));
  ASSERT_TRUE(save_cached_query_index(settings, fp, build_index(settings)).ok());
  EXPECT_EQ(mode_of(query_cache_file(settings)), 0400u);
}

// A save that leaves more than kMaxCacheEntries configurations removes the entries saved longest
// ago, whole (record, image and full-text folder), and never the one it saved; an entry left by a
// build that was never saved counts by its newest file. Other files of the folder stay.
TEST(QueryCacheTest, SavesKeepTheNewestEntries) {
  testing::TempDir dir("query-cache-entries");
  InDirectory in(dir.path());
  const std::string fp = "0123456789abcdef";
  std::vector<QueryCacheSettings> configs;
  for (uint64_t i = 0; i < kMaxCacheEntries + 1; ++i) {
    configs.push_back(defaults("proj"));
    configs.back().chunk_lines = 41 + i;
  }
  const auto present = [](const QueryCacheSettings& s) {
    return fs::exists(fs::symlink_status(query_cache_file(s))) +
           fs::exists(fs::symlink_status(query_cache_core_file(s))) +
           fs::exists(fs::symlink_status(query_cache_index_dir(s)));
  };
  // Saved in turn, each record dated a day after the one before, the last one saved now.
  const int64_t day = 86'400;
  for (size_t i = 0; i < kMaxCacheEntries; ++i) {
    ASSERT_TRUE(save_cached_query_index(configs[i], fp, build_index(configs[i])).ok()) << i;
    set_mtime(query_cache_file(configs[i]), 1'600'000'000 + static_cast<int64_t>(i) * day);
  }
  write_file(fs::path(kCacheDir) / "spacy-probe.json", "{}");
  write_file(fs::path(kCacheDir) / "notes.json", "{}");
  for (const QueryCacheSettings& s : configs)
    EXPECT_EQ(present(s), s.chunk_lines == configs.back().chunk_lines ? 0 : 3) << s.chunk_lines;

  const QueryCacheSettings& newest = configs.back();
  ASSERT_TRUE(save_cached_query_index(newest, fp, build_index(newest)).ok());
  EXPECT_EQ(present(configs[0]), 0) << "the oldest goes whole";
  for (size_t i = 1; i < configs.size(); ++i) {
    EXPECT_EQ(present(configs[i]), 3) << i;
    EXPECT_TRUE(load_cached_query_index(configs[i], fp).has_value()) << i;
  }
  EXPECT_TRUE(fs::exists(fs::path(kCacheDir) / "spacy-probe.json"));
  EXPECT_TRUE(fs::exists(fs::path(kCacheDir) / "notes.json"));

  // An unsaved build's folder, older than every record, goes first; the entry kept is never
  // removed, however old.
  const fs::path orphan = fs::path(kCacheDir) / "00000000000000aa.index";
  write_file(orphan / "lexical" / "part", "x");
  set_mtime(orphan / "lexical" / "part", 1'500'000'000);
  set_mtime(orphan / "lexical", 1'500'000'000);
  set_mtime(orphan, 1'500'000'000);
  remove_old_cache_entries(query_cache_key(configs[1]), 3);
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_EQ(present(configs[1]), 3) << "kept, though the oldest record";
  EXPECT_EQ(present(configs[2]), 0);
  EXPECT_EQ(present(configs[3]), 3);
  EXPECT_EQ(present(newest), 3);
}

// A cache folder planted as a link to another folder is neither read nor written, and nothing is
// made in the folder it points to.
TEST(QueryCacheTest, LinkedCacheFolderIsRefused) {
  testing::TempDir dir("query-cache-link");
  InDirectory in(dir.path());
  const QueryCacheSettings settings = defaults("proj");
  const std::string fp = "0123456789abcdef";
  // A whole cache in the target, which a link would otherwise serve.
  fs::create_directory("real");
  {
    InDirectory real(dir.path() / "real");
    ASSERT_TRUE(save_cached_query_index(settings, fp, build_index(settings)).ok());
  }
  fs::create_directory("elsewhere");
  const std::vector<std::string> targets = {"elsewhere", "real/.kelvarin-cache"};
  for (const std::string& target : targets) {
    fs::create_directory_symlink(dir.path() / target, kCacheDir);
    std::vector<fs::path> before;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / target))
      before.push_back(entry.path());
    std::sort(before.begin(), before.end());

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_cached_query_index(settings, fp).has_value()) << target;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << target;
    QueryIndex in_memory;
    in_memory.index = std::make_shared<const index::model::MemoryIndex>(
        index::model::MemoryIndex::from_records_internal({record("a", "x")}, {}));
    const Status saved = save_cached_query_index(settings, fp, in_memory);
    ASSERT_FALSE(saved.ok()) << target;
    EXPECT_EQ(saved.error().message(), ".kelvarin-cache is a symbolic link and is refused");

    std::vector<fs::path> after;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / target))
      after.push_back(entry.path());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << target;
    fs::remove(kCacheDir);
  }
}

// Reading the cache takes no writer lock: while a writer holds the full-text folder (a build in
// another process, or a folder this user may not write), a warm query still opens it, quietly.
TEST(QueryCacheTest, LoadTakesNoWriterLock) {
  testing::TempDir dir("query-cache-lock");
  InDirectory in(dir.path());
  const QueryCacheSettings settings = defaults("proj");
  const std::string fp = "0123456789abcdef";
  ASSERT_TRUE(save_cached_query_index(settings, fp, build_index(settings)).ok());

  auto folder = fulltext::Index::open_in_dir(query_cache_lexical_dir(settings).string());
  ASSERT_TRUE(folder.ok());
  index::build::register_lexical_analyzers(*folder);
  auto writer = folder->writer(size_t{1} << 20);
  ASSERT_TRUE(writer.ok()) << writer.error().to_string();

  ::testing::internal::CaptureStderr();
  auto loaded = load_cached_query_index(settings, fp);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(top_ids(*loaded->index, "chess club"), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace kelvarin::engine::query_cache
