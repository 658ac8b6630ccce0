// Finding a Codex rollout transcript: the configured folder of the hook settings, the rollout name
// of a session, and the breadth-first search with its entry budget, its name order and its
// once-per-folder rule for links; a usable transcript path is taken as it is.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/codex/transcript_search.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::codex::transcript_search {
namespace {

namespace fs = std::filesystem;

void transcript_search_touch(const fs::path& path, std::string_view bytes = "{}\n") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void transcript_search_settings(const fs::path& root, std::string_view text) {
  transcript_search_touch(root / ".kelvarin" / "settings.toml", text);
}

TEST(CodexTranscriptDir, TheHooksKeyAbsoluteOrUnderTheRoot) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // none: no settings file
    std::optional<std::string> expected;  // relative to the root unless absolute
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"relative", "[hooks]\ncodex_transcript_dir = \"sessions\"\n", "sessions"},
      {"absolute", "[hooks]\ncodex_transcript_dir = \"/var/codex\"\n", "/var/codex"},
      {"not a string", "[hooks]\ncodex_transcript_dir = 3\n", std::nullopt},
      {"no key", "[hooks]\ntimeout_ms = 20000\n", std::nullopt},
      {"not TOML", "[hooks]\ncodex_transcript_dir = \"sessions\"\n[[broken\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root("codex-transcript-dir");
    if (c.settings) transcript_search_settings(root.path(), *c.settings);
    const std::optional<fs::path> dir = transcript_dir(root.path());
    if (!c.expected) {
      EXPECT_EQ(dir, std::nullopt);
      continue;
    }
    const fs::path expected =
        fs::path(*c.expected).is_absolute() ? fs::path(*c.expected) : root.path() / *c.expected;
    EXPECT_EQ(dir, std::optional<fs::path>(expected));
  }
}

TEST(CodexTranscriptName, RolloutPrefixAndSessionSuffix) {
  struct Case {
    std::string name;
    bool matches;
  };
  const Case cases[] = {
      {"rollout-20250101T000000-s1.jsonl", true},
      {"rollout-2025-01-01T00-00-00-s1.jsonl", true},
      {"20250101T000000-s1.jsonl", false},           // no prefix
      {"rollout-20250101T000000-xs1.jsonl", false},  // another session ending in s1
      {"rollout-20250101T000000-s1.json", false},
      {"rollout-s1.jsonl", false},       // the hyphen before the id is the prefix's
      {"rollout-\xff-s1.jsonl", false},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_rollout_name(c.name, "s1"), c.matches);
  }
}

TEST(CodexTranscriptSearch, BreadthFirstInNameOrderRegularFilesOnly) {
  testing::TempDir dir("codex-transcript-search");
  const fs::path deep = dir.path() / "2025" / "01" / "rollout-20250101T000000-s1.jsonl";
  transcript_search_touch(deep);
  transcript_search_touch(dir.path() / "2025" / "01" / "20250101T000000-s1.jsonl");
  EXPECT_EQ(search(dir.path(), "s1"), std::optional<fs::path>(deep));
  EXPECT_EQ(search(dir.path(), "s2"), std::nullopt);

  // A shallower file wins over a deeper one, and of two in one folder the first by name.
  const fs::path shallow = dir.path() / "b" / "rollout-20250102T000000-s1.jsonl";
  transcript_search_touch(shallow);
  transcript_search_touch(dir.path() / "b" / "rollout-20250103T000000-s1.jsonl");
  EXPECT_EQ(search(dir.path(), "s1"), std::optional<fs::path>(shallow));

  // A folder with the rollout name is searched, not taken.
  testing::TempDir other("codex-transcript-search");
  fs::create_directories(other.path() / "rollout-20250101T000000-s1.jsonl");
  EXPECT_EQ(search(other.path(), "s1"), std::nullopt);

  EXPECT_EQ(search(dir.path() / "missing", "s1"), std::nullopt);
}

