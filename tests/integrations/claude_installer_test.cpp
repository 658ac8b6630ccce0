// The Claude Code installer: the files an empty home gets, what a second install and the
// uninstall leave, the user's entries that survive (server members, other servers and members,
// hook groups, status lines, permissions, an edited skill), the refusals that leave the files
// untouched, and the quoting and legacy status-line rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/agent_files/agent_files.hpp"
#include "integrations/claude_code.hpp"
#include "integrations/claude_code/installer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::claude_code {
namespace {

namespace fs = std::filesystem;
using agent_files::ExecutableOverride;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;
using nlohmann::json;

// The fixture hands this path to its ExecutableOverride, so the expected commands can be written
// out in full. Many literals below spell the same path, so a change here means changing those too.
constexpr std::string_view kClaudeInstallerExe = "/opt/tools/kelvarin";

// An ofstream does not create folders, so the parents are made first. The temporary stream closes
// at the end of its statement, which means the bytes are in the file before the next call reads
// it. An existing file is truncated, and that lets table cases reuse one path.
void claude_installer_write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file gives nullopt and an empty file gives an empty string, so a test can tell the two
// apart. Callers that dereference the result at once need the file to exist.
std::optional<std::string> claude_installer_read(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A golden file with the executable and the project path put in.
std::string claude_installer_golden(std::string_view name, std::string_view exe,
                                    std::string_view project) {
  // The fixture must exist, because the optional is dereferenced without a check.
  std::string text = *claude_installer_read(fs::path(KELVARIN_FIXTURES_DIR) / "integrations" /
                                            "claude" / "install" / name);
  for (auto [mark, value] : {std::pair{std::string_view("@EXE@"), exe},
                             std::pair{std::string_view("@PROJECT@"), project}}) {
    // The search goes on after the inserted value, not at its start, so a value that contained the
    // mark would not be expanded again without end. With the 19-character executable path and a
    // mark at offset 10, the next search starts at 29.
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// Turning the status into text lets one comparison check both success and the exact error message,
// and a failing test prints the error itself.
std::string claude_installer_outcome(const Status& status) {
  return status.ok() ? "<success>" : status.error().to_string();
}

// The written path is dropped here; the golden-file test checks the returned paths on their own.
std::string claude_installer_outcome(const Result<fs::path>& written) {
  return written.ok() ? "<success>" : written.error().to_string();
}

// A project and the two user files, all in one temporary folder.
class ClaudeInstallerTest : public ::testing::Test {
 protected:
  // The project folder has to exist before any install, because the installers canonicalize it and
  // refuse a missing one. The home folder is left unmade, so the installers have to create the
  // parents of the two user files themselves.
  ClaudeInstallerTest() : exe_(std::string(kClaudeInstallerExe)) {
    fs::create_directories(project());
  }

  fs::path project() const { return dir_.path() / "project"; }
  fs::path config() const { return dir_.path() / "home" / ".claude.json"; }
  fs::path settings() const { return dir_.path() / "home" / ".claude" / "settings.json"; }
  // The skill is written below the resolved project path, so the expected path is resolved too;
  // otherwise a temporary folder reached through a symbolic link would not compare equal.
  // fs::canonical throws when the project is missing.
  fs::path skill() const {
    return fs::canonical(project()) / ".claude" / "skills" / "kelvarin-memory" / "SKILL.md";
  }

  // Folds the three install steps into one Status for tests that need a whole install and not the
  // separate paths.
  Status install() {
    KELVARIN_TRY_STATUS(install_memory_skill(project()));
    KELVARIN_TRY_STATUS(install_user_config(project(), config()));
    KELVARIN_TRY_STATUS(install_hook_settings(project(), settings()));
    return ok_status();
  }
  // Both user files are passed explicitly, so the defaults derived from HOME play no part.
  Status remove() { return uninstall(project(), config(), settings()); }

  // Needs the settings file to exist, and throws on malformed text, which fails the test.
  // Comparing parsed values ignores key order and white space; tests that care about the bytes
  // read the file directly.
  json settings_json() const { return json::parse(*claude_installer_read(settings())); }

  // Declared before the override and ready before the constructor body, which already builds the
  // project path from it.
  TempDir dir_{"claude-installer"};
  ExecutableOverride exe_;
};

// Calls the three steps one by one instead of through install(), because each returned path is
// checked before the contents are.
TEST_F(ClaudeInstallerTest, EmptyHomeGetsTheGoldenFilesAndUninstallTakesThemOut) {
  Result<fs::path> skill_path = install_memory_skill(project());
  ASSERT_TRUE(skill_path.ok()) << skill_path.error().to_string();
  EXPECT_EQ(*skill_path, skill());
  Result<fs::path> config_path = install_user_config(project(), config());
  ASSERT_TRUE(config_path.ok()) << config_path.error().to_string();
  EXPECT_EQ(*config_path, config());
  Result<fs::path> settings_path = install_hook_settings(project(), settings());
  ASSERT_TRUE(settings_path.ok()) << settings_path.error().to_string();
  EXPECT_EQ(*settings_path, settings());

  // The goldens get the project path as the test passes it, not the resolved one: the server entry
  // keeps the given spelling, while the skill's location is resolved.
  const std::string project_text = project().string();
  EXPECT_EQ(claude_installer_read(config()),
            claude_installer_golden("claude.json", kClaudeInstallerExe, project_text));
  EXPECT_EQ(claude_installer_read(settings()),
            claude_installer_golden("settings.json", kClaudeInstallerExe, project_text));
  EXPECT_EQ(claude_installer_read(skill()),
            claude_installer_golden("SKILL.md", kClaudeInstallerExe, project_text));
  // The skill is held against both the golden file and the constant in the code, so a change of
  // the skill text has to be made in both places.
  EXPECT_EQ(claude_installer_read(skill()), std::string(kMemorySkillText));

  // A second install leaves every byte as it was.
  ASSERT_EQ(claude_installer_outcome(install()), "<success>");
  EXPECT_EQ(claude_installer_read(config()),
            claude_installer_golden("claude.json", kClaudeInstallerExe, project_text));
  EXPECT_EQ(claude_installer_read(settings()),
            claude_installer_golden("settings.json", kClaudeInstallerExe, project_text));
  EXPECT_EQ(claude_installer_read(skill()), std::string(kMemorySkillText));

  // Both user files are still there after the uninstall; what is taken out is their content, not
  // the files.
  ASSERT_EQ(claude_installer_outcome(remove()), "<success>");
  // The config keeps an empty mcpServers map, while the settings file loses its emptied members
  // and comes back to a bare object. Neither text ends in a newline.
  EXPECT_EQ(claude_installer_read(config()), "{\n  \"mcpServers\": {}\n}");
  EXPECT_EQ(claude_installer_read(settings()), "{}");
  // The skill's own folder goes with the skill, but the skills folder above it stays even though
  // nothing is left in it.
  EXPECT_FALSE(fs::exists(skill().parent_path()));
  EXPECT_TRUE(fs::is_directory(skill().parent_path().parent_path()));
}

// The input mixes the cases of one merge: a former vostrel entry, which is dropped; an own entry
// with a user's env, which keeps env but gets new args and command; and a foreign server, which is
// left alone.
TEST_F(ClaudeInstallerTest, UserConfigKeepsWhatIsNotTheProgramsOwn) {
  claude_installer_write(config(), R"({"zeta": [1, {"b": 2, "a": 1}], "mcpServers": {
      "vostrel": {"command": "/old/vostrel"},
      "kelvarin": {"env": {"K": "v"}, "command": "/old/kelvarin", "args": ["x"]},
      "other": {"command": "other-server"}}, "alpha": true})");
  ASSERT_EQ(claude_installer_outcome(install_user_config(".", config())), "<success>")
      << "the project path is used as given";
  // The whole text is compared because the layout is part of the result: mcpServers comes first,
  // the other members follow in key order, and nested objects are sorted as well. The input order
  // zeta, mcpServers, alpha thus becomes mcpServers, alpha, zeta, and {"b", "a"} becomes {"a",
  // "b"}, while array order stays.
  EXPECT_EQ(claude_installer_read(config()), R"({
  "mcpServers": {
    "kelvarin": {
      "args": [
        "--claude-code-serve",
        "."
      ],
      "command": "/opt/tools/kelvarin",
      "env": {
        "K": "v"
      }
    },
    "other": {
      "command": "other-server"
    }
  },
  "alpha": true,
  "zeta": [
    1,
    {
      "a": 1,
      "b": 2
    }
  ]
})");
}

TEST_F(ClaudeInstallerTest, HookSettingsKeepTheUsersEntries) {
  const std::string own_stop = "'/opt/tools/kelvarin' --claude-code-hook stop";
  // In these nlohmann initializers a list of string-keyed pairs becomes an object, and one more
  // pair of braces round it makes an array. The handler's three pairs form an object, the next
  // braces make a one-element array, and the outermost ones the group object.
  const json own_group = {
      {"hooks", {{{"command", own_stop}, {"timeout", 60}, {"type", "command"}}}}};
  // The status line that an install adds when the user has none; the replaced legacy lines below
  // get just a new command and keep their other members.
  const json own_status = {{"command", "'/opt/tools/kelvarin' --claude-code-statusline"},
                           {"refreshInterval", 2},
                           {"type", "command"}};
  struct Case {
    const char* name;
    std::string settings;  // the file before the install
    // A JSON pointer such as /hooks/Stop, so a case states just the part it is about. Looking up a
    // pointer to a missing member throws, which also fails the test.
    std::string pointer;   // what is compared afterwards
    json expected;
  };
  const json user_group = {{"matcher", "Bash"},
                           {"hooks", {{{"command", "lint"}, {"type", "command"}}}}};
  // An own handler is known by its flag and not by its path: the mixed group names /moved/kelvarin
  // and is still replaced. Install drops that group with the user's "mine" in it, whereas
  // uninstall keeps such a handler. Status lines follow another rule: a vostrel command is
  // rewritten, but a kelvarin command with a moved path is left as it stands.
  const std::vector<Case> cases = {
      {"a user group with a matcher stays before the new one",
       json{{"hooks", {{"PreToolUse", {user_group}}}}}.dump(),
       "/hooks/PreToolUse",
       {user_group,
        {{"hooks",
          {{{"command", "'/opt/tools/kelvarin' --claude-code-hook pre-tool-use"},
            {"timeout", 45},
            {"type", "command"}}}}}}},
      {"an empty object is dropped", R"({"hooks": {"Stop": [{}]}})", "/hooks/Stop", {own_group}},
      {"a mixed group is dropped whole",
       R"({"hooks": {"Stop": [{"hooks": [{"command": "mine"},
           {"command": "'/moved/kelvarin' --claude-code-hook stop"}]}]}})",
       "/hooks/Stop",
       {own_group}},
      {"other events and members stay",
       R"({"hooks": {"Notification": [{"x": 1}]}, "model": "m"})",
       "/hooks/Notification",
       {{{"x", 1}}}},
      {"the permission is added once, other entries stay",
       R"({"permissions": {"allow": ["Read"], "ask": ["Bash", "mcp__kelvarin__update_kelvarin"]}})",
       "/permissions",
       {{"allow", {"Read"}}, {"ask", {"Bash", "mcp__kelvarin__update_kelvarin"}}}},
      {"a quoted legacy status line gets the new command",
       R"({"statusLine": {"type": "command", "padding": 1,
           "command": "'/usr/local/bin/Vostrel' --claude-code-statusline"}})",
       "/statusLine",
       {{"command", "'/opt/tools/kelvarin' --claude-code-statusline"},
        {"padding", 1},
        {"type", "command"}}},
      {"an unquoted legacy status line with an extension gets the new command",
       R"({"statusLine": {"command": "/opt/vostrel.sh --claude-code-statusline"}})",
       "/statusLine",
       {{"command", "'/opt/tools/kelvarin' --claude-code-statusline"}}},
      {"a user's status line stays",
       R"({"statusLine": {"type": "command", "command": "my-line"}})",
       "/statusLine",
       {{"command", "my-line"}, {"type", "command"}}},
      {"the program's status line naming a moved executable stays",
       R"({"statusLine": {"command": "'/moved/kelvarin' --claude-code-statusline"}})",
       "/statusLine",
       {{"command", "'/moved/kelvarin' --claude-code-statusline"}}},
      {"a status line that is not an object stays", R"({"statusLine": "text"})", "/statusLine",
       "text"},
      {"a missing status line is added", "{}", "/statusLine", own_status},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole file, so no case sees what the install before it wrote.
    claude_installer_write(settings(), c.settings);
    ASSERT_EQ(claude_installer_outcome(install_hook_settings(project(), settings())), "<success>");
    const json written = settings_json();
    // The full written document is printed on a mismatch, since the pointer shows one part of it.
    EXPECT_EQ(written.at(json::json_pointer(c.pointer)), c.expected) << written.dump(2);
    // Every event has exactly one group of the program's own, at the end.
    for (const auto& [event, groups] : written.at("hooks").items()) {
      // Notification stands for an event the program does not register, so it has no own group to
      // count.
      if (event == "Notification") continue;
      int own = 0;
      // Counts instead of stopping at the first match, because a second own group would run the
      // same hook twice.
      for (const json& group : groups)
        own += agent_files::is_owned_group(group, "--claude-code-hook") ? 1 : 0;
      EXPECT_EQ(own, 1) << event;
      // With the count of one, this shows that the user's groups keep their place ahead of the
      // program's.
      EXPECT_TRUE(agent_files::is_owned_group(groups.back(), "--claude-code-hook")) << event;
    }
    // The install registers ten events, and the user's Notification makes eleven in that one case.
    // The name is compared through std::string, because comparing two const char pointers would
    // compare addresses.
    EXPECT_EQ(written.at("hooks").size(),
              c.name == std::string("other events and members stay") ? 11u : 10u);
  }
}

