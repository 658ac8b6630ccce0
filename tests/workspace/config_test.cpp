/*
 * Checks how configuration is normalised, parsed, read from one file and found for a workspace.
 * The tests go from the inside out: list clean-up, JSON text, a single path with a size limit,
 * then load_config, which chooses between an explicit path, kelvarin.json and the legacy
 * vostrel.json. Strict mode turns an unusable file into an error, while lenient mode prints a
 * warning and goes on. Error texts are compared in full in most cases, so their wording and
 * positions are part of what is tested.
 */
#include "workspace/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "workspace/adapters/workspace_fixture.hpp"

namespace kelvarin::workspace::config {
namespace {

TEST(ConfigTest, DefaultIsEmpty) {
  Config config;
  EXPECT_TRUE(config.stopwords.empty());
  EXPECT_TRUE(config.ignore_sections.empty());
  EXPECT_TRUE(config.ignore_crossref_sections.empty());
  EXPECT_TRUE(config.ignore_paths.empty());
  EXPECT_TRUE(config.allowlist_concepts.empty());
  EXPECT_FALSE(config.scope_prefix.has_value());
}

// Normalising works on Unicode text, not just ASCII: the ideographic space and the no-break space
// are trimmed too. Duplicates that appear only after lower-casing, such as " Foo " and "foo", are
// both kept.
TEST(ConfigTest, NormalizeList) {
  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"empty list", {}, {}},
      {"trim, lower, drop empty, keep order and duplicates",
       {" Foo ", "", "   ", "BAR", "foo"},
       {"foo", "bar", "foo"}},
      {"unicode white space and case", {"\u3000ÄRGER\u00a0", "\t\n"}, {"ärger"}},
      {"lower-casing may lengthen the text", {"\u0130STANBUL"}, {"i\u0307stanbul"}},
      {"inner blanks stay", {"  Deploy  Guide "}, {"deploy  guide"}},
  };
  for (const auto& c : cases) {
    // A named copy is passed so that it can be compared with the original after the call.
    std::vector<std::string> input = c.input;
    EXPECT_EQ(normalize_list(input), c.expected) << c.name;
    EXPECT_EQ(input, c.input) << c.name << ": the argument is not changed";
  }
}

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;
using kelvarin::testing::write_file;

// Leaves the other fields at their defaults, so comparing whole Config values also shows that
// nothing else was set.
Config with_stopwords(std::vector<std::string> words) {
  Config c;
  c.stopwords = std::move(words);
  return c;
}

TEST(ConfigTest, ParseConfig) {
  struct Case {
    const char* name;
    const char* text;
    Config expected;  // when `error` is empty
    const char* error;
  };
  Config full;
  // The blanks and the capital survive parsing: parse_config stores values as written, and
  // normalising is left to a separate call.
  full.stopwords = {" Foo "};
  full.ignore_sections = {"a"};
  full.ignore_crossref_sections = {"Related"};
  full.ignore_paths = {"archive"};
  full.allowlist_concepts = {"x"};
  full.scope_prefix = "Guides/";
  // The prefix is 10 characters long, so the brackets start at column 11 and the 127th stands at
  // column 137. With the outer object that makes 128 levels, where the parser stops. The key is an
  // unknown one, which shows that ignored values still count towards the limit.
  const std::string deep = "{\"other\": " + std::string(128, '[') + std::string(128, ']') + "}";
  // Columns count from 1 and point at the last character read. For the duplicate key that is the
  // closing quote of the second "stopwords", which runs from column 19 to 29, so the key is
  // refused before its value is read. A null is accepted for the optional scope prefix but not for
  // a list.
  const Case cases[] = {
      {"every key", R"({"stopwords": [" Foo "], "ignore_sections": ["a"],
        "ignore_crossref_sections": ["Related"], "ignore_paths": ["archive"],
        "allowlist_concepts": ["x"], "scope_prefix": "Guides/"})",
       full, ""},
      {"empty object", "{}", {}, ""},
      {"unknown keys and other cases are ignored",
       R"({"Stopwords": ["x"], "n": {"a": [1]}})",
       {},
       ""},
      {"null scope prefix is absent", R"({"scope_prefix": null})", {}, ""},
      {"white space after the object", "{\"stopwords\": [\"a\"]}\n\t ", with_stopwords({"a"}), ""},
      {"duplicate key",
       R"({"stopwords": [], "stopwords": []})",
       {},
       "duplicate field `stopwords` at line 1 column 29"},
      {"null list",
       R"({"stopwords": null})",
       {},
       "invalid type: null, expected a sequence at line 1 column 18"},
      {"list of numbers",
       R"({"ignore_paths": [1]})",
       {},
       "invalid type: integer `1`, expected a string at line 1 column 19"},
      {"not an object",
       R"("x")",
       {},
       "invalid type: string \"x\", expected struct Config at line 1 column 3"},
      {"trailing text", "{} x", {}, "trailing characters at line 1 column 4"},
      {"syntax error", "{\"stopwords\": [}", {}, "expected value at line 1 column 16"},
      {"nesting limit", deep.c_str(), {}, "recursion limit exceeded at line 1 column 137"},
  };
  for (const Case& c : cases) {
    Result<Config> config = parse_config(c.text);
    // An empty error text marks a case that must succeed. The ASSERT in each branch has to come
    // before the value or the error is taken from the result.
    if (*c.error == '\0') {
      ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().to_string();
      EXPECT_EQ(*config, c.expected) << c.name;
    } else {
      ASSERT_FALSE(config.ok()) << c.name;
      EXPECT_EQ(config.error().message(), c.error) << c.name;
    }
  }
}