// Every entry looked at counts, folders included; the budget is spent before the match is reached
// when more than the budget lies before it in name order.
TEST(CodexTranscriptSearch, EntryBudgetEndsTheSearchWithoutAResult) {
  testing::TempDir dir("codex-transcript-budget");
  const fs::path match = dir.path() / "rollout-20250101T000000-s1.jsonl";
  transcript_search_touch(match);
  for (int i = 0; i < 9; ++i)
    transcript_search_touch(dir.path() / ("a-" + std::to_string(i)));
  EXPECT_EQ(search(dir.path(), "s1", 10), std::optional<fs::path>(match));
  transcript_search_touch(dir.path() / "a-9");
  EXPECT_EQ(search(dir.path(), "s1", 10), std::nullopt);

  // Entries after the match in name order are never looked at, however many there are.
  testing::TempDir wide("codex-transcript-budget");
  const fs::path first = wide.path() / "rollout-20250101T000000-s1.jsonl";
  transcript_search_touch(first);
  for (int i = 0; i < 40; ++i)
    transcript_search_touch(wide.path() / ("s-" + std::to_string(i)));
  EXPECT_EQ(search(wide.path(), "s1", 10), std::optional<fs::path>(first));
  EXPECT_EQ(search(wide.path(), "s1", 1), std::optional<fs::path>(first));
}

TEST(CodexTranscriptSearch, FullBudgetOfTenThousandEntries) {
  testing::TempDir dir("codex-transcript-budget");
  const fs::path match = dir.path() / "z" / "rollout-20250101T000000-s1.jsonl";
  transcript_search_touch(match);
  // The folder z and 9,998 files before the match: 10,000 entries looked at in all.
  for (int i = 0; i < 9'998; ++i)
    std::ofstream(dir.path() / ("a-" + std::to_string(i)));
  EXPECT_EQ(search(dir.path(), "s1"), std::optional<fs::path>(match));
  std::ofstream(dir.path() / "a-extra");
  EXPECT_EQ(search(dir.path(), "s1"), std::nullopt);
}

// Links to folders are followed, but a folder already queued is not queued again: a cycle ends,
// and cannot spend the budget before the real folders are searched.
TEST(CodexTranscriptSearch, FolderLinksAreFollowedOncePerFolder) {
  testing::TempDir dir("codex-transcript-links");
  fs::create_directories(dir.path() / "a");
  fs::create_directory_symlink(dir.path(), dir.path() / "a" / "loop");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "a" / "self");
  EXPECT_EQ(search(dir.path(), "s1"), std::nullopt);

  // The real transcript lies behind a link, below the cycle, within a budget the cycle would
  // exhaust if it were walked again and again.
  testing::TempDir elsewhere("codex-transcript-links");
  const fs::path target = elsewhere.path() / "2025" / "rollout-20250101T000000-s1.jsonl";
  transcript_search_touch(target);
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "a" / "zlinked");
  const std::optional<fs::path> found = search(dir.path(), "s1", 8);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(fs::canonical(*found), fs::canonical(target));
}

TEST(CodexTranscriptFind, UsableTranscriptPathElseTheSearch) {
  testing::TempDir root("codex-transcript-find");
  const fs::path given = root.path() / "given.jsonl";
  transcript_search_touch(given);
  const fs::path searched = root.path() / "sessions" / "rollout-20250101T000000-s1.jsonl";
  transcript_search_touch(searched);

  // Without settings, only a usable path gives a transcript.
  EXPECT_EQ(find_transcript(root.path(), given, "s1"), std::optional<fs::path>(given));
  EXPECT_EQ(find_transcript(root.path(), std::nullopt, "s1"), std::nullopt);

  transcript_search_settings(root.path(), "[hooks]\ncodex_transcript_dir = \"sessions\"\n");
  const fs::path relative_found = root.path() / "sessions" / "rollout-20250101T000000-s1.jsonl";
  struct Case {
    const char* name;
    std::optional<fs::path> path;
    fs::path expected;
  };
  const Case cases[] = {
      {"a regular file", given, given},
      {"no path", std::nullopt, relative_found},
      {"a missing path", root.path() / "gone.jsonl", relative_found},
      {"a folder", root.path() / "sessions", relative_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_transcript(root.path(), c.path, "s1"), std::optional<fs::path>(c.expected));
  }
}

}  // namespace
}  // namespace kelvarin::integrations::codex::transcript_search
