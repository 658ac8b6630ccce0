// The Jix Runtime installer: the golden hooks file of an empty home, the six own entries after
// every foreign one (an id that only resembles the own prefix included), the kept top-level
// members, and the refusals that leave the file as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/jix_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::jix_runtime {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;
using nlohmann::json;

void jix_installer_write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::optional<std::string> jix_installer_read(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string jix_installer_outcome(const Result<fs::path>& written) {
  return written.ok() ? "<success>" : written.error().to_string();
}

// A golden file with the executable of this test program put in.
std::string jix_installer_golden(std::string_view name) {
  std::string text = *jix_installer_read(fs::path(KELVARIN_FIXTURES_DIR) / "integrations" / "jix" /
                                         "install" / std::string(name));
  const std::string exe = fs::canonical("/proc/self/exe").string();
  for (std::size_t at = text.find("@EXE@"); at != std::string::npos;
       at = text.find("@EXE@", at + exe.size())) {
    text.replace(at, 5, exe);
  }
  return text;
}

class JixInstallerTest : public ::testing::Test {
 protected:
  JixInstallerTest() : home_env_("HOME", home().string()) {}

  fs::path home() const { return dir_.path() / "home"; }
  fs::path hooks() const { return home() / ".quorel" / "hooks.json"; }

  TempDir dir_{"jix-installer"};
  ScopedEnv home_env_;
};

TEST_F(JixInstallerTest, EmptyHomeGetsTheGoldenFileAndASecondInstallChangesNothing) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    Result<fs::path> written = install_hooks(std::nullopt);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    EXPECT_EQ(*written, hooks());
    EXPECT_EQ(jix_installer_read(hooks()), jix_installer_golden("hooks.json"));
  }
  EXPECT_FALSE(jix_installer_read(hooks())->ends_with('\n'));
}

TEST_F(JixInstallerTest, ForeignEntriesComeFirstAndOnlyOwnIdsAreReplaced) {
  jix_installer_write(hooks(), jix_installer_golden("before.json"));
  ASSERT_EQ(jix_installer_outcome(install_hooks(std::nullopt)), "<success>");
  const std::string after = jix_installer_golden("after.json");
  EXPECT_EQ(jix_installer_read(hooks()), after);
  ASSERT_EQ(jix_installer_outcome(install_hooks(std::nullopt)), "<success>");
  EXPECT_EQ(jix_installer_read(hooks()), after);

  const json written = json::parse(after);
  EXPECT_EQ(written.at("schemaVersion"), 2);
  std::vector<json> ids;
  for (const json& entry : written.at("hooks"))
    ids.push_back(entry.value("id", json()));
  EXPECT_EQ(json(ids), json::parse(R"(["team-audit", "kelvarin-jix-runtime", null, 7,
    "kelvarin-jix-runtime-run_start", "kelvarin-jix-runtime-agent_turn_start",
    "kelvarin-jix-runtime-agent_turn_end", "kelvarin-jix-runtime-run_end",
    "kelvarin-jix-runtime-pre_tool_use", "kelvarin-jix-runtime-post_tool_use"])"));
}

TEST_F(JixInstallerTest, MissingMembersAreAddedAndOthersKept) {
  struct Case {
    const char* name;
    std::string before;
    json schema_version;
    std::size_t foreign;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", 1, 0},
      {"schemaVersion of another type", R"({"schemaVersion": "x", "hooks": []})", "x", 0},
      {"hooks without schemaVersion", R"({"hooks": [1, "two", {"id": null}]})", 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jix_installer_write(hooks(), c.before);
    ASSERT_EQ(jix_installer_outcome(install_hooks(std::nullopt)), "<success>");
    const json written = json::parse(*jix_installer_read(hooks()));
    EXPECT_EQ(written.at("schemaVersion"), c.schema_version);
    EXPECT_EQ(written.at("hooks").size(), c.foreign + 6);
  }
}

TEST_F(JixInstallerTest, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    std::string before;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an array", "[]", "Jix hooks config must be a JSON object"},
      {"a string", "\"hooks\"", "Jix hooks config must be a JSON object"},
      {"hooks not an array", R"({"hooks": {"run_start": []}})",
       "Jix hooks config 'hooks' must be an array"},
      {"an empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"broken JSON", "{\"hooks\": [", "EOF while parsing a list at line 1 column 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jix_installer_write(hooks(), c.before);
    EXPECT_EQ(jix_installer_outcome(install_hooks(std::nullopt)), c.error);
    EXPECT_EQ(jix_installer_read(hooks()), c.before);
  }
}

TEST_F(JixInstallerTest, AGivenPathIsUsedWithItsFolderMade) {
  const fs::path given = dir_.path() / "a" / "b" / "hooks.json";
  EXPECT_EQ(*install_hooks(given), given);
  EXPECT_EQ(jix_installer_read(given), jix_installer_golden("hooks.json"));
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(JixInstallerTest, TheFileIsReplacedWholeKeepingItsModeAndLink) {
  const fs::path target = dir_.path() / "dotfiles" / "hooks.json";
  jix_installer_write(target, "{}");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(hooks().parent_path());
  fs::create_symlink(target, hooks());
  ASSERT_EQ(jix_installer_outcome(install_hooks(std::nullopt)), "<success>");
  EXPECT_TRUE(fs::is_symlink(hooks()));
  EXPECT_EQ(jix_installer_read(target), jix_installer_golden("hooks.json"));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace kelvarin::integrations::jix_runtime
