// The Gemini CLI installer: where the settings file lives, the golden file of an empty home, a
// user's file kept, the refusals that leave the file as it was, the quoting of the executable,
// the project check and the crash-safe write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "integrations/agent_files/agent_files.hpp"
#include "integrations/gemini_agy_install_golden.hpp"
#include "integrations/gemini_cli.hpp"
#include "integrations/gemini_cli/installer.hpp"
#include "support/file_modes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::gemini_cli {
namespace {

namespace fs = std::filesystem;
using agent_files::ExecutableOverride;
using kelvarin::testing::gemini_agy_golden;
using kelvarin::testing::gemini_agy_read;
using kelvarin::testing::gemini_agy_write;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;
using nlohmann::json;

// Checks the two install steps against a throwaway home and project: one step adds the MCP server
// entry to the Gemini settings file, the other adds the hook entries, and both work on the same
// file. The fixture redirects the home variables and fixes the executable path, so a step given no
// file writes under the temporary directory and its output can be compared with stored files.
// Outcomes are flattened to text, which lets one comparison cover a success as well as an exact
// error message. The suites without the fixture set up what they need case by case.
constexpr const char* kGeminiTestExe = "/opt/tools/kelvarin";

// A success becomes a fixed marker, not the path, so a test that cares about the path has to
// compare the Result itself. On a mismatch the test output shows the installer's own error text.
std::string gemini_test_outcome(const Result<fs::path>& written) {
  return written.ok() ? "<success>" : written.error().to_string();
}

class GeminiInstallerTest : public ::testing::Test {
 protected:
  // The project must exist, since both steps canonicalize it and refuse a missing one. The home is
  // not created here: an install has to make the folders itself, and a test can show that nothing
  // was written by finding no home at all.
  GeminiInstallerTest() : exe_(kGeminiTestExe) { fs::create_directories(project()); }

