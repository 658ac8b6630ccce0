// `kelvarin install gemini P` and `kelvarin install agy P` through the built program, with HOME in
// a temporary folder: the golden files of an empty home and the printed lines, a second install
// that changes no byte, a user's files kept, and refusals that leave a file as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "integrations/agy/installer.hpp"
#include "integrations/gemini_agy_install_golden.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A folder holding the home folder and the project "p"; the program runs in it.
class GeminiAgyInstallE2e : public ::testing::Test {
 protected:
  // Both folders must exist before a test runs the program: its working directory is their parent,
  // and the "p" in the arguments is a relative path. The members are initialised before this body,
  // so HOME already points at the folder created here.
  GeminiAgyInstallE2e() {
    fs::create_directories(home());
    fs::create_directories(dir_.path() / "p");
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path project() const { return dir_.path() / "p"; }
  fs::path gemini_settings() const { return home() / ".gemini" / "settings.json"; }
  // This one of the four AGY files lies in the project, not under home, and its path comes from
  // the installer's own function. Clearing home/.gemini therefore leaves it in place.
  fs::path agy_skill() const { return integrations::agy::memory_skill_path(project()); }
  fs::path agy_config() const { return home() / ".gemini" / "config" / "mcp_config.json"; }
  fs::path agy_hooks() const { return home() / ".gemini" / "config" / "hooks.json"; }
  // Shares its file name with gemini_settings() but sits one folder deeper, so the two agents'
  // settings stay separate files.
  fs::path agy_approval() const { return home() / ".gemini" / "antigravity-cli" / "settings.json"; }

  ProgramRun kelvarin(const std::vector<std::string>& args) {
    return run_program(KELVARIN_BINARY, args, nullptr, dir_.path(), std::chrono::seconds(60));
  }
  // The expected text depends on where the binary and the temporary project lie, so both paths go
  // in with the name. For example ("gemini", "settings.json") asks for install/settings.json of
  // the gemini folder.
  std::string golden(const std::string& folder, const std::string& name) const {
    return gemini_agy_golden(folder, "install/" + name, fs::canonical(KELVARIN_BINARY).string(),
                             project().string());
  }

  // Must stay the first member: the initialisers of HOME and XDG_CONFIG_HOME below call
  // dir_.path(). Destruction runs in reverse, so the environment guards end before the folder
  // object does.
  TempDir dir_{"gemini-agy-install-e2e"};
  ScopedEnv home_env_{"HOME", home().string()};
  // The program accepts USERPROFILE as well as HOME, so a value from the outer environment must
  // not offer a second home.
  ScopedEnv profile_env_{"USERPROFILE", nullptr};
  ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()};
};