TEST(ConfigTest, LoadFromPathLimitsAndFileKinds) {
  TempDir dir;
  // Its length is the boundary in the cases below: a limit of 20 loads the file and a limit of 19
  // refuses it, so the limit is inclusive.
  const std::string body = R"({"stopwords": ["a"]})";  // 20 bytes
  const fs::path file = dir.path() / "c.json";
  write_file(file, body);
  fs::create_symlink("c.json", dir.path() / "link.json");
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  // In UTF-8 the byte E9 starts a three-byte sequence, but a quote follows it here, so the text is
  // invalid.
  write_file(dir.path() / "latin1.json", "{\"stopwords\": [\"caf\xe9\"]}");

  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t limit;
    const char* error;  // empty: loads the one stopword
  };
  // The kind of file is judged apart from its size: /dev/zero never ends, yet the answer is "not a
  // regular file" and not "config too large". Links are followed here, unlike for the files that
  // load_config finds by itself.
  const Case cases[] = {
      {"exactly the limit", file, body.size(), ""},
      {"one byte over the limit", file, body.size() - 1, "config too large"},
      {"a symbolic link is followed", dir.path() / "link.json", 100, ""},
      {"missing file", dir.path() / "none.json", 100, "No such file or directory (os error 2)"},
      {"a directory", dir.path(), 100, "not a regular file"},
      {"a FIFO does not hang", dir.path() / "fifo.json", 100, "not a regular file"},
      {"a device is refused", "/dev/zero", 100, "not a regular file"},
      {"not UTF-8", dir.path() / "latin1.json", 100, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    Result<Config> config = load_from_path(c.path, c.limit);
    if (*c.error == '\0') {
      ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().to_string();
      EXPECT_EQ(*config, with_stopwords({"a"})) << c.name;
    } else {
      ASSERT_FALSE(config.ok()) << c.name;
      EXPECT_EQ(config.error().message(), c.error) << c.name;
    }
  }
}

// What one load_config call returned and printed.
struct Outcome {
  std::string error;  // empty on success
  Config config;
  std::string warnings;
};

// Capturing starts just before the call and ends right after it, on success and on failure alike,
// because googletest allows one stderr capture at a time. On an error the config in the outcome
// stays at its default.
Outcome load(const std::optional<fs::path>& explicit_path, const fs::path& root, bool strict) {
  ::testing::internal::CaptureStderr();
  Result<Config> config = load_config(explicit_path, root, strict, kDefaultMaxConfigBytes);
  Outcome out;
  out.warnings = ::testing::internal::GetCapturedStderr();
  if (config.ok()) {
    out.config = *config;
  } else {
    out.error = config.error().message();
  }
  return out;
}

// The legacy file counts when the current one is absent or, in lenient mode, broken. Having no
// file at all is not an error, even in strict mode.
TEST(ConfigTest, LoadConfigTable) {
  const std::string good_current = R"({"stopwords": ["current"]})";
  const std::string good_legacy = R"({"stopwords": ["legacy"]})";
  const std::string broken = "{";
  const std::string eof = "EOF while parsing an object at line 1 column 1";

  struct Case {
    const char* name;
    const char* current;  // nullptr: no file
    const char* legacy;
    bool strict;
    std::string error;  // with "$D" for the folder
    Config config;
    std::string warnings;
  };
  // A good current file hides a broken legacy one completely, with no error and no warning even in
  // strict mode. With both broken, strict would stop at the first; lenient warns about each in the
  // order they are tried and ends with an empty config.
  const Case cases[] = {
      {"no file, lenient", nullptr, nullptr, false, "", {}, ""},
      {"no file, strict", nullptr, nullptr, true, "", {}, ""},
      {"only the legacy file", nullptr, good_legacy.c_str(), true, "", with_stopwords({"legacy"}),
       ""},
      {"broken current, good legacy, lenient", broken.c_str(), good_legacy.c_str(), false, "",
       with_stopwords({"legacy"}),
       "Warning: failed to load config at $D/kelvarin.json: " + eof + "; using defaults\n"},
      {"broken current, good legacy, strict",
       broken.c_str(),
       good_legacy.c_str(),
       true,
       "Failed to load config at $D/kelvarin.json: " + eof,
       {},
       ""},
      {"good current, broken legacy", good_current.c_str(), broken.c_str(), true, "",
       with_stopwords({"current"}), ""},
      {"broken legacy, lenient",
       nullptr,
       broken.c_str(),
       false,
       "",
       {},
       "Warning: failed to load legacy config at $D/vostrel.json: " + eof + "; using defaults\n"},
      {"broken legacy, strict",
       nullptr,
       broken.c_str(),
       true,
       "Failed to load legacy config at $D/vostrel.json: " + eof,
       {},
       ""},
      {"both broken, lenient",
       broken.c_str(),
       broken.c_str(),
       false,
       "",
       {},
       "Warning: failed to load config at $D/kelvarin.json: " + eof +
           "; using defaults\nWarning: failed to load legacy config at $D/vostrel.json: " + eof +
           "; using defaults\n"},
  };
  // Puts the folder's path in at run time, as each case gets its own temporary folder. The search
  // resumes where the replacement begins, so the path must not itself contain "$D".
  auto fill = [](std::string text, const std::string& folder) {
    for (size_t pos = text.find("$D"); pos != std::string::npos; pos = text.find("$D", pos))
      text.replace(pos, 2, folder);
    return text;
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps one case's files from being found by the next.
    TempDir dir;
    if (c.current != nullptr) write_file(dir.path() / "kelvarin.json", c.current);
    if (c.legacy != nullptr) write_file(dir.path() / "vostrel.json", c.legacy);
    Outcome out = load(std::nullopt, dir.path(), c.strict);
    EXPECT_EQ(out.error, fill(c.error, dir.path().native())) << c.name;
    EXPECT_EQ(out.config, c.config) << c.name;
    EXPECT_EQ(out.warnings, fill(c.warnings, dir.path().native())) << c.name;
  }
}