  fs::path project() const { return dir_.path() / "project"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path settings() const { return home() / ".gemini" / "settings.json"; }

  // Runs the MCP step, then the hook step, and stops at the first error. Nothing is rolled back:
  // when the second step fails, the entry written by the first stays in the file.
  std::string install() {
    Result<fs::path> config = install_user_config(project(), std::nullopt);
    if (!config.ok()) return config.error().to_string();
    return gemini_test_outcome(install_hook_settings(project(), std::nullopt));
  }
  // The executable and the project path are passed along because both end up in the settings file,
  // and the project path depends on the temporary directory.
  std::string golden(const char* name) const {
    return gemini_agy_golden("gemini", name, kGeminiTestExe, project().string());
  }
  json settings_json() const { return json::parse(gemini_agy_read(settings()).value()); }

  // Members are built in declaration order. home() reads dir_, so dir_ has to stand before
  // home_env_; it is also destroyed after the environment guards.
  TempDir dir_{"gemini-installer"};
  ScopedEnv home_env_{"HOME", home().string()};
  // USERPROFILE is the fallback for HOME. Without this guard a value from the machine running the
  // tests would give a home to the test that clears HOME.
  ScopedEnv profile_env_{"USERPROFILE", nullptr};
  ExecutableOverride exe_;
};

TEST(GeminiInstallerPath, HomeThenUserProfile) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> profile;
    std::string expected;  // the path or the error
  };
  const std::vector<Case> cases = {
      {"both", "/home/u", "/profile", "/home/u/.gemini/settings.json"},
      {"USERPROFILE only", std::nullopt, "/profile", "/profile/.gemini/settings.json"},
      {"an empty HOME counts as unset", "", "/profile", "/profile/.gemini/settings.json"},
      {"neither", std::nullopt, std::nullopt, "HOME or USERPROFILE is not set"},
      {"both empty", "", "", "HOME or USERPROFILE is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The guards last for one pass of the loop, so no case sees the variables of the case before
    // it.
    const ScopedEnv home("HOME", c.home);
    const ScopedEnv profile("USERPROFILE", c.profile);
    Result<fs::path> path = default_settings_path();
    EXPECT_EQ(path.ok() ? path->string() : path.error().to_string(), c.expected);
  }
}

TEST_F(GeminiInstallerTest, WithoutAHomeNothingIsWritten) {
  const ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(gemini_test_outcome(install_user_config(project(), std::nullopt)),
            "HOME or USERPROFILE is not set");
  EXPECT_EQ(gemini_test_outcome(install_hook_settings(project(), std::nullopt)),
            "HOME or USERPROFILE is not set");
  // A step given its file needs no home.
  const fs::path elsewhere = dir_.path() / "elsewhere.json";
  EXPECT_EQ(gemini_test_outcome(install_hook_settings(project(), elsewhere)), "<success>");
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(GeminiInstallerTest, EmptyHomeGetsTheGoldenFileAndASecondInstallChangesNothing) {
  Result<fs::path> written = install_user_config(project(), std::nullopt);
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  EXPECT_EQ(*written, settings());
  written = install_hook_settings(project(), std::nullopt);
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  EXPECT_EQ(*written, settings());
  const std::string expected = golden("install/settings.json");
  EXPECT_EQ(gemini_agy_read(settings()), expected);

  // By now the file holds the entries of both steps. Running them again must end in the same
  // entries; appending would repeat the hooks and break the byte comparison.
  ASSERT_EQ(install(), "<success>");
  EXPECT_EQ(gemini_agy_read(settings()), expected);
}

TEST_F(GeminiInstallerTest, AUsersFileKeepsItsEntriesInByteOrder) {
  gemini_agy_write(settings(), golden("install/user_before.json"));
  ASSERT_EQ(install(), "<success>");
  const std::string expected = golden("install/user_after.json");
  EXPECT_EQ(gemini_agy_read(settings()), expected);
  // This run starts from a file where the user's entries and the installed ones are mixed, and
  // must tell them apart to arrive at the same bytes.
  ASSERT_EQ(install(), "<success>");
  EXPECT_EQ(gemini_agy_read(settings()), expected);
}

TEST_F(GeminiInstallerTest, BlankFilesCountAsEmptyObjects) {
  // Neither text is valid JSON, so a blank file has to be told apart from broken JSON, which is
  // refused. The write at the top of the loop wipes out the result of the previous pass.
  for (const std::string blank : {"", " \n\t\r\n"}) {
    gemini_agy_write(settings(), blank);
    ASSERT_EQ(install(), "<success>");
    EXPECT_EQ(gemini_agy_read(settings()), golden("install/settings.json"));
  }
}

TEST_F(GeminiInstallerTest, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    std::string content;
    std::string config_error;  // of the MCP step; empty: the step succeeds
    std::string hook_error;
  };
  const std::string not_object = "Gemini settings must contain a JSON object";
  // Columns count from 1: in {nope the n is column 2, and in the text with the repeated member the
  // closing quote of the second "a" is column 12. In the last case both events are wrong, yet the
  // error names AfterTool alone, so checking stops at the first one.
  const std::vector<Case> cases = {
      {"an array", "[1]", not_object, not_object},
      {"a text", "\"x\"\n", not_object, not_object},
      {"not JSON", "{nope", "key must be a string at line 1 column 2",
       "key must be a string at line 1 column 2"},
      {"a member given twice", R"({"a": 1, "a": 2})", "duplicate field `a` at line 1 column 12",
       "duplicate field `a` at line 1 column 12"},
      {"mcpServers an array", R"({"mcpServers": []})", "Gemini mcpServers must be an object", ""},
      {"hooks an array", R"({"hooks": []})", "", "Gemini hooks must be an object"},
      {"an event an object", R"({"hooks": {"AfterTool": {}}})", "",
       "Gemini hook AfterTool must be an array"},
      {"the first bad event in the table's order",
       R"({"hooks": {"AfterTool": 1, "SessionEnd": 2}})", "",
       "Gemini hook AfterTool must be an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A step whose error text is empty is not run in this test. The content is written anew before
    // each step, so both start from the same bytes.
    if (!c.config_error.empty()) {
      gemini_agy_write(settings(), c.content);
      EXPECT_EQ(gemini_test_outcome(install_user_config(project(), std::nullopt)), c.config_error);
      EXPECT_EQ(gemini_agy_read(settings()), c.content);
    }
    if (!c.hook_error.empty()) {
      gemini_agy_write(settings(), c.content);
      EXPECT_EQ(gemini_test_outcome(install_hook_settings(project(), std::nullopt)), c.hook_error);
      EXPECT_EQ(gemini_agy_read(settings()), c.content);
    }
  }
}

TEST_F(GeminiInstallerTest, HooksThatAreNotAnObjectKeepTheMcpStepsWork) {
  gemini_agy_write(settings(), R"({"hooks": ["mine"]})");
  EXPECT_EQ(install(), "Gemini hooks must be an object");
  // In this notation a brace list becomes an object when each element is a pair that starts with a
  // string, and an array otherwise. So {"mine"} is an array of one text, as in the input, and args
  // is an array of two.
  const json expected = {
      {"hooks", {"mine"}},
      {"mcpServers",
       {{"kelvarin",
         {{"args", {"--gemini-cli-serve", project().string()}}, {"command", kGeminiTestExe}}}}}};
  EXPECT_EQ(settings_json(), expected);
}

TEST_F(GeminiInstallerTest, AProjectOrExecutableThatCannotBeNamedIsRefused) {
  const std::string missing = (dir_.path() / "missing").string();
  // The byte e9 on its own is not valid UTF-8. The folder is really created below, so this refusal
  // comes from the name and not from a missing path.
  const std::string not_utf8 = (dir_.path() / "caf\xe9").string();
  fs::create_directories(not_utf8);
  struct Case {
    std::string root;
    std::string error;
  };
  const std::vector<Case> cases = {
      {missing, "failed to canonicalize " + missing + ": No such file or directory"},
      {not_utf8, "failed to canonicalize " + not_utf8 + ": path is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(gemini_test_outcome(install_user_config(c.root, std::nullopt)), c.error);
    EXPECT_EQ(gemini_test_outcome(install_hook_settings(c.root, std::nullopt)), c.error);
  }
  // Takes the executable path away for the rest of the test. It stands after the loop so that the
  // cases above have a known executable and can fail on the project alone.
  const ExecutableOverride unknown(std::nullopt);
  const std::string refusal =
      "failed to locate kelvarin executable; refusing PATH-based installation: no executable path";
  EXPECT_EQ(gemini_test_outcome(install_user_config(project(), std::nullopt)), refusal);
  EXPECT_EQ(gemini_test_outcome(install_hook_settings(project(), std::nullopt)), refusal);
  EXPECT_FALSE(fs::exists(settings()));
}

TEST(GeminiInstallerQuoting, OnlyPlainAsciiPathsStayBare) {
  struct Case {
    std::string exe;
    std::string program;  // as the hook commands start
  };
  // The hook command is a shell line, so a path with other characters goes into single quotes,
  // where $(x) is plain text. An apostrophe cannot stand inside them: it's becomes it'\''s, which
  // closes the quotes, adds an escaped apostrophe and opens them again.
  const std::vector<Case> cases = {
      {"/usr/local/bin/kelvarin-1.2_x", "/usr/local/bin/kelvarin-1.2_x"},
      {"/Users/a b/kelvarin", "'/Users/a b/kelvarin'"},
      {"/opt/it's/kelvarin", "'/opt/it'\\''s/kelvarin'"},
      {"/opt/Zürich/kelvarin", "'/opt/Zürich/kelvarin'"},
      {"/opt/a+b/kelvarin", "'/opt/a+b/kelvarin'"},
      {"/opt/$(x)/kelvarin", "'/opt/$(x)/kelvarin'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    TempDir dir("gemini-installer-quoting");
    const ExecutableOverride exe(c.exe);
    const fs::path settings = dir.path() / "settings.json";
    ASSERT_TRUE(install_user_config(dir.path(), settings).ok());
    ASSERT_TRUE(install_hook_settings(dir.path(), settings).ok());
    const json written = json::parse(gemini_agy_read(settings).value());
    EXPECT_EQ(written.at("hooks").at("BeforeTool").at(0).at("hooks").at(0).at("command"),
              c.program + " --gemini-cli-hook before-tool");
    // The MCP entry holds the program apart from its arguments, so the path must stay raw here;
    // shell quotes would become part of the file name.
    EXPECT_EQ(written.at("mcpServers").at("kelvarin").at("command"), c.exe);
  }
}

TEST(GeminiInstallerOwnership, AnyMentionOfTheHookOptionMakesAnEntryOurs) {
  struct Case {
    const char* name;
    json entry;
    bool own;
  };
  // The option is looked for in the whole entry, whatever its shape or member names. The last case
  // does contain it, but an entry with text that is not UTF-8 is not claimed.
  const std::vector<Case> cases = {
      {"a handler", {{"hooks", {{{"command", "/x/kelvarin --gemini-cli-hook stop"}}}}}, true},
      {"any member", {{"note", "run with --gemini-cli-hook"}}, true},
      {"a text", "--gemini-cli-hook", true},
      {"another option", {{"hooks", {{{"command", "/x/kelvarin --gemini-cli-serve"}}}}}, false},
      {"an empty object", json::object(), false},
      {"text that is not UTF-8", {{"command", "\xff --gemini-cli-hook"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contains_kelvarin_hook(c.entry), c.own);
  }
}

TEST_F(GeminiInstallerTest, TheWriteFollowsALinkAndKeepsTheMode) {
  const fs::path target = dir_.path() / "dotfiles" / "gemini-settings.json";
  gemini_agy_write(target, "{\"theme\": \"dark\"}");
  // 0640 differs from the usual 0644 and 0600, so a file created afresh with a common default
  // would be noticed.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  fs::create_directories(settings().parent_path());
  fs::create_symlink(target, settings());
  ASSERT_EQ(install(), "<success>");
  // Replacing a file by renaming a new one over it would turn the link into a plain file if done
  // at the link's own path. The link must survive and the content must land in its target.
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(kelvarin::testing::mode_of(target), 0640u);
  EXPECT_EQ(settings_json().at("theme"), "dark");
  // One member for each hook event the installer registers; the number has to change together with
  // its event table.
  EXPECT_EQ(settings_json().at("hooks").size(), 9u);
}

}  // namespace
}  // namespace kelvarin::integrations::gemini_cli
