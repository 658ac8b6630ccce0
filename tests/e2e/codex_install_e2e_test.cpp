// `kelvarin install codex P` and `kelvarin uninstall codex P` with HOME in a temporary folder:
// the files written into an empty home, a user's commented config kept, a second install that
// changes no byte, the uninstall, and refusals that leave the user's file alone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "integrations/agent_files/agent_files.hpp"
#include "integrations/agent_files/memory_policy.hpp"
#include "integrations/agent_files/toml_files.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;

std::string codex_e2e_replace_all(std::string text, const std::string& from,
                                  const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The program's path as the operating system reports it to the running program.
std::string codex_e2e_exe() {
  return fs::canonical(KELVARIN_BINARY).string();
}

std::string codex_e2e_golden(const std::string& name, const fs::path& project = {}) {
  std::string text =
      read_whole_file(fs::path(KELVARIN_FIXTURES_DIR) / "integrations" / "codex" / name);
  const std::string quoted =
      nlohmann::json(integrations::agent_files::shell_quote(codex_e2e_exe())).dump();
  text =
      codex_e2e_replace_all(std::move(text), "@QUOTED_EXE@", quoted.substr(1, quoted.size() - 2));
  text = codex_e2e_replace_all(std::move(text), "@EXE@", codex_e2e_exe());
  return codex_e2e_replace_all(std::move(text), "@PROJECT@", project.string());
}

void codex_e2e_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class CodexInstallE2e : public ::testing::Test {
 protected:
  CodexInstallE2e() : home_(dir_.path() / "home"), project_(dir_.path() / "p") {
    fs::create_directories(home_);
    fs::create_directories(project_);
  }

  // Runs the program in the temporary folder with HOME set to `home` (unset when none).
  ProgramRun run(const std::vector<std::string>& args, std::optional<fs::path> home) {
    std::optional<std::string> old;
    if (const char* value = ::getenv("HOME")) old = value;
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    ProgramRun result = run_program(KELVARIN_BINARY, args, nullptr, dir_.path());
    if (old) {
      ::setenv("HOME", old->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    return result;
  }
  ProgramRun install() { return run({"install", "codex", "p"}, home_); }
  ProgramRun uninstall() { return run({"uninstall", "codex", "p"}, home_); }

  fs::path user_config() const { return home_ / ".codex" / "config.toml"; }
  fs::path hooks_file() const { return home_ / ".codex" / "hooks.json"; }
  fs::path project_config() const { return project_ / ".codex" / "config.toml"; }
  fs::path agents() const { return project_ / "AGENTS.md"; }

  TempDir dir_{"codex-install-e2e"};
  fs::path home_;
  fs::path project_;
};

void codex_e2e_expect_toml(const fs::path& path) {
  Result<toml::value> tree =
      integrations::agent_files::parse_toml(read_whole_file(path), path.string());
  EXPECT_TRUE(tree.ok()) << path << ": " << (tree.ok() ? "" : tree.error().to_string());
}

TEST_F(CodexInstallE2e, EmptyHomeInstallTwiceThenUninstall) {
  const ProgramRun first = install();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "Initialized Kelvarin project settings at p/.kelvarin/server.toml\n"
            "Wrote Codex config to " +
                user_config().string() +
                "\n"
                "Wrote Codex project config to " +
                project_config().string() +
                "\n"
                "Wrote Codex hook settings to " +
                hooks_file().string() +
                "\n"
                "Wrote Codex memory policy to " +
                agents().string() + "\n");
  EXPECT_EQ(read_whole_file(user_config()), codex_e2e_golden("user_config.toml"));
  EXPECT_EQ(read_whole_file(project_config()), codex_e2e_golden("project_config.toml", project_));
  EXPECT_EQ(read_whole_file(hooks_file()), codex_e2e_golden("hooks.json"));
  EXPECT_EQ(read_whole_file(agents()), std::string(integrations::agent_files::kMemoryPolicyBlock));
  codex_e2e_expect_toml(user_config());
  codex_e2e_expect_toml(project_config());

  const std::vector<fs::path> files = {user_config(), project_config(), hooks_file(), agents()};
  std::vector<std::string> before;
  for (const fs::path& file : files)
    before.push_back(read_whole_file(file));
  const ProgramRun second = install();
  ASSERT_EQ(second.status, 0) << second.err;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(read_whole_file(files[i]), before[i]) << files[i];
  }

  const ProgramRun removed = uninstall();
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "Removed the Codex Kelvarin integration. Project memory data and the Kelvarin "
            "executable were kept.\n");
  EXPECT_EQ(read_whole_file(user_config()), "[features]\nhooks = true\n\n");
  EXPECT_EQ(read_whole_file(project_config()), "");
  EXPECT_EQ(read_whole_file(hooks_file()), "{}");
  EXPECT_FALSE(fs::exists(agents()));
  EXPECT_TRUE(fs::exists(project_ / ".kelvarin"));
}

TEST_F(CodexInstallE2e, CommentedConfigKeepsItsLinesAndUninstallKeepsThemToo) {
  codex_e2e_write(user_config(), codex_e2e_golden("commented_config.toml"));
  const ProgramRun first = install();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(read_whole_file(user_config()), codex_e2e_golden("commented_config_installed.toml"));
  codex_e2e_expect_toml(user_config());
  const ProgramRun second = install();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(read_whole_file(user_config()), codex_e2e_golden("commented_config_installed.toml"));
  const ProgramRun removed = uninstall();
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(read_whole_file(user_config()), codex_e2e_golden("commented_config_uninstalled.toml"));
}

TEST_F(CodexInstallE2e, RefusalsLeaveTheConfigAlone) {
  const std::string servers_array = "# mine\nmcp_servers = [\"a\"]\n";
  codex_e2e_write(user_config(), servers_array);
  const ProgramRun refused = install();
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("Codex config 'mcp_servers' must be a table"), std::string::npos)
      << refused.err;
  EXPECT_EQ(read_whole_file(user_config()), servers_array);
  EXPECT_FALSE(fs::exists(hooks_file()));

  const ProgramRun homeless = run({"install", "codex", "p"}, std::nullopt);
  EXPECT_NE(homeless.status, 0);
  EXPECT_NE(homeless.err.find("unable to determine Codex config path; set --codex-config"),
            std::string::npos)
      << homeless.err;
  EXPECT_EQ(read_whole_file(user_config()), servers_array);
}

}  // namespace
}  // namespace kelvarin::testing
