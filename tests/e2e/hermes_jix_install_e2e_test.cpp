// The Hermes and Jix Runtime installers through the built program, with HOME in a temporary
// folder: the golden files of an empty home and the printed lines, a second install that changes
// no byte, files holding other entries, the refusals that leave a file as it was, a missing home
// folder, and an executable whose path is not valid UTF-8.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> hj_e2e_read(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return read_whole_file(path);
}

void hj_e2e_write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string hj_e2e_replace(std::string text, std::string_view mark, std::string_view value) {
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

// A golden file of `agent` with the program and `project` put in.
std::string hj_e2e_golden(std::string_view agent, std::string_view name,
                          std::string_view project = "") {
  const std::string exe = fs::canonical(KELVARIN_BINARY).string();
  std::string text = read_whole_file(fs::path(KELVARIN_FIXTURES_DIR) / "integrations" /
                                     std::string(agent) / "install" / std::string(name));
  return hj_e2e_replace(hj_e2e_replace(std::move(text), "@EXE@", exe), "@PROJECT@", project);
}

// A folder holding the home folder and the project "p"; the program runs in it.
class HermesJixInstallE2eTest : public ::testing::Test {
 protected:
  HermesJixInstallE2eTest()
      : home_env_("HOME", home().string()),
        profile_env_("USERPROFILE", nullptr),
        xdg_env_("XDG_CONFIG_HOME", (dir_.path() / "xdg").string()) {
    fs::create_directories(home());
    fs::create_directories(dir_.path() / "p");
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path project() const { return fs::canonical(dir_.path() / "p"); }
  fs::path hermes_config() const { return home() / ".hermes" / "config.yaml"; }
  fs::path hermes_skill() const {
    return home() / ".hermes" / "skills" / "kelvarin-memory" / "SKILL.md";
  }
  fs::path jix_hooks() const { return home() / ".quorel" / "hooks.json"; }

  ProgramRun kelvarin(const std::vector<std::string>& args,
                      const std::string& program = KELVARIN_BINARY) {
    return run_program(program, args, nullptr, dir_.path(), std::chrono::seconds(60));
  }

  std::string hermes_printed() const {
    return "Initialized Kelvarin project settings at p/.kelvarin/server.toml\n"
           "Wrote Hermes memory skill to " +
           hermes_skill().string() + "\nWrote Hermes MCP config to " + hermes_config().string() +
           "\n";
  }

  // The program's report of a refused Hermes edit of the default configuration.
  std::string hermes_refusal(std::string_view cause) const {
    return "Error: could not merge into " + hermes_config().string() +
           " (unexpected YAML shape); add the server manually instead:\n"
           "  hermes mcp add kelvarin --command " +
           fs::canonical(KELVARIN_BINARY).string() + " --args --hermes-serve --args " +
           project().string() + "\n  hermes mcp test kelvarin\n\nCaused by:\n    " +
           std::string(cause) + "\n";
  }

  TempDir dir_{"hermes-jix-install-e2e"};
  ScopedEnv home_env_;
  ScopedEnv profile_env_;
  ScopedEnv xdg_env_;
};

TEST_F(HermesJixInstallE2eTest, HermesInstallWritesTheGoldenFilesTwiceAlike) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const ProgramRun run = kelvarin({"install", "hermes", "p"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, hermes_printed());
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(hj_e2e_read(hermes_config()),
              hj_e2e_golden("hermes", "config.yaml", project().string()));
    EXPECT_EQ(hj_e2e_read(hermes_skill()), hj_e2e_golden("hermes", "SKILL.md"));
  }
}

TEST_F(HermesJixInstallE2eTest, HermesInstallKeepsWhatIsNotItsOwn) {
  hj_e2e_write(hermes_config(), hj_e2e_golden("hermes", "before.yaml"));
  const std::string after = hj_e2e_golden("hermes", "after.yaml", project().string());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const ProgramRun run = kelvarin({"--hermes-install", "p"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, hermes_printed());
    EXPECT_EQ(hj_e2e_read(hermes_config()), after);
  }
}

TEST_F(HermesJixInstallE2eTest, HermesRefusalsLeaveTheConfigAsItWas) {
  struct Case {
    const char* name;
    std::string before;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a tab", "# servers\nmcp_servers:\n  a:\n\tcommand: x\n", "config contains tab indentation"},
      {"an inline value", "mcp_servers: {github: {command: npx}}\n",
       "mcp_servers has an inline value that is not an empty mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hj_e2e_write(hermes_config(), c.before);
    const ProgramRun run = kelvarin({"install", "hermes", "p"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, hermes_refusal(c.cause));
    EXPECT_EQ(hj_e2e_read(hermes_config()), c.before);
  }
}

TEST_F(HermesJixInstallE2eTest, HermesInstallWithoutAUserFolderWritesNothing) {
  const ScopedEnv no_home("HOME", nullptr);
  const ProgramRun run = kelvarin({"install", "hermes", "p", "--provider-config", "c.yaml"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Initialized Kelvarin project settings at p/.kelvarin/server.toml\n");
  EXPECT_EQ(run.err, "Error: HOME or USERPROFILE is not set\n");
  EXPECT_TRUE(fs::is_empty(home()));
  EXPECT_FALSE(fs::exists(dir_.path() / "c.yaml"));
}

TEST_F(HermesJixInstallE2eTest, HermesConfigKeepsAProjectPathWithALineFeedOnItsLine) {
  fs::create_directories(dir_.path() / "a\"b\nc");
  const ProgramRun run = kelvarin({"install", "hermes", "a\"b\nc"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(hj_e2e_read(hermes_config()), "mcp_servers:\n  kelvarin:\n    command: \"" +
                                              fs::canonical(KELVARIN_BINARY).string() +
                                              "\"\n    args: [\"--hermes-serve\", \"" +
                                              dir_.path().string() + "/a\\\"b\\nc\"]\n");
}

TEST_F(HermesJixInstallE2eTest, JixInstallWritesTheGoldenFileTwiceAlike) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const ProgramRun run = kelvarin({"install", "jix-runtime"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Wrote Jix Runtime hooks to " + jix_hooks().string() + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(hj_e2e_read(jix_hooks()), hj_e2e_golden("jix", "hooks.json"));
  }
  EXPECT_FALSE(fs::exists(dir_.path() / ".kelvarin"));
  EXPECT_FALSE(fs::exists(project() / ".kelvarin"));
}

TEST_F(HermesJixInstallE2eTest, JixInstallKeepsForeignEntriesFirst) {
  hj_e2e_write(jix_hooks(), hj_e2e_golden("jix", "before.json"));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const ProgramRun run = kelvarin({"--jix-runtime-install"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(hj_e2e_read(jix_hooks()), hj_e2e_golden("jix", "after.json"));
  }
}

TEST_F(HermesJixInstallE2eTest, JixRefusalsLeaveTheFileAsItWas) {
  struct Case {
    std::string before;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"[{\"id\": \"team-audit\"}]", "Error: Jix hooks config must be a JSON object\n"},
      {"{\"hooks\": []", "Error: EOF while parsing an object at line 1 column 12\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    hj_e2e_write(jix_hooks(), c.before);
    const ProgramRun run = kelvarin({"install", "jix-runtime"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(hj_e2e_read(jix_hooks()), c.before);
  }
}

TEST_F(HermesJixInstallE2eTest, JixInstallWithoutHomeWritesInTheWorkingFolder) {
  const ScopedEnv no_home("HOME", nullptr);
  const ProgramRun run = kelvarin({"install", "jix-runtime"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Wrote Jix Runtime hooks to .quorel/hooks.json\n");
  EXPECT_EQ(hj_e2e_read(dir_.path() / ".quorel" / "hooks.json"),
            hj_e2e_golden("jix", "hooks.json"));
  EXPECT_TRUE(fs::is_empty(home()));
}

// The installers write the executable's path into files the agents run it by: a path whose bytes
// are not valid UTF-8 is refused rather than written with a byte replaced.
TEST_F(HermesJixInstallE2eTest, AnExecutableWhosePathIsNotUtf8IsRefused) {
  const fs::path folder = dir_.path() / "bin\xff";
  fs::create_directories(folder);
  const fs::path program = folder / "kelvarin";
  if (::link(fs::canonical(KELVARIN_BINARY).c_str(), program.c_str()) != 0) {
    GTEST_SKIP() << "the program cannot be linked into the temporary folder";
  }
  ProgramRun run = kelvarin({"install", "jix-runtime"}, program.string());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: path contains invalid UTF-8 characters\n");
  EXPECT_FALSE(fs::exists(jix_hooks()));

  run = kelvarin({"install", "hermes", "p"}, program.string());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: failed to locate kelvarin executable; refusing PATH-based installation\n\n"
            "Caused by:\n    the executable's path is not valid UTF-8\n");
  EXPECT_FALSE(fs::exists(hermes_config()));
}

}  // namespace
}  // namespace kelvarin::testing