TEST_F(GeminiAgyInstallE2e, GeminiEmptyHomeTwice) {
  const ProgramRun first = kelvarin({"install", "gemini", "p"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The same settings path is printed twice because the MCP entry and the hooks go into one file.
  // The project path is printed relative, as it was given, while the home paths are absolute.
  EXPECT_EQ(first.out,
            "Initialized Kelvarin project settings at p/.kelvarin/server.toml\n"
            "Wrote Gemini CLI config to " +
                gemini_settings().string() +
                "\n"
                "Wrote Gemini CLI hook settings to " +
                gemini_settings().string() + "\n");
  // Kept for both runs, so the second install is held to the golden bytes and a hook or server
  // entry added twice would show.
  const std::string expected = golden("gemini", "settings.json");
  EXPECT_EQ(gemini_agy_read(gemini_settings()), expected);

  // The longer agent name must select the same installer, so this run covers the alias and the
  // repeat together.
  const ProgramRun second = kelvarin({"install", "gemini-cli", "p"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(gemini_agy_read(gemini_settings()), expected);
}

TEST_F(GeminiAgyInstallE2e, GeminiKeepsAUsersEntriesAndRefusesHooksThatAreNotAnObject) {
  // Golden files serve as input here too: the "before" text is what the user had, the "after" text
  // is that plus the program's own entries.
  gemini_agy_write(gemini_settings(), golden("gemini", "user_before.json"));
  const ProgramRun kept = kelvarin({"install", "gemini", "p"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(gemini_agy_read(gemini_settings()), golden("gemini", "user_after.json"));

  struct Case {
    std::string content;
    std::string error;
  };
  // The MCP step runs first and writes its entry: a file that already holds it as the step writes
  // it keeps every byte when the hook step refuses.
  const json servers = {{"kelvarin",
                         {{"args", {"--gemini-cli-serve", project().string()}},
                          {"command", fs::canonical(KELVARIN_BINARY).string()}}}};
  // The first case is valid JSON with an array where the hooks object belongs; dump sorts the
  // keys, so the order in the initialiser does not matter. The second stops inside an open object
  // and fails in parsing.
  const std::vector<Case> cases = {
      {json({{"hooks", json::array()}, {"mcpServers", servers}}).dump(2) + "\n",
       "Gemini hooks must be an object"},
      {"{\"hooks\": {", "EOF while parsing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Replaces the whole file, so the successful install above and the previous case leave nothing
    // behind in it.
    gemini_agy_write(gemini_settings(), c.content);
    const ProgramRun refused = kelvarin({"install", "gemini", "p"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
    EXPECT_EQ(gemini_agy_read(gemini_settings()), c.content);
  }
}

TEST_F(GeminiAgyInstallE2e, AgyEmptyHomeTwice) {
  const ProgramRun first = kelvarin({"install", "agy", "p"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The lines come in the order skill, MCP config, hooks, approval.
  EXPECT_EQ(first.out,
            "Initialized Kelvarin project settings at p/.kelvarin/server.toml\n"
            "Wrote AGY memory skill to " +
                agy_skill().string() + "\nWrote AGY MCP config to " + agy_config().string() +
                "\nWrote AGY hook settings to " + agy_hooks().string() +
                "\nConfigured AGY update approval in " + agy_approval().string() + "\n");
  EXPECT_EQ(gemini_agy_read(agy_skill()), std::string(integrations::agy::kMemorySkillText));
  EXPECT_EQ(gemini_agy_read(agy_config()), golden("agy", "mcp_config.json"));
  EXPECT_EQ(gemini_agy_read(agy_hooks()), golden("agy", "hooks.json"));
  EXPECT_EQ(gemini_agy_read(agy_approval()), golden("agy", "settings.json"));

  // These are the four files the printed lines name; the project's server.toml is not compared.
  const std::vector<fs::path> files = {agy_skill(), agy_config(), agy_hooks(), agy_approval()};
  // Reading gives an optional, and two missing files would compare equal. The golden checks above
  // rule that out, since they fail for a file that is not there.
  std::vector<std::optional<std::string>> before;
  for (const fs::path& file : files)
    before.push_back(gemini_agy_read(file));
  const ProgramRun second = kelvarin({"install", "agy", "p"});
  ASSERT_EQ(second.status, 0) << second.err;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(gemini_agy_read(files[i]), before[i]) << files[i];
  }
  // A list of exactly one entry shows that the second install found its approval rule and did not
  // append it again.
  const json ask = json::parse(gemini_agy_read(agy_approval()).value())["permissions"]["ask"];
  EXPECT_EQ(ask, json({"mcp(kelvarin/update_kelvarin)"}));
}

TEST_F(GeminiAgyInstallE2e, AgyKeepsAUsersEntries) {
  gemini_agy_write(agy_config(), golden("agy", "mcp_config_before.json"));
  gemini_agy_write(agy_hooks(), golden("agy", "hooks_before.json"));
  gemini_agy_write(agy_approval(), golden("agy", "settings_before.json"));
  // The first pass checks the merge into the user's files, the second that merging into the merged
  // result changes nothing. Both are held to the same "after" files.
  for (int run = 0; run < 2; ++run) {
    const ProgramRun installed = kelvarin({"install", "agy", "p"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(gemini_agy_read(agy_config()), golden("agy", "mcp_config_after.json"));
    EXPECT_EQ(gemini_agy_read(agy_hooks()), golden("agy", "hooks_after.json"));
    EXPECT_EQ(gemini_agy_read(agy_approval()), golden("agy", "settings_after.json"));
  }
}

TEST_F(GeminiAgyInstallE2e, AgyHookCommandsCarryTheQuotedRoot) {
  // The apostrophe, the spaces and the ${p} each mean something to a shell, so an unquoted root
  // would be split or expanded. This local hides the fixture's project().
  const fs::path project = dir_.path() / "it's my ${p}";
  fs::create_directories(project);
  const ProgramRun installed = kelvarin({"install", "agy", project.string()});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const std::string exe = fs::canonical(KELVARIN_BINARY).string();
  // Inside single quotes only the apostrophe needs care: the quote is closed, an escaped one is
  // added and a new quote opened, so it's becomes 'it'\''s. The ${p} stays literal. The doubled
  // backslash belongs to the C++ literal.
  const std::string root = "'" + dir_.path().string() + "/it'\\''s my ${p}'";
  const json hooks = json::parse(gemini_agy_read(agy_hooks()).value()).at("kelvarin");
  // The command goes through json(...).dump() before it is spliced in, because its backslash must
  // be escaped in JSON text; parsing then gives back the single one. This event wraps its commands
  // in a group with a matcher.
  EXPECT_EQ(hooks.at("PostToolUse"),
            json::parse(R"([{"matcher": ".*", "hooks": [{"type": "command", "command": )" +
                        json(integrations::gemini_cli::quote_if_needed(exe) +
                             " --agy-hook post-tool-use " + root)
                            .dump() +
                        "}]}]"));
  // Unlike PostToolUse, this event lists its commands directly, with no matcher and no inner
  // "hooks" list.
  EXPECT_EQ(hooks.at("PreInvocation"),
            json::parse(R"([{"type": "command", "command": )" +
                        json(integrations::gemini_cli::quote_if_needed(exe) +
                             " --agy-hook pre-invocation " + root)
                            .dump() +
                        "}]"));
  const json entry =
      json::parse(gemini_agy_read(agy_config()).value()).at("mcpServers").at("kelvarin");
  // The server's arguments are separate list elements and not one shell command line, so the root
  // appears here without quotes.
  EXPECT_EQ(entry.at("args"), json({"--agy-serve", project.string()}));
}

TEST_F(GeminiAgyInstallE2e, AgyRefusesAModifiedSkillUnlessForced) {
  // The front matter carries the skill's name but the body is the user's, so a check of the name
  // alone would not notice the change.
  const std::string changed = "---\nname: kelvarin-memory\n---\n\nMy own notes.\n";
  gemini_agy_write(agy_skill(), changed);
  const ProgramRun refused = kelvarin({"install", "agy", "p"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("refusing to overwrite existing AGY skill " + agy_skill().string() +
                             "; it appears user-modified; use --agy-force-skill to replace it"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(gemini_agy_read(agy_skill()), changed);
  // The skill is checked before the MCP config is written, so a refusal there leaves no config
  // behind.
  EXPECT_FALSE(fs::exists(agy_config()));

  // The flag replaces the user's text entirely; nothing of it is merged into the shipped skill.
  const ProgramRun forced = kelvarin({"install", "agy", "p", "--agy-force-skill"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(gemini_agy_read(agy_skill()), std::string(integrations::agy::kMemorySkillText));
}

TEST_F(GeminiAgyInstallE2e, AgyRefusalsLeaveTheFileAlone) {
  struct Case {
    fs::path file;
    std::string content;
    std::string error;
  };
  // Two cases are valid JSON of the wrong shape, a string and an array where objects belong. The
  // middle one is broken JSON, and its error is matched only up to the word "column", which leaves
  // the exact position open.
  const std::vector<Case> cases = {
      {agy_hooks(), "{\"kelvarin\": \"mine\"}\n", "AGY hooks must be an object"},
      {agy_config(), "{\"mcpServers\": {]}", "at line 1 column"},
      {agy_approval(), "{\"permissions\": [\"x\"]}", "AGY permissions must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Without this, the malformed file of one case would still be there in the next and could
    // cause the refusal in its place.
    fs::remove_all(home() / ".gemini");
    gemini_agy_write(c.file, c.content);
    const ProgramRun refused = kelvarin({"install", "agy", "p"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
    EXPECT_EQ(gemini_agy_read(c.file), c.content);
  }
}

TEST_F(GeminiAgyInstallE2e, WithoutHomeOrUserProfileBothRefuse) {
  // Overrides the fixture's HOME for this test alone. The fixture has already unset USERPROFILE,
  // so neither variable is left to name a home.
  const ScopedEnv no_home("HOME", nullptr);
  for (const std::string agent : {"gemini", "agy"}) {
    SCOPED_TRACE(agent);
    const ProgramRun refused = kelvarin({"install", agent, "p"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("HOME or USERPROFILE is not set"), std::string::npos) << refused.err;
  }
  // home() is built from dir_ and not from the environment, so it still names the folder the
  // fixture made, which must have stayed empty.
  EXPECT_TRUE(fs::is_empty(home()));
}

}  // namespace
}  // namespace kelvarin::testing
