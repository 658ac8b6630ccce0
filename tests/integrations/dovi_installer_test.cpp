// The Dovi Code installer: where the settings file lives, the golden file of an empty home, the
// former `mcp_servers` folded into `mcpServers`, `schema_version`, the user's hook groups, the
// refusal of a malformed file, the quoting of the executable and the AGENTS.md block.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.hpp"
#include "common/error.hpp"
#include "integrations/agent_files/agent_files.hpp"
#include "integrations/agent_files/memory_policy.hpp"
#include "integrations/dovi_code.hpp"
#include "integrations/dovi_code/installer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::dovi_code {
namespace {

namespace fs = std::filesystem;
using agent_files::ExecutableOverride;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;
using nlohmann::json;

// Runs the installer on temporary folders and compares the files it leaves, as bytes or as parsed
// JSON. The server entry and the hook groups are written by two separate calls into the same
// settings file, so each has to keep what the other wrote; the policy block goes to `AGENTS.md` in
// the project. The executable path and the environment are replaced through scoped objects, which
// must live as long as the install calls that depend on them. Outcomes are turned into text, so
// that tables can compare success and errors alike.
void dovi_installer_write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // Opening truncates, so cases sharing one path start from their own content. The unnamed stream
  // closes at the end of the statement, so the bytes are written out before an install reads them.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Keeps a missing file (no value) apart from an empty one (empty text). Callers that dereference
// the result need the file to exist.
std::optional<std::string> dovi_installer_read(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string dovi_installer_outcome(const Status& status) {
  return status.ok() ? "<success>" : status.error().to_string();
}

std::string dovi_installer_outcome(const Result<fs::path>& written) {
  return written.ok() ? "<success>" : written.error().to_string();
}

std::string dovi_installer_replace_all(std::string text, std::string_view mark,
                                       std::string_view value) {
  // The search goes on behind the inserted value, so a value that contains the mark is not
  // replaced again. With `@EXE@` at 10 and the 19 characters of `/opt/tools/kelvarin`, it resumes
  // at 29. The mark must not be empty, or the loop would not end.
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

class DoviInstallerTest : public ::testing::Test {
 protected:
  // The project folder has to exist because the installer resolves its path and refuses a missing
  // one. The folder of the settings file is deliberately not made here, so the installer has to
  // create it.
  DoviInstallerTest() : exe_("/opt/tools/kelvarin") { fs::create_directories(project()); }

  fs::path project() const { return dir_.path() / "project"; }
  fs::path settings() const { return dir_.path() / "config" / "dovi" / "settings.json"; }

  // Stops at the first error, so the hook step runs only on a file the server step has accepted.
  Status install() {
    KELVARIN_TRY_STATUS(install_user_config(project(), settings()));
    KELVARIN_TRY_STATUS(install_hook_settings(project(), settings()));
    return ok_status();
  }
  json settings_json() const { return json::parse(*dovi_installer_read(settings())); }

  TempDir dir_{"dovi-installer"};
  // Holds for the whole test; a test can place a further override on top of it, as the one for an
  // unknown executable does.
  ExecutableOverride exe_;
};

TEST(DoviInstallerPath, FollowsXdgConfigHomeThenHome) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;  // the path or the error
  };
  // A variable that is set but empty still wins over HOME: the empty folder joined with
  // `dovi/settings.json` gives a relative path. Only an unset variable leads to the HOME fallback.
  const std::vector<Case> cases = {
      {"both", "/xdg", "/home/u", "/xdg/dovi/settings.json"},
      {"an empty XDG_CONFIG_HOME still counts", "", "/home/u", "dovi/settings.json"},
      {"HOME only", std::nullopt, "/home/u", "/home/u/.config/dovi/settings.json"},
      {"neither", std::nullopt, std::nullopt,
       "unable to determine Dovi Code config path; set --dovi-config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are controlled in each pass, so the values of the machine running the tests
    // cannot decide a case.
    const ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    const ScopedEnv home("HOME", c.home);
    Result<fs::path> path = default_dovi_config_path();
    EXPECT_EQ(path.ok() ? path->string() : path.error().to_string(), c.expected);
  }
}

TEST(DoviInstallerPath, WithoutAnyFolderNothingIsWritten) {
  TempDir project("dovi-installer-nohome");
  const ExecutableOverride exe("/opt/tools/kelvarin");
  const ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  const ScopedEnv home("HOME", nullptr);
  const std::string error = "unable to determine Dovi Code config path; set --dovi-config";
  // Without a settings path argument, the installer falls back on the default location, which
  // cannot be found here.
  EXPECT_EQ(dovi_installer_outcome(install_user_config(project.path(), std::nullopt)), error);
  EXPECT_EQ(dovi_installer_outcome(install_hook_settings(project.path(), std::nullopt)), error);
  EXPECT_TRUE(fs::is_empty(project.path()));
}

TEST_F(DoviInstallerTest, EmptyHomeGetsTheGoldenFileAndASecondInstallChangesNothing) {
  Result<fs::path> written = install_user_config(project(), settings());
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  EXPECT_EQ(*written, settings());
  written = install_hook_settings(project(), settings());
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  EXPECT_EQ(*written, settings());
  Result<fs::path> policy = install_memory_policy(project());
  ASSERT_TRUE(policy.ok()) << policy.error().to_string();
  EXPECT_EQ(*policy, fs::canonical(project()) / "AGENTS.md");

  const fs::path golden = fs::path(KELVARIN_FIXTURES_DIR) / "integrations" / "dovi" / "install";
  // The fixture holds marks where the text depends on the run: the project lies in a new temporary
  // folder each time. Everything else must match byte for byte, including layout and member order.
  const std::string expected = dovi_installer_replace_all(
      dovi_installer_replace_all(*dovi_installer_read(golden / "settings.json"), "@EXE@",
                                 "/opt/tools/kelvarin"),
      "@PROJECT@", project().string());
  EXPECT_EQ(dovi_installer_read(settings()), expected);
  EXPECT_EQ(dovi_installer_read(*policy), dovi_installer_read(golden / "AGENTS.md"));

  // Compares with the same expected bytes as the first install, so a repeated install can neither
  // add entries nor reformat the file.
  ASSERT_EQ(dovi_installer_outcome(install()), "<success>");
  ASSERT_TRUE(install_memory_policy(project()).ok());
  EXPECT_EQ(dovi_installer_read(settings()), expected);
  EXPECT_EQ(dovi_installer_read(*policy), dovi_installer_read(golden / "AGENTS.md"));
}

TEST_F(DoviInstallerTest, FormerServersAreFoldedAndTheEntryReplacedWhole) {
  // `a` stands in both objects and `b` only in the former one, which tells merging from
  // overwriting. The old `kelvarin` entry carries an `env` to show whether leftovers survive.
  dovi_installer_write(settings(), R"({
    "mcp_servers": {"a": {"command": "former-a"}, "b": {"command": "former-b"}},
    "mcpServers": {"a": {"command": "own-a"}, "vostrel": {"command": "v"},
                   "kelvarin": {"command": "/old", "env": {"K": "v"}}},
    "theme": "dark"})");
  ASSERT_EQ(dovi_installer_outcome(install_user_config(project(), settings())), "<success>");
  // On a clash the entry in `mcpServers` wins, so `a` keeps `own-a`, while `b` moves over and
  // `mcp_servers` disappears. The `kelvarin` entry loses its old `env`, the `vostrel` entry is
  // gone, and unrelated members such as `theme` stay.
  const json expected = {{"mcpServers",
                          {{"a", {{"command", "own-a"}}},
                           {"b", {{"command", "former-b"}}},
                           {"kelvarin",
                            {{"args", {"--dovi-serve", project().string()}},
                             {"command", "/opt/tools/kelvarin"},
                             {"enabled", true},
                             {"transport", "stdio"}}}}},
                         {"schema_version", 1},
                         {"theme", "dark"}};
  EXPECT_EQ(settings_json(), expected);
}

TEST_F(DoviInstallerTest, SchemaVersionIsAddedOnlyWhenAbsent) {
  struct Case {
    const char* name;
    std::string before;
    json version;
  };
  // Presence decides, not type or value: 3 is not lowered to 1, and even the text `x` is left
  // alone.
  const std::vector<Case> cases = {
      {"absent", "{}", 1},
      {"present", R"({"schema_version": 3})", 3},
      {"present and not a number", R"({"schema_version": "x"})", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dovi_installer_write(settings(), c.before);
    ASSERT_EQ(dovi_installer_outcome(install()), "<success>");
    ASSERT_EQ(dovi_installer_outcome(install()), "<success>");
    EXPECT_EQ(settings_json().at("schema_version"), c.version);
  }
}

TEST_F(DoviInstallerTest, HookGroupsOfTheUserStayBeforeTheProgramsOne) {
  const json user_group = {{"matcher", "Bash"}, {"hooks", {{{"command", "lint"}}}}};
  // The program's command under another path, sharing a group with a second command. The group
  // counts as the program's own despite the different path and is replaced whole, `mine` included.
  const json stale = {
      {"matcher", "*"},
      {"hooks", {{{"command", "mine"}}, {{"command", "/moved/k --dovi-hook stop"}}}}};
  dovi_installer_write(settings(),
                       json{{"hooks", {{"Stop", {user_group, json::object(), stale}}}}}.dump());
  ASSERT_EQ(dovi_installer_outcome(install()), "<success>");
  ASSERT_EQ(dovi_installer_outcome(install()), "<success>");
  const json own = agent_files::hook_group("/opt/tools/kelvarin --dovi-hook stop", 60, "*");
  // The user's group and the empty object keep their places, and the new group comes last. After
  // two installs there is still just one, so the second install replaced the group of the first.
  EXPECT_EQ(settings_json().at("hooks").at("Stop"), json({user_group, json::object(), own}));
  // The file started with Stop alone, so six further events were added.
  EXPECT_EQ(settings_json().at("hooks").size(), 7u);
}

TEST_F(DoviInstallerTest, AMalformedFileIsRefusedAndLeftAsItWas) {
  const std::string context = "failed to parse Dovi Code settings at " + settings().string() +
                              "; refusing to overwrite a malformed file: ";
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // An empty file is not treated like a missing one: it is refused as malformed. The first three
  // cases fail while the document is read and carry the context with the path; the last two parse
  // well, and their errors name the offending member instead.
  const std::vector<Case> cases = {
      {"empty", "", context + "EOF while parsing a value at line 1 column 0"},
      {"an array", "[]", context + "Dovi Code settings must be a JSON object"},
      {"not JSON", "{nope", context + "key must be a string at line 1 column 2"},
      {"mcp_servers an array", R"({"mcp_servers": []})",
       "Dovi Code settings 'mcp_servers' must be an object"},
      {"mcpServers a text", R"({"mcpServers": "x"})",
       "Dovi Code settings 'mcpServers' must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dovi_installer_write(settings(), c.content);
    EXPECT_EQ(dovi_installer_outcome(install_user_config(project(), settings())), c.error);
    // A refusal must come before any write, so the bytes are compared and not just the error.
    EXPECT_EQ(dovi_installer_read(settings()), c.content);
  }
  // The hook step checks other members than the server step: first that `hooks` is an object, then
  // that the value of an event is an array.
  const std::vector<Case> hook_cases = {
      {"an array", "[]", context + "Dovi Code settings must be a JSON object"},
      {"hooks an array", R"({"hooks": []})", "Dovi Code settings 'hooks' must be an object"},
      {"an event an object", R"({"hooks": {"Stop": {}}})",
       "Dovi Code hook event 'Stop' must be an array"},
  };
  for (const Case& c : hook_cases) {
    SCOPED_TRACE(c.name);
    dovi_installer_write(settings(), c.content);
    EXPECT_EQ(dovi_installer_outcome(install_hook_settings(project(), settings())), c.error);
    EXPECT_EQ(dovi_installer_read(settings()), c.content);
  }
}

TEST_F(DoviInstallerTest, AnUnknownExecutableOrProjectIsRefused) {
  const std::string missing = (dir_.path() / "missing").string();
  EXPECT_EQ(dovi_installer_outcome(install_user_config(missing, settings())),
            "failed to canonicalize " + missing + ": No such file or directory");
  EXPECT_EQ(dovi_installer_outcome(install_memory_policy(missing)),
            "failed to canonicalize " + missing + ": No such file or directory");
  // Takes the place of the fixture's path from here on, with no path at all. The refusals above
  // concern the project; those below concern the executable, with a valid project.
  const ExecutableOverride unknown(std::nullopt);
  const std::string refusal =
      "failed to locate kelvarin executable; refusing PATH-based installation: no executable path";
  EXPECT_EQ(dovi_installer_outcome(install_user_config(project(), settings())), refusal);
  EXPECT_EQ(dovi_installer_outcome(install_hook_settings(project(), settings())), refusal);
  // Covers all the refused calls of this test that were given the settings path: none of them may
  // leave a file behind.
  EXPECT_FALSE(fs::exists(settings()));
}

TEST(DoviInstallerQuoting, TheExecutableIsBareWhenAllItsCharactersAreSafe) {
  struct Case {
    std::string exe;
    std::string program;  // as the hook command starts
  };
  // A space, a quote or a dollar sign forces single quotes, while letters outside ASCII and the
  // signs `-`, `.`, `_` and `+` do not. A quote inside is written by closing the quoted text,
  // adding an escaped quote and opening it again, so `it's` becomes `'it'\''s'`.
  const std::vector<Case> cases = {
      {"/usr/local/bin/kelvarin", "/usr/local/bin/kelvarin"},
      {"/opt/it's/kelvarin", "'/opt/it'\\''s/kelvarin'"},
      {"/Users/a b/kelvarin", "'/Users/a b/kelvarin'"},
      {"/opt/Zürich/kelvarin", "/opt/Zürich/kelvarin"},
      {"/opt/東京/kelvarin-1.2_x+y", "/opt/東京/kelvarin-1.2_x+y"},
      {"/opt/a$b/kelvarin", "'/opt/a$b/kelvarin'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    TempDir dir("dovi-installer-quoting");
    const ExecutableOverride exe(c.exe);
    const fs::path settings = dir.path() / "settings.json";
    // The hooks are installed first here, the reverse of the fixture's order; both results must
    // still be in the file afterwards.
    ASSERT_TRUE(install_hook_settings(dir.path(), settings).ok());
    ASSERT_TRUE(install_user_config(dir.path(), settings).ok());
    const json written = json::parse(*dovi_installer_read(settings));
    EXPECT_EQ(written.at("hooks").at("SessionStart").at(0).at("hooks").at(0).at("command"),
              c.program + " --dovi-hook session-start");
    // The server entry keeps the path unquoted, since its arguments stand in a list of their own;
    // only the hook command joins program and arguments in one text.
    EXPECT_EQ(written.at("mcpServers").at("kelvarin").at("command"), c.exe);
  }
}

TEST_F(DoviInstallerTest, ThePolicyBlockIsAddedOrReplacedInPlace) {
  // Trimmed of trailing white space, so that the cases can state for themselves which line breaks
  // follow the block.
  const std::string block(common::ascii::trim_end_space(agent_files::kMemoryPolicyBlock));
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  // Text outside the markers has to survive unchanged: the blank line after the heading is neither
  // doubled nor dropped, and `a` and `b` stay directly around the replaced block.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, block + "\n"},
      {"text only", "# Project\n\n", "# Project\n\n" + block + "\n"},
      {"an old block",
       "a\n<!-- kelvarin:memory-policy:start -->\nold\n"
       "<!-- kelvarin:memory-policy:end -->\nb\n",
       "a\n" + block + "\nb\n"},
  };
  const fs::path agents = fs::canonical(project()) / "AGENTS.md";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the result of the previous case, so that the case without a file really starts
    // without one. Removing a file that does not exist is not an error.
    fs::remove(agents);
    if (c.before) dovi_installer_write(agents, *c.before);
    ASSERT_EQ(dovi_installer_outcome(install_memory_policy(project())), "<success>");
    EXPECT_EQ(dovi_installer_read(agents), c.after);
  }
}

}  // namespace
}  // namespace kelvarin::integrations::dovi_code