TEST_F(ClaudeInstallerTest, UninstallTakesOutOnlyTheProgramsEntries) {
  // Ends in a space so that a case can append the event name, as in own + "stop".
  const std::string own = "'/opt/tools/kelvarin' --claude-code-hook ";
  struct Case {
    const char* name;
    std::string config;
    std::string settings;
    // An empty string stands for a config file that is absent before and after.
    std::string expected_config;  // the file's bytes afterwards
    json expected_settings;
  };
  const json user_handler = {{"command", "mine"}};
  // Stop shows both levels of removal: the mixed group loses one handler and stays, the group with
  // nothing but an own handler goes. PreToolUse is left empty, so its key goes as well, while
  // Custom stays although its group has no hooks member. The same pruning applies to permissions:
  // ask shrinks to Bash in one case, and in the last one ask and permissions both vanish. Here a
  // status line with a moved path does go, unlike on install.
  const std::vector<Case> cases = {
      {"a mixed group keeps the user's handler; emptied events go",
       "",
       json{{"hooks",
             {{"Stop",
               {{{"hooks", {user_handler, {{"command", own + "stop"}}}}},
                {{"hooks", {{{"command", own + "stop"}}}}}}},
              {"PreToolUse", {{{"hooks", {{{"command", own + "pre-tool-use"}}}}}}},
              {"Custom", {{{"matcher", "x"}}}}}}}
           .dump(),
       "",
       {{"hooks", {{"Stop", {{{"hooks", {user_handler}}}}}, {"Custom", {{{"matcher", "x"}}}}}}}},
      {"status line of any executable and the permission go, the rest stays",
       R"({"mcpServers": {"kelvarin": {}, "vostrel": {}, "other": {"command": "o"}}, "a": 1})",
       R"({"statusLine": {"command": "'/moved/kelvarin' --claude-code-statusline"},
           "permissions": {"ask": ["mcp__kelvarin__update_kelvarin", "Bash"]}, "model": "m"})",
       "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"o\"\n    }\n  },\n"
       "  \"a\": 1\n}",
       {{"model", "m"}, {"permissions", {{"ask", {"Bash"}}}}}},
      {"an emptied permission list and permissions object go, a user's status line stays",
       R"({"mcpServers": {"kelvarin": {}}})",
       R"({"statusLine": {"command": "my-line"},
           "permissions": {"ask": ["mcp__kelvarin__update_kelvarin"]}})",
       "{\n  \"mcpServers\": {}\n}",
       {{"statusLine", {{"command", "my-line"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the config of the previous case, so a case without one really starts without it.
    // Removing a missing file is not an error.
    fs::remove(config());
    if (!c.config.empty()) claude_installer_write(config(), c.config);
    claude_installer_write(settings(), c.settings);
    // No case installs the skill, so a successful result also shows that the uninstall accepts a
    // project without one.
    ASSERT_EQ(claude_installer_outcome(remove()), "<success>");
    // The config is compared as text because its member order and indentation matter; the settings
    // are compared as parsed values.
    EXPECT_EQ(claude_installer_read(config()).value_or(""), c.expected_config);
    EXPECT_EQ(settings_json(), c.expected_settings);
  }
}

TEST_F(ClaudeInstallerTest, UninstallWritesNothingWhenNothingIsThere) {
  // Compact text would come back pretty if the files were written.
  const std::string config_text = R"({"mcpServers":{"other":{}}})";
  // The Stop group holds just a user's handler, so there is nothing to prune and no reason to
  // rewrite.
  const std::string settings_text = R"({"hooks":{"Stop":[{"hooks":[{"command":"mine"}]}]}})";
  claude_installer_write(config(), config_text);
  claude_installer_write(settings(), settings_text);
  ASSERT_EQ(claude_installer_outcome(remove()), "<success>");
  EXPECT_EQ(claude_installer_read(config()), config_text);
  EXPECT_EQ(claude_installer_read(settings()), settings_text);

  // Without any of the files, nothing is made.
  TempDir home("claude-installer-home");
  // With no paths given, the uninstall takes its defaults from HOME. Pointing HOME at an empty
  // temporary folder keeps the test away from the real user files.
  const ScopedEnv env("HOME", home.path().string());
  ASSERT_EQ(claude_installer_outcome(uninstall(project(), std::nullopt, std::nullopt)),
            "<success>");
  // An empty folder rules out both a new .claude.json and a new .claude folder.
  EXPECT_TRUE(fs::is_empty(home.path()));
  EXPECT_FALSE(fs::exists(project() / ".claude"));
}

TEST_F(ClaudeInstallerTest, AnEditedSkillIsOverwrittenByInstallAndKeptByUninstall) {
  // The edited file still holds the full shipped text and adds a note after it, so a check for the
  // shipped text at the start would not be enough to tell it apart.
  const std::string edited = std::string(kMemorySkillText) + "\nMy own note.\n";
  claude_installer_write(skill(), edited);
  ASSERT_EQ(claude_installer_outcome(install_memory_skill(project())), "<success>");
  EXPECT_EQ(claude_installer_read(skill()), std::string(kMemorySkillText));

  // The install has just put the shipped text back, so the edit is made again for the uninstall
  // half.
  claude_installer_write(skill(), edited);
  ::testing::internal::CaptureStderr();
  // The status is kept and asserted after the capture has ended. An assertion that returned in
  // between would leave stderr captured, and a later capture in the same process would abort.
  const Status removed = remove();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(claude_installer_outcome(removed), "<success>");
  EXPECT_EQ(claude_installer_read(skill()), edited);
  // Keeping the file counts as success; the notice on stderr is the one sign of it, and it names
  // the resolved path.
  EXPECT_EQ(err, "leaving " + skill().string() +
                     " in place because it has no Kelvarin ownership marker\n");
}

TEST_F(ClaudeInstallerTest, RefusalsLeaveTheFileAsItWas) {
  // Picks both the file a case writes and the installer that has to refuse it.
  enum class Step { Config, Settings };
  struct Case {
    const char* name;
    Step step;
    std::string content;
    std::string error;
  };
  // The columns count characters read so far. In the duplicate case the second key's closing quote
  // is character 31; in the array case 15 characters come before the bracket; a bad top level is
  // reported at column 0. nlohmann's plain parse accepts a repeated key silently, so that refusal
  // takes a check of its own.
  const std::vector<Case> cases = {
      {"permissions an array", Step::Settings, R"({"permissions": []})",
       "Claude settings 'permissions' must be an object"},
      {"permissions.ask an object", Step::Settings, R"({"permissions": {"ask": {}}})",
       "Claude settings 'permissions.ask' must be an array"},
      {"hooks an array", Step::Settings, R"({"hooks": []})",
       "Claude settings 'hooks' must be an object"},
      {"an event an object", Step::Settings, R"({"hooks": {"Stop": {}}})",
       "Claude hook event 'Stop' must be an array"},
      {"settings an array", Step::Settings, "[]", "Claude settings must be a JSON object"},
      {"an empty settings file", Step::Settings, "",
       "EOF while parsing a value at line 1 column 0"},
      {"a duplicate mcpServers", Step::Config, R"({"mcpServers": {}, "mcpServers": {}})",
       "duplicate field `mcpServers` at line 1 column 31"},
      {"mcpServers an array", Step::Config, R"({"mcpServers": []})",
       "invalid type: sequence, expected a map at line 1 column 15"},
      {"config an array", Step::Config, "[]",
       "invalid type: sequence, expected struct ClaudeConfig at line 1 column 0"},
      {"the server entry a text", Step::Config, R"({"mcpServers": {"kelvarin": "x"}})",
       "Claude MCP server entry must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.step == Step::Config ? config() : settings();
    claude_installer_write(file, c.content);
    // Both installers return the same Result type, so the two checks below serve either file.
    const Result<fs::path> written = c.step == Step::Config
                                         ? install_user_config(project(), config())
                                         : install_hook_settings(project(), settings());
    EXPECT_EQ(claude_installer_outcome(written), c.error);
    EXPECT_EQ(claude_installer_read(file), c.content);
    // This matters after the loop too: the last case leaves a malformed config, and with that
    // still in place the uninstall below could stop at the config instead of the settings.
    fs::remove(file);
  }
  // The uninstall refuses the same malformed settings file.
  claude_installer_write(settings(), "[]");
  EXPECT_EQ(claude_installer_outcome(remove()), "Claude settings must be a JSON object");
  EXPECT_EQ(claude_installer_read(settings()), "[]");
}

// Explicit paths are passed wherever a check is about something else, so each call has a single
// reason to fail.
TEST_F(ClaudeInstallerTest, RefusalsWithoutHomeExecutableOrProject) {
  // Without HOME there is nothing to derive the default paths from, so leaving a path out has to
  // give an error.
  const ScopedEnv env("HOME", nullptr);
  const std::string no_config =
      "unable to determine Claude Code config path; set --claude-code-config";
  const std::string no_settings = "unable to determine Claude Code settings path";
  EXPECT_EQ(claude_installer_outcome(install_user_config(project(), std::nullopt)), no_config);
  EXPECT_EQ(claude_installer_outcome(install_hook_settings(project(), std::nullopt)), no_settings);
  // Neither user file exists at this point, yet the uninstall refuses: a path that can't be
  // determined is an error, while a determined path with no file is simply skipped.
  EXPECT_EQ(claude_installer_outcome(uninstall(project(), std::nullopt, settings())), no_config);
  EXPECT_EQ(claude_installer_outcome(uninstall(project(), config(), std::nullopt)), no_settings);

  // The config stores the project path as given, but the path must still resolve, so a mistyped
  // project is refused before an entry for it is written.
  const std::string missing = (dir_.path() / "missing").string();
  EXPECT_EQ(claude_installer_outcome(install_memory_skill(missing)),
            "failed to canonicalize " + missing + ": No such file or directory");
  EXPECT_EQ(claude_installer_outcome(install_user_config(missing, config())),
            "failed to canonicalize " + missing + ": No such file or directory");

  // Takes over from the fixture's override for the rest of the test, so it must come after the
  // checks that need a known executable.
  const ExecutableOverride unknown(std::nullopt);
  const std::string refusal =
      "failed to locate kelvarin executable; refusing PATH-based installation: no executable path";
  EXPECT_EQ(claude_installer_outcome(install_user_config(project(), config())), refusal);
  EXPECT_EQ(claude_installer_outcome(install_hook_settings(project(), settings())), refusal);
  // Both refusals come before any writing: the files were absent and still are.
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(settings()));
}

TEST_F(ClaudeInstallerTest, DefaultPathsFollowHome) {
  const ScopedEnv env("HOME", "/home/someone");
  // The fallback turns a missing default into an empty path, which then shows up as an ordinary
  // mismatch.
  EXPECT_EQ(default_claude_config_path().value_or({}), fs::path("/home/someone/.claude.json"));
  EXPECT_EQ(default_claude_settings_path().value_or({}),
            fs::path("/home/someone/.claude/settings.json"));
}

// Stands outside the fixture because each case sets its own executable path, where the fixture
// would fix one for the whole test.
TEST(ClaudeInstallerQuoting, TheExecutableIsAlwaysQuoted) {
  struct Case {
    std::string exe;
    std::string status_command;
  };
  // Inside single quotes a shell takes spaces and non-ASCII bytes literally, so just the quote
  // itself needs work: it closes the string, adds an escaped quote and opens the string again. The
  // path /opt/it's/kelvarin becomes '/opt/it'\''s/kelvarin', with the backslash doubled in the C++
  // literal.
  const std::vector<Case> cases = {
      {"/usr/local/bin/kelvarin", "'/usr/local/bin/kelvarin' --claude-code-statusline"},
      {"/opt/it's/kelvarin", "'/opt/it'\\''s/kelvarin' --claude-code-statusline"},
      {"/Users/a b/kelvarin", "'/Users/a b/kelvarin' --claude-code-statusline"},
      {"/opt/Zürich/kelvarin", "'/opt/Zürich/kelvarin' --claude-code-statusline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    TempDir dir("claude-installer-quoting");
    const ExecutableOverride exe(c.exe);
    const fs::path settings = dir.path() / "settings.json";
    ASSERT_TRUE(install_hook_settings(dir.path(), settings).ok());
    const json written = json::parse(*claude_installer_read(settings));
    EXPECT_EQ(written.at("statusLine").at("command"), c.status_command);
    // The hook command is built with shell_quote while the status line is checked against a
    // literal, so together they tie the helper to the written form.
    EXPECT_EQ(written.at("hooks").at("Stop").at(0).at("hooks").at(0).at("command"),
              shell_quote(c.exe) + " --claude-code-hook stop");
    const fs::path config = dir.path() / ".claude.json";
    ASSERT_TRUE(install_user_config(dir.path(), config).ok());
    // The server entry keeps the raw path. Its arguments stand in a separate array, so the command
    // is not a shell line, and quotes would become part of the file name.
    EXPECT_EQ(
        json::parse(*claude_installer_read(config)).at("mcpServers").at("kelvarin").at("command"),
        c.exe);
  }
}

TEST(ClaudeInstallerLegacyStatusLine, RecognisesTheFormerProgramByItsStem) {
  struct Case {
    std::string command;
    bool legacy;
  };
  // The folder and one extension are dropped and letter case is ignored: vostrel.sh gives vostrel
  // and matches, vostrel.tar.gz gives vostrel.tar and does not. Single quotes, double quotes,
  // leading blanks and further arguments are accepted. The status-line flag is required, and the
  // flag without a program before it does not count.
  const std::vector<Case> cases = {
      {"'/usr/local/bin/Vostrel' --claude-code-statusline", true},
      {"/opt/vostrel.sh --claude-code-statusline", true},
      {"  \"/opt/VOSTREL\"   --claude-code-statusline --x", true},
      {"vostrel --claude-code-statusline", true},
      {"/usr/local/bin/vostrel", false},
      {"'/opt/tools/kelvarin' --claude-code-statusline", false},
      {"/opt/vostrel2 --claude-code-statusline", false},
      {"/opt/vostrel.tar.gz --claude-code-statusline", false},
      {"--claude-code-statusline", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_legacy_vostrel_status_line(c.command), c.legacy) << c.command;
  }
}

// Success means that nothing went wrong, not that the folder is gone, so each call is followed by
// a look at the disk where that matters.
TEST(ClaudeInstallerRemoveDir, RemovesOnlyAnEmptyFolder) {
  TempDir dir("claude-installer-rmdir");
  fs::create_directories(dir.path() / "empty");
  fs::create_directories(dir.path() / "full" / "x");
  claude_installer_write(dir.path() / "file", "x");
  EXPECT_TRUE(remove_dir_if_empty(dir.path() / "empty").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "empty"));
  // The content is just an empty subfolder, which is enough to keep the folder: the removal does
  // not descend.
  EXPECT_TRUE(remove_dir_if_empty(dir.path() / "full").ok());
  EXPECT_TRUE(fs::exists(dir.path() / "full" / "x"));
  EXPECT_TRUE(remove_dir_if_empty(dir.path() / "missing").ok());
  // A plain file is the one case here that gives an error, and the file is still there afterwards.
  const Status file = remove_dir_if_empty(dir.path() / "file");
  EXPECT_EQ(claude_installer_outcome(file),
            "failed to remove " + (dir.path() / "file").string() + ": Not a directory");
  EXPECT_TRUE(fs::exists(dir.path() / "file"));
}

}  // namespace
}  // namespace kelvarin::integrations::claude_code
