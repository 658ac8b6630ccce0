// The AGY installer: the golden files of an empty home, the memory skill and its refusal, a
// user's files kept, the refusals that leave a file as it was, the quoting of the executable and
// the project in the hook commands, and the home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "integrations/agent_files/agent_files.hpp"
#include "integrations/agy.hpp"
#include "integrations/agy/installer.hpp"
#include "integrations/gemini_agy_install_golden.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::agy {
namespace {

namespace fs = std::filesystem;
using agent_files::ExecutableOverride;
using kelvarin::testing::gemini_agy_golden;
using kelvarin::testing::gemini_agy_read;
using kelvarin::testing::gemini_agy_write;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;
using nlohmann::json;

constexpr const char* kAgyTestExe = "/opt/tools/kelvarin";

std::string agy_test_outcome(const Result<fs::path>& written) {
  return written.ok() ? "<success>" : written.error().to_string();
}

class AgyInstallerTest : public ::testing::Test {
 protected:
  AgyInstallerTest() : exe_(kAgyTestExe) { fs::create_directories(project()); }

  fs::path project() const { return dir_.path() / "project"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path skill() const { return memory_skill_path(project()); }
  fs::path mcp_config() const { return home() / ".gemini" / "config" / "mcp_config.json"; }
  fs::path hooks() const { return home() / ".gemini" / "config" / "hooks.json"; }
  fs::path approval() const { return home() / ".gemini" / "antigravity-cli" / "settings.json"; }
  std::vector<fs::path> files() const { return {skill(), mcp_config(), hooks(), approval()}; }

  // The four steps in the install command's order; the first failure's error.
  std::string install(bool force = false) {
    const std::function<Result<fs::path>()> steps[] = {
        [&] { return install_memory_skill(project(), force); },
        [&] { return install_user_config(project(), std::nullopt); },
        [&] { return install_hook_settings(project(), std::nullopt); },
        [&] { return install_update_permission(std::nullopt); },
    };
    for (const auto& step : steps) {
      const Result<fs::path> written = step();
      if (!written.ok()) return written.error().to_string();
    }
    return "<success>";
  }
  std::string golden(const std::string& name) const {
    return gemini_agy_golden("agy", "install/" + name, kAgyTestExe, project().string());
  }
  json read_json(const fs::path& path) const { return json::parse(gemini_agy_read(path).value()); }

  TempDir dir_{"agy-installer"};
  ScopedEnv home_env_{"HOME", home().string()};
  ScopedEnv profile_env_{"USERPROFILE", nullptr};
  ExecutableOverride exe_;
};

TEST_F(AgyInstallerTest, EmptyHomeGetsTheGoldenFilesAndASecondInstallChangesNothing) {
  EXPECT_EQ(install_memory_skill(project(), false).value(), skill());
  EXPECT_EQ(install_user_config(project(), std::nullopt).value(), mcp_config());
  EXPECT_EQ(install_hook_settings(project(), std::nullopt).value(), hooks());
  EXPECT_EQ(install_update_permission(std::nullopt).value(), approval());
  EXPECT_EQ(gemini_agy_read(skill()), std::string(kMemorySkillText));
  EXPECT_EQ(gemini_agy_read(mcp_config()), golden("mcp_config.json"));
  EXPECT_EQ(gemini_agy_read(hooks()), golden("hooks.json"));
  EXPECT_EQ(gemini_agy_read(approval()), golden("settings.json"));

  std::vector<std::optional<std::string>> before;
  for (const fs::path& file : files())
    before.push_back(gemini_agy_read(file));
  const fs::file_time_type skill_time = fs::last_write_time(skill());
  ASSERT_EQ(install(), "<success>");
  for (std::size_t i = 0; i < files().size(); ++i) {
    EXPECT_EQ(gemini_agy_read(files()[i]), before[i]) << files()[i];
  }
  EXPECT_EQ(fs::last_write_time(skill()), skill_time);
}

TEST_F(AgyInstallerTest, TheSkillHoldsItsFixedLines) {
  const std::string text(kMemorySkillText);
  EXPECT_TRUE(text.starts_with(
      "---\nname: kelvarin-memory\ndescription: Use the Kelvarin MCP server as the first source "
      "for project memory, prior decisions, and earlier work before inspecting the repository.\n"
      "---\n\n<!-- kelvarin-managed-skill -->\n\n# Kelvarin Memory\n\n"));
}

TEST_F(AgyInstallerTest, AModifiedSkillIsReplacedOnlyWhenForced) {
  std::string changed(kMemorySkillText);
  changed.back() = '!';
  gemini_agy_write(skill(), changed);
  EXPECT_EQ(agy_test_outcome(install_memory_skill(project(), false)),
            "refusing to overwrite existing AGY skill " + skill().string() +
                "; it appears user-modified; use --agy-force-skill to replace it");
  EXPECT_EQ(gemini_agy_read(skill()), changed);
  // The refusal ends the install before any home file is touched.
  EXPECT_EQ(install(), agy_test_outcome(install_memory_skill(project(), false)));
  EXPECT_FALSE(fs::exists(home()));

  EXPECT_EQ(agy_test_outcome(install_memory_skill(project(), true)), "<success>");
  EXPECT_EQ(gemini_agy_read(skill()), std::string(kMemorySkillText));
}

TEST_F(AgyInstallerTest, UsersFilesKeepTheirEntriesInByteOrder) {
  gemini_agy_write(mcp_config(), golden("mcp_config_before.json"));
  gemini_agy_write(hooks(), golden("hooks_before.json"));
  gemini_agy_write(approval(), golden("settings_before.json"));
  ASSERT_EQ(install(), "<success>");
  EXPECT_EQ(gemini_agy_read(mcp_config()), golden("mcp_config_after.json"));
  EXPECT_EQ(gemini_agy_read(hooks()), golden("hooks_after.json"));
  EXPECT_EQ(gemini_agy_read(approval()), golden("settings_after.json"));
  ASSERT_EQ(install(), "<success>");
  EXPECT_EQ(gemini_agy_read(mcp_config()), golden("mcp_config_after.json"));
  EXPECT_EQ(gemini_agy_read(hooks()), golden("hooks_after.json"));
  EXPECT_EQ(gemini_agy_read(approval()), golden("settings_after.json"));
}

TEST_F(AgyInstallerTest, BlankFilesCountAsEmptyObjects) {
  for (const fs::path& file : {mcp_config(), hooks(), approval()})
    gemini_agy_write(file, " \n");
  ASSERT_EQ(install(), "<success>");
  EXPECT_EQ(gemini_agy_read(mcp_config()), golden("mcp_config.json"));
  EXPECT_EQ(gemini_agy_read(hooks()), golden("hooks.json"));
  EXPECT_EQ(gemini_agy_read(approval()), golden("settings.json"));
}

TEST_F(AgyInstallerTest, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    int step;  // 0 the MCP entry, 1 the hooks, 2 the update approval
    std::string content;
    std::string error;
  };
  const std::string array_error = "invalid type: sequence, expected a map at line 1 column 0";
  const std::vector<Case> cases = {
      {"config an array", 0, "[]", array_error},
      {"config not JSON", 0, "{\"mcpServers\": ", "EOF while parsing a value at line 1 column 15"},
      {"mcpServers a text", 0, R"({"mcpServers": "x"})", "AGY mcpServers must be an object"},
      {"hooks an array", 1, "[]", array_error},
      {"hooks not JSON", 1, "{,}", "key must be a string at line 1 column 2"},
      {"kelvarin an array", 1, R"({"kelvarin": []})", "AGY hooks must be an object"},
      {"an event an object", 1, R"({"kelvarin": {"PostInvocation": {}}})",
       "AGY hook PostInvocation must be an array"},
      {"the first bad event in the table's order", 1,
       R"({"kelvarin": {"Stop": 1, "PostToolUse": 2}})", "AGY hook PostToolUse must be an array"},
      {"settings an array", 2, "[]", array_error},
      {"permissions an array", 2, R"({"permissions": []})", "AGY permissions must be an object"},
      {"ask an object", 2, R"({"permissions": {"ask": {}}})",
       "AGY permissions.ask must be an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.step == 0 ? mcp_config() : c.step == 1 ? hooks() : approval();
    gemini_agy_write(file, c.content);
    const Result<fs::path> written = c.step == 0   ? install_user_config(project(), std::nullopt)
                                     : c.step == 1 ? install_hook_settings(project(), std::nullopt)
                                                   : install_update_permission(std::nullopt);
    EXPECT_EQ(agy_test_outcome(written), c.error);
    EXPECT_EQ(gemini_agy_read(file), c.content);
  }
}

TEST_F(AgyInstallerTest, WithoutAHomeOnlyTheSkillIsWritten) {
  const ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(install(), "HOME or USERPROFILE is not set");
  EXPECT_TRUE(fs::exists(skill()));
  EXPECT_FALSE(fs::exists(home()));
  // USERPROFILE stands in for HOME.
  const ScopedEnv profile("USERPROFILE", home().string());
  EXPECT_EQ(install(), "<success>");
  EXPECT_EQ(gemini_agy_read(hooks()), golden("hooks.json"));
}

TEST_F(AgyInstallerTest, GivenPathsNeedNoHome) {
  const ScopedEnv no_home("HOME", nullptr);
  const fs::path config = dir_.path() / "own" / "mcp.json";
  const fs::path settings = dir_.path() / "own" / "hooks.json";
  EXPECT_EQ(install_user_config(project(), config).value(), config);
  EXPECT_EQ(install_hook_settings(project(), settings).value(), settings);
  EXPECT_EQ(gemini_agy_read(config), golden("mcp_config.json"));
  EXPECT_EQ(gemini_agy_read(settings), golden("hooks.json"));
}

TEST(AgyInstallerQuoting, TheRootIsQuotedInHookCommandsAndBareInTheMcpEntry) {
  struct Case {
    std::string exe;
    std::string folder;  // the project's name
    std::string program;
    std::string quoted_root;  // with the temporary folder as @
  };
  const std::vector<Case> cases = {
      {"/opt/kelvarin", "plain_1.0-x", "/opt/kelvarin", "@/plain_1.0-x"},
      {"/opt/my tools/kelvarin", "with blank", "'/opt/my tools/kelvarin'", "'@/with blank'"},
      {"/opt/kelvarin", "it's", "/opt/kelvarin", "'@/it'\\''s'"},
      {"/opt/kelvarin", "${x}", "/opt/kelvarin", "'@/${x}'"},
      {"/opt/kelvarin", "Zürich", "/opt/kelvarin", "'@/Zürich'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir dir("agy-installer-quoting");
    const ExecutableOverride exe(c.exe);
    const fs::path project = dir.path() / c.folder;
    fs::create_directories(project);
    const std::string root =
        kelvarin::testing::gemini_agy_replace_all(c.quoted_root, "@", dir.path().string());
    const fs::path config = dir.path() / "mcp.json";
    const fs::path settings = dir.path() / "hooks.json";
    ASSERT_TRUE(install_user_config(project, config).ok());
    ASSERT_TRUE(install_hook_settings(project, settings).ok());
    const json hooks = json::parse(gemini_agy_read(settings).value()).at("kelvarin");
    EXPECT_EQ(hooks.at("PreToolUse").at(0).at("hooks").at(0).at("command"),
              c.program + " --agy-hook pre-tool-use " + root);
    EXPECT_EQ(hooks.at("Stop").at(0).at("command"), c.program + " --agy-hook stop " + root);
    const json entry = json::parse(gemini_agy_read(config).value()).at("mcpServers").at("kelvarin");
    EXPECT_EQ(entry.at("args"), json({"--agy-serve", project.string()}));
    EXPECT_EQ(entry.at("command"), c.exe);
  }
}

TEST_F(AgyInstallerTest, AProjectThatIsNotUtf8IsRefusedByEveryProjectStep) {
  const std::string root = (dir_.path() / "caf\xe9").string();
  fs::create_directories(root);
  const std::string error = "failed to canonicalize " + root + ": path is not valid UTF-8";
  EXPECT_EQ(agy_test_outcome(install_memory_skill(root, true)), error);
  EXPECT_EQ(agy_test_outcome(install_user_config(root, std::nullopt)), error);
  EXPECT_EQ(agy_test_outcome(install_hook_settings(root, std::nullopt)), error);
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(AgyInstallerTest, TheUpdateApprovalIsAddedOnce) {
  gemini_agy_write(approval(), R"j({"permissions": {"ask": ["mcp(kelvarin/update_kelvarin)"]}})j");
  ASSERT_EQ(agy_test_outcome(install_update_permission(std::nullopt)), "<success>");
  ASSERT_EQ(agy_test_outcome(install_update_permission(std::nullopt)), "<success>");
  EXPECT_EQ(gemini_agy_read(approval()), golden("settings.json"));
}

}  // namespace
}  // namespace kelvarin::integrations::agy