TEST(ConfigTest, LoadConfigPaths) {
  TempDir dir;
  write_file(dir.path() / "proj" / "kelvarin.json", R"({"stopwords": ["beside"]})");
  write_file(dir.path() / "proj" / "page.md", "# Page");
  write_file(dir.path() / "other.json", R"({"stopwords": ["explicit"]})");
  fs::create_symlink("other.json", dir.path() / "explicit-link.json");

  // A root that names a file: the files beside it.
  Outcome beside = load(std::nullopt, dir.path() / "proj" / "page.md", true);
  EXPECT_EQ(beside.config, with_stopwords({"beside"}));

  // An explicit path wins over the project's files and may be a symbolic link.
  for (const char* name : {"other.json", "explicit-link.json"}) {
    // The root holds a valid kelvarin.json with "beside", so getting "explicit" proves which file
    // was used.
    Outcome out = load(dir.path() / name, dir.path() / "proj", true);
    EXPECT_EQ(out.error, "") << name;
    EXPECT_EQ(out.config, with_stopwords({"explicit"})) << name;
  }

  // A missing explicit file: strict fails, lenient warns; no other file is tried.
  const fs::path missing = dir.path() / "missing.json";
  const std::string reason = "No such file or directory (os error 2)";
  Outcome strict = load(missing, dir.path() / "proj", true);
  EXPECT_EQ(strict.error, "Failed to load config at " + missing.native() + ": " + reason);
  Outcome lenient = load(missing, dir.path() / "proj", false);
  EXPECT_EQ(lenient.error, "");
  // An empty config, not "beside", shows that lenient mode does not fall back to the project's
  // file when the explicit path fails.
  EXPECT_EQ(lenient.config, Config{});
  EXPECT_EQ(lenient.warnings, "Warning: failed to load config at " + missing.native() + ": " +
                                  reason + "; using defaults\n");
}

// Files found by name in the root are held to a stricter rule than an explicit path: a link in
// their place is refused, though its target is readable.
TEST(ConfigTest, ImplicitFilesAreNeverFollowedOrBlockedOn) {
  TempDir dir;
  write_file(dir.path() / "elsewhere.json", R"({"stopwords": ["linked"]})");
  write_file(dir.path() / "vostrel.json", R"({"stopwords": ["legacy"]})");
  // The target is a valid config with its own stopword, so following the link would show up as
  // success or as "linked".
  fs::create_symlink("elsewhere.json", dir.path() / "kelvarin.json");

  // A link in place of kelvarin.json is there but unusable.
  Outcome strict = load(std::nullopt, dir.path(), true);
  // Error 40 is ELOOP on Linux, which open reports for a final symbolic link when told not to
  // follow it.
  EXPECT_EQ(strict.error, "Failed to load config at " + (dir.path() / "kelvarin.json").native() +
                              ": Too many levels of symbolic links (os error 40)");
  Outcome lenient = load(std::nullopt, dir.path(), false);
  // The refused link is treated like a broken current file, so the legacy file is still tried.
  EXPECT_EQ(lenient.config, with_stopwords({"legacy"}));
  EXPECT_NE(lenient.warnings.find("Warning: failed to load config at"), std::string::npos);

  // A FIFO in place of kelvarin.json neither hangs nor is read.
  fs::remove(dir.path() / "kelvarin.json");
  // The link has to be removed first, since mkfifo fails when the name already exists.
  ASSERT_EQ(::mkfifo((dir.path() / "kelvarin.json").c_str(), 0600), 0);
  Outcome fifo = load(std::nullopt, dir.path(), true);
  EXPECT_EQ(fifo.error, "Failed to load config at " + (dir.path() / "kelvarin.json").native() +
                            ": not a regular file");
}

}  // namespace
}  // namespace kelvarin::workspace::config
