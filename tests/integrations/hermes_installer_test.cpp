// The Hermes installer: the YAML quoting, the line editor over the shapes a Hermes configuration
// takes (and the two it refuses), the golden files of an empty home, a configuration with other
// servers, a legacy and an old entry, the manual-installation message, the user folder and the
// memory skill a user changed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/agent_files/agent_files.hpp"
#include "integrations/hermes.hpp"
#include "integrations/hermes/installer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::hermes {
namespace {

namespace fs = std::filesystem;
using agent_files::ExecutableOverride;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;

// No test creates this executable: the tests pass it as text or pin it with ExecutableOverride,
// and the golden files receive it in place of @EXE@. The manual-installation text in the fixture
// spells the same path out by hand, so both must change together.
constexpr std::string_view kHermesTestExe = "/opt/tools/kelvarin";
constexpr std::string_view kHermesTestRoot = "/work/project";

// The parent folders come first because an output stream does not create them. Binary mode keeps
// the carriage returns of the test texts, and the temporary stream closes at the end of the
// statement, so the installer reads a complete file.
void hermes_test_write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file gives no value instead of an empty text, so comparing with an expected string
// fails when the installer wrote nothing.
std::optional<std::string> hermes_test_read(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Success and failure become one string, so a single EXPECT_EQ covers both and shows the error
// text when an install that should work does not.
template <typename T>
std::string hermes_test_outcome(const Result<T>& result) {
  return result.ok() ? "<success>" : result.error().to_string();
}

// The search resumes behind the inserted value, so a value that itself contains the mark is not
// expanded again. The mark must not be empty: an empty one is found at every position and the loop
// would not end.
std::string hermes_test_replace_all(std::string text, std::string_view mark,
                                    std::string_view value) {
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

// The fixture must exist, because the optional is dereferenced without a check. @EXE@ is filled in
// before @PROJECT@, so a project path is inserted last and is not scanned for the other mark.
std::string hermes_test_golden(std::string_view name, std::string_view project) {
  const fs::path path =
      fs::path(KELVARIN_FIXTURES_DIR) / "integrations" / "hermes" / "install" / std::string(name);
  return hermes_test_replace_all(
      hermes_test_replace_all(*hermes_test_read(path), "@EXE@", kHermesTestExe), "@PROJECT@",
      project);
}

// The merged text of `before`, or the error.
std::string hermes_test_merge(std::optional<std::string_view> before) {
  Result<std::string> merged = merge_server_entry(before, kHermesTestExe, kHermesTestRoot);
  return merged.ok() ? *merged : "error: " + merged.error().to_string();
}

// The expected block comes from the same server_block the installer library offers, so the merge
// tables check where the entry lands and what surrounds it. Its literal text is pinned by the
// server block test and the control character test.
std::string hermes_test_block(std::string_view indent) {
  return server_block(indent, kHermesTestExe, kHermesTestRoot);
}

TEST(HermesYamlString, EscapesWhatWouldEndTheScalarOrTheLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  // An escape names a code point and not a byte: U+0085 takes two bytes in UTF-8 but is written as
  // one \x85. Line feed, tab and carriage return have their short forms, other control characters
  // use two uppercase hex digits, and U+2028 and U+2029 need the four-digit form. The length 5 in
  // the control case counts x, 01, y, 1B and 7F.
  const std::vector<Case> cases = {
      {"plain", "/opt/tools/kelvarin", R"("/opt/tools/kelvarin")"},
      {"empty", "", R"("")"},
      {"backslash and quote", R"(C:\a "b")", R"("C:\\a \"b\"")"},
      {"line feed, tab, carriage return", "a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"other C0 controls and DEL", std::string("x\x01y\x1b\x7f", 5), R"("x\x01y\x1B\x7F")"},
      {"a C1 control", "a\u0085b", R"("a\x85b")"},
      {"line and paragraph separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"other letters stay", "/home/zoë/プロジェクト", "\"/home/zoë/プロジェクト\""},
      {"ill-formed UTF-8 is replaced", "a\xff", "\"a\uFFFD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(yaml_string(c.text), c.quoted);
  }
}

// The given indentation stands before the key and the members get two blanks more, so four blanks
// give members at six. The quotes in the project path check that arguments pass through the YAML
// quoting too.
TEST(HermesServerBlock, HasTheKeyAndTwoMembersUnderTheIndentation) {
  EXPECT_EQ(server_block("    ", "/opt/k", "/p \"q\""),
            "    kelvarin:\n"
            "      command: \"/opt/k\"\n"
            "      args: [\"--hermes-serve\", \"/p \\\"q\\\"\"]\n");
}

TEST(HermesMerge, EditsTheServersMappingAndKeepsEverythingElse) {
  // Two blanks are the indentation when the mapping has no children to follow. The case with
  // four-blank children builds its own block, because the new entry must line up with its
  // siblings.
  const std::string block = hermes_test_block("  ");
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  // Two rules are easy to mix up here. Removing a nested vostrel entry also takes the blank lines
  // behind it, so b follows the new block directly. Replacing a kelvarin entry leaves the blank
  // and comment lines that close it, so the note and the empty line before model remain. A section
  // ends at the next line starting in column 0, even a comment, which is why the stray kelvarin
  // after "# servers end here" is left alone.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "mcp_servers:\n" + block},
      {"a blank file", " \n\n", "mcp_servers:\n" + block},
      {"no mcp_servers, no final line feed", "model: x", "model: x\nmcp_servers:\n" + block},
      {"an indented mcp_servers is not the top-level one", "x:\n  mcp_servers: {a: 1}\n",
       "x:\n  mcp_servers: {a: 1}\nmcp_servers:\n" + block},
      {"an empty mapping header", "mcp_servers: {}\nmodel: x\n",
       "mcp_servers:\n" + block + "model: x\n"},
      {"a ~ header", "mcp_servers: ~\nmodel: x\n", "mcp_servers:\n" + block + "model: x\n"},
      {"a null header", "mcp_servers:   null  \n", "mcp_servers:\n" + block},
      {"a commented header", "mcp_servers: # servers\n", "mcp_servers:\n" + block},
      {"the entry goes first", "mcp_servers:\n  a:\n    command: a\n",
       "mcp_servers:\n" + block + "  a:\n    command: a\n"},
      {"four-blank children", "mcp_servers:\n    # c\n    a:\n      command: a\n",
       "mcp_servers:\n" + hermes_test_block("    ") + "    # c\n    a:\n      command: a\n"},
      {"nested vostrel removed with its blank lines, the sibling kept",
       "mcp_servers:\n  vostrel:\n    command: v\n    args:\n      - x\n\n\n  b:\n    command: b\n",
       "mcp_servers:\n" + block + "  b:\n    command: b\n"},
      {"inline vostrel removed alone", "mcp_servers:\n  vostrel: {command: v}\n  b: 1\n",
       "mcp_servers:\n" + block + "  b: 1\n"},
      {"vostrel on the section's last line", "mcp_servers:\n  a: 1\n  vostrel:\nz: 1\n",
       "mcp_servers:\n" + block + "  a: 1\nz: 1\n"},
      {"nested kelvarin replaced in place",
       "mcp_servers:\n  a: 1\n  kelvarin:\n    command: old\n    env:\n      K: v\n  b: 2\n",
       "mcp_servers:\n  a: 1\n" + block + "  b: 2\n"},
      {"inline kelvarin replaced in place",
       "mcp_servers:\n  a: 1\n  kelvarin: {command: old}\n  b: 2\n",
       "mcp_servers:\n  a: 1\n" + block + "  b: 2\n"},
      {"kelvarin-old is another server", "mcp_servers:\n  kelvarin-old:\n    command: o\n",
       "mcp_servers:\n" + block + "  kelvarin-old:\n    command: o\n"},
      {"a column-0 comment ends the section",
       "mcp_servers: {}\n# servers end here\n  kelvarin: {command: stray}\n",
       "mcp_servers:\n" + block + "# servers end here\n  kelvarin: {command: stray}\n"},
      {"a replaced entry never runs past a column-0 comment",
       "mcp_servers:\n  kelvarin:\n    command: old\n# end\n    args: []\n",
       "mcp_servers:\n" + block + "# end\n    args: []\n"},
      {"line ends become line feeds, blank lines stay",
       "a: 1\r\nmcp_servers:\r\n  x:\r\n    command: y\r\n\r\nb: 2\r\n",
       "a: 1\nmcp_servers:\n" + block + "  x:\n    command: y\n\nb: 2\n"},
      {"blank and comment lines closing the entry stay",
       "mcp_servers:\n  kelvarin:\n    command: old\n      # note\n\nmodel: x\n",
       "mcp_servers:\n" + block + "      # note\n\nmodel: x\n"},
      {"only the first header is edited", "mcp_servers:\nmcp_servers: {}\n",
       "mcp_servers:\n" + block + "mcp_servers: {}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string after = hermes_test_merge(c.before);
    EXPECT_EQ(after, c.after);
    // The merged text goes in again as the input. The second pass must find its own entry and
    // replace it with the same lines, or each install would add or drop something.
    EXPECT_EQ(hermes_test_merge(after), after) << "a second install changed the text";
  }
}

// Appending keeps the old text byte for byte, Windows line ends included; the next install finds
// the header and edits the mapping in place, which turns them into line feeds once.
TEST(HermesMerge, AnAppendedMappingKeepsWindowsLineEndsUntilTheNextInstall) {
  const std::string before = "# c\r\nmodel:\r\n  a: 1\r\n\r\n";
  const std::string once = hermes_test_merge(before);
  EXPECT_EQ(once, before + "mcp_servers:\n" + hermes_test_block("  "));
  const std::string twice = hermes_test_merge(once);
  // The four old lines lose their carriage returns, while the appended lines had only line feeds
  // from the start. A third merge therefore has nothing left to convert.
  EXPECT_EQ(twice, "# c\nmodel:\n  a: 1\n\nmcp_servers:\n" + hermes_test_block("  "));
  EXPECT_EQ(hermes_test_merge(twice), twice);
}

// Blank lines or a deeper comment can stand behind the new entry in these texts. A merge that
// counted them as part of the entry on the second pass, or chose another indentation then, would
// give a different text.
TEST(HermesMerge, SecondMergeChangesNothingWhereTheEntryIsTheLastOne) {
  for (std::string_view before : {"mcp_servers: {}\n\nmodel: x\n", "mcp_servers:\n\n\n",
                                  "mcp_servers:\n    # deeper comment\nmodel: x\n"}) {
    SCOPED_TRACE(before);
    const std::string once = hermes_test_merge(before);
    EXPECT_EQ(hermes_test_merge(once), once);
  }
}

// A tab is refused even in a comment or a quoted value, although the message speaks of
// indentation. Of the inline values, an empty list is refused as well, while the table above
// accepts {}, ~ and null as an empty mapping.
TEST(HermesMerge, RefusesTabsAndInlineValues) {
  const std::string tab = "error: config contains tab indentation";
  const std::string inline_value =
      "error: mcp_servers has an inline value that is not an empty mapping";
  struct Case {
    const char* name;
    std::string before;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tab indentation", "mcp_servers:\n\ta:\n\t\tcommand: x\n", tab},
      {"a tab inside a comment", "# a\tcomment\nmodel: x\n", tab},
      {"a tab inside a quoted value", "model: \"a\tb\"\n", tab},
      {"a flow mapping with members", "mcp_servers: {a: {command: x}}\n", inline_value},
      {"a flow list", "mcp_servers: [a]\n", inline_value},
      {"an empty list", "x: 1\nmcp_servers: []\n", inline_value},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hermes_test_merge(c.before), c.error);
  }
}

// A raw line feed in a path would end the scalar's line, and "model: x" from the project path
// would then stand in column 0 like a top-level key. Escaped as \n it stays inside the args line.
TEST(HermesMerge, PathsWithControlCharactersStayOnTheirLine) {
  Result<std::string> merged =
      merge_server_entry(std::nullopt, "/opt/k\nbin/kelvarin", "/p/a\"b\\c\nmodel: x");
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged,
            "mcp_servers:\n"
            "  kelvarin:\n"
            "    command: \"/opt/k\\nbin/kelvarin\"\n"
            "    args: [\"--hermes-serve\", \"/p/a\\\"b\\\\c\\nmodel: x\"]\n");
}

// A home folder and a project folder in a temporary folder, the executable fixed.
class HermesInstallerTest : public ::testing::Test {
 protected:
  // With USERPROFILE unset, the user folder can come only from HOME, so the tests never touch the
  // real one.
  HermesInstallerTest()
      : home_env_("HOME", home().string()),
        profile_env_("USERPROFILE", nullptr),
        exe_(std::string(kHermesTestExe)) {
    // The project has to exist because the installer canonicalizes it. The .hermes folder is left
    // out on purpose, so that an install into an empty home must create it.
    fs::create_directories(home());
    fs::create_directories(dir_.path() / "project");
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path project() const { return dir_.path() / "project"; }
  fs::path config() const { return home() / ".hermes" / "config.yaml"; }
  fs::path skill() const { return home() / ".hermes" / "skills" / "kelvarin-memory" / "SKILL.md"; }

  // The manual-installation context of a refused edit of the default configuration.
  std::string manual(std::string_view project_shown) const {
    // The text ends in a colon and a blank so that a test can append the cause. The project is
    // passed in the form the message shows, canonical and with control characters escaped, which
    // can differ from project().
    return "could not merge into " + config().string() +
           " (unexpected YAML shape); add the server manually instead:\n"
           "  hermes mcp add kelvarin --command /opt/tools/kelvarin --args --hermes-serve "
           "--args " +
           std::string(project_shown) + "\n  hermes mcp test kelvarin: ";
  }

  // The folder must be declared first: members are initialized in this order, and the initializer
  // of home_env_ already calls home(), which reads dir_. Destruction runs the other way, so the
  // folder goes last.
  TempDir dir_{"hermes-installer"};
  ScopedEnv home_env_;
  ScopedEnv profile_env_;
  ExecutableOverride exe_;
};

TEST_F(HermesInstallerTest, EmptyHomeGetsTheGoldenFilesAndASecondInstallChangesNothing) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Force stays off in both rounds. The second one thus shows that an untouched skill file is
    // not taken for one the user changed.
    Result<fs::path> written = install_memory_skill(std::nullopt, false);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    EXPECT_EQ(*written, skill());
    written = install_user_config(project(), std::nullopt);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    EXPECT_EQ(*written, config());
    EXPECT_EQ(hermes_test_read(config()), hermes_test_golden("config.yaml", project().string()));
    EXPECT_EQ(hermes_test_read(skill()), hermes_test_golden("SKILL.md", ""));
  }
}

TEST_F(HermesInstallerTest, ForeignServersCommentsAndLayoutSurvive) {
  hermes_test_write(config(), hermes_test_golden("before.yaml", ""));
  // Both installs are compared with this one text, so the second may neither add another entry nor
  // move the existing one.
  const std::string after = hermes_test_golden("after.yaml", project().string());
  ASSERT_EQ(hermes_test_outcome(install_user_config(project(), std::nullopt)), "<success>");
  EXPECT_EQ(hermes_test_read(config()), after);
  ASSERT_EQ(hermes_test_outcome(install_user_config(project(), std::nullopt)), "<success>");
  EXPECT_EQ(hermes_test_read(config()), after);
}

TEST_F(HermesInstallerTest, RefusalsCarryTheManualInstructionsAndLeaveTheFileAsItWas) {
  // The message shows the resolved project path, so the expected text is built from the canonical
  // form.
  const std::string shown = fs::canonical(project()).string();
  struct Case {
    const char* name;
    std::string before;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a tab", "mcp_servers:\n  a:\n\tcommand: x\n", "config contains tab indentation"},
      {"an inline value", "mcp_servers: {a: 1}\r\n",
       "mcp_servers has an inline value that is not an empty mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hermes_test_write(config(), c.before);
    EXPECT_EQ(hermes_test_outcome(install_user_config(project(), std::nullopt)),
              manual(shown) + c.cause);
    // The inline case ends in a Windows line end, which an edit in place would turn into a line
    // feed. Finding it unchanged shows that the refusal came before any write.
    EXPECT_EQ(hermes_test_read(config()), c.before);
  }
}

TEST_F(HermesInstallerTest, TheManualMessageEscapesOnlyControlCharacters) {
  const fs::path odd = dir_.path() / "a \"q\" \\b\nc";
  // The folder must exist, or the install would stop at canonicalizing the project and never reach
  // the refused merge.
  fs::create_directories(odd);
  hermes_test_write(config(), "mcp_servers: [x]\n");
  // Only the line feed of the folder name turns into a backslash and an n. The quotes and the
  // single backslash stay as they are, unlike in the YAML quoting, which would escape them too.
  const std::string shown = dir_.path().string() + "/a \"q\" \\b\\nc";
  EXPECT_EQ(hermes_test_outcome(install_user_config(odd, std::nullopt)),
            manual(shown) + "mcp_servers has an inline value that is not an empty mapping");
}

TEST_F(HermesInstallerTest, GivenPathsAreUsedButTheUserFolderIsStillRequired) {
  const fs::path skills = dir_.path() / "skills";
  const fs::path given = dir_.path() / "elsewhere" / "hermes.yaml";
  EXPECT_EQ(*install_memory_skill(skills, false), skills / "kelvarin-memory" / "SKILL.md");
  EXPECT_EQ(*install_user_config(project(), given), given);
  EXPECT_TRUE(fs::exists(given));
  // The home folder is there but was not written to: with explicit paths, nothing goes to the
  // default places.
  EXPECT_FALSE(fs::exists(home() / ".hermes"));

  // This hides the HOME set by the fixture, and USERPROFILE is already unset there, so no user
  // folder can be found. Both installers then fail even though their target is given, and force
  // does not help.
  const ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(hermes_test_outcome(install_memory_skill(skills, true)),
            "HOME or USERPROFILE is not set");
  EXPECT_EQ(hermes_test_outcome(install_user_config(project(), given)),
            "HOME or USERPROFILE is not set");

  // HOME is still unset at this point, so the default configuration path can only come from
  // USERPROFILE.
  const ScopedEnv profile("USERPROFILE", home().string());
  EXPECT_EQ(*install_user_config(project(), std::nullopt), config());
}

// The text of the file decides: the golden test reinstalls an untouched skill without force, while
// here a few added words are enough for a refusal.
TEST_F(HermesInstallerTest, AChangedSkillIsReplacedOnlyWithForce) {
  ASSERT_TRUE(install_memory_skill(std::nullopt, false).ok());
  const std::string current = *hermes_test_read(skill());
  const std::string changed = current + "\nMy own notes.\n";
  hermes_test_write(skill(), changed);
  EXPECT_EQ(hermes_test_outcome(install_memory_skill(std::nullopt, false)),
            "refusing to overwrite existing Hermes skill " + skill().string() +
                "; it appears user-modified; use --hermes-force-skill to replace it");
  EXPECT_EQ(hermes_test_read(skill()), changed);
  EXPECT_EQ(hermes_test_outcome(install_memory_skill(std::nullopt, true)), "<success>");
  EXPECT_EQ(hermes_test_read(skill()), current);
}

TEST_F(HermesInstallerTest, ALinkedConfigIsEditedAtItsTargetWithItsMode) {
  const fs::path target = dir_.path() / "dotfiles" / "hermes.yaml";
  hermes_test_write(target, "model: x\n");
  // The mode 0600 is narrower than what a new file usually gets, so a target that was recreated
  // without its old mode would be noticed below.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::create_directories(config().parent_path());
  fs::create_symlink(target, config());
  ASSERT_EQ(hermes_test_outcome(install_user_config(project(), std::nullopt)), "<success>");
  // Renaming a new file over the configuration path would replace the link by a regular file and
  // leave the target unedited. This line and the next check both sides.
  EXPECT_TRUE(fs::is_symlink(config()));
  EXPECT_EQ(hermes_test_read(target),
            "model: x\nmcp_servers:\n" +
                server_block("  ", kHermesTestExe, fs::canonical(project()).string()));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HermesInstallerTest, ProjectsAndExecutablesWhosePathIsNotUtf8AreRefused) {
  // The byte 0xFF occurs nowhere in valid UTF-8. The folder is created all the same, so the
  // refusal must come from its name and not from a missing path.
  const fs::path odd = dir_.path() / "proj\xff";
  fs::create_directories(odd);
  EXPECT_EQ(hermes_test_outcome(install_user_config(odd, std::nullopt)),
            "failed to canonicalize " + odd.string() + ": path is not valid UTF-8");
  EXPECT_EQ(hermes_test_outcome(install_user_config(dir_.path() / "missing", std::nullopt)),
            "failed to canonicalize " + (dir_.path() / "missing").string() +
                ": No such file or directory");
  // This override hides the one of the fixture, leaving no known executable. The installer must
  // then refuse instead of writing a bare command name to be looked up in PATH.
  const ExecutableOverride none(std::nullopt);
  EXPECT_EQ(hermes_test_outcome(install_user_config(project(), std::nullopt)),
            "failed to locate kelvarin executable; refusing PATH-based installation: no "
            "executable path");
  // One check after all three refusals is enough, since any of them writing a configuration would
  // leave it here.
  EXPECT_FALSE(fs::exists(config()));
}

}  // namespace
}  // namespace kelvarin::integrations::hermes
