// `kelvarin install openclaw` through the built program, with HOME and OPENCLAW_STATE_DIR in a
// temporary folder: the golden files and printed lines of an empty home, a second install that
// changes no byte, the refusals that leave the configuration as it was, and the generated hook
// script and plugin run by node against a fake resident service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Nothing for a missing file, which is not the same as an empty one. Compared with a string,
// nothing is unequal even to "", so a file that was not written fails the check.
std::optional<std::string> oc_e2e_read(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return read_whole_file(path);
}

// Creates the folders on the way and replaces a file that is already there, so a test can put its
// own content over an installed file.
void oc_e2e_write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The search resumes after the inserted value, so a value that contains the mark is not replaced
// again. With mark "a" and value "aa", "ba" becomes "baa" and the search goes on from position 3.
// The mark must not be empty.
std::string oc_e2e_replace(std::string text, std::string_view mark, std::string_view value) {
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

// node from the system, or nothing.
std::optional<fs::path> oc_e2e_node() {
  if (fs::exists("/usr/bin/node")) return fs::path("/usr/bin/node");
  // getenv gives null when PATH is unset, and a stream cannot be built from null, hence the empty
  // text in its place. It yields no folders and so no node.
  const char* path = std::getenv("PATH");
  std::istringstream folders(path == nullptr ? "" : path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty entry in PATH means the current folder; it is skipped, so a file named node lying
    // there is not picked up.
    if (!folder.empty() && fs::exists(fs::path(folder) / "node")) return fs::path(folder) / "node";
  }
  return std::nullopt;
}

const fs::path kOcE2eFixtures = fs::path(KELVARIN_FIXTURES_DIR) / "integrations" / "openclaw";

// A folder holding the home, the OpenClaw state folder and the project "p"; the program runs in
// it.
class OpenClawInstallE2eTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, and dir_ is declared first, so
  // home() and state() can already be used here. USERPROFILE is unset because the program accepts
  // it in place of HOME.
  OpenClawInstallE2eTest()
      : home_env_("HOME", home().string()),
        profile_env_("USERPROFILE", nullptr),
        state_env_("OPENCLAW_STATE_DIR", state().string()),
        xdg_env_("XDG_CONFIG_HOME", (dir_.path() / "xdg").string()) {
    // Home and project exist before the program runs, the state folder does not. The install has
    // to create it, and the test without a home relies on it being absent.
    fs::create_directories(home());
    fs::create_directories(dir_.path() / "p");
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path state() const { return dir_.path() / "state"; }
  // Needs the folder to exist, because canonical throws otherwise. The constructor has created it.
  fs::path project() const { return fs::canonical(dir_.path() / "p"); }
  // The configuration and the skill live under the home folder even though the state folder is set
  // elsewhere; the hook and the plugin follow the state folder. The paths below keep the two
  // apart.
  fs::path config() const { return home() / ".openclaw" / "openclaw.json"; }
  fs::path skill() const {
    return home() / ".openclaw" / "skills" / "kelvarin-memory" / "SKILL.md";
  }
  fs::path hook() const { return state() / "hooks" / "kelvarin"; }
  fs::path plugin() const { return state() / "extensions" / "kelvarin"; }

  // Runs in the temporary folder, so that the relative project argument "p" names the folder made
  // by the constructor.
  ProgramRun kelvarin(const std::vector<std::string>& args) {
    return run_program(KELVARIN_BINARY, args, nullptr, dir_.path(), std::chrono::seconds(60));
  }

  // The settings path is printed as the caller typed the project, not as a full path. The
  // configuration appears twice because the plugin entry and the MCP entry are separate steps on
  // the same file.
  std::string printed(std::string_view project_arg) const {
    return "Initialized Kelvarin project settings at " + std::string(project_arg) +
           "/.kelvarin/server.toml\n"
           "Wrote OpenClaw memory skill to " +
           skill().string() + "\nWrote OpenClaw hook wrapper to " + hook().string() +
           "\nWrote OpenClaw typed plugin to " + plugin().string() +
           "\nWrote OpenClaw plugin config to " + config().string() +
           "\nWrote OpenClaw MCP config to " + config().string() + "\n";
  }

  // The URL of the resident listener the project's server settings name.
  std::string server_url() const {
    const std::string settings = read_whole_file(project() / ".kelvarin" / "server.toml");
    const std::string key = "resident_http_bind = \"";
    const std::size_t at = settings.find(key);
    // An EXPECT, because a method that returns a value cannot use ASSERT.
    EXPECT_NE(at, std::string::npos) << settings;
    const std::size_t from = at + key.size();
    return "http://" + settings.substr(from, settings.find('"', from) - from);
  }

  // Fills the placeholders for whatever differs between machines and runs. It reads the server
  // settings of project "p", so it works only after an install has written them.
  std::string golden(std::string_view name) const {
    std::string text = read_whole_file(kOcE2eFixtures / "install" / std::string(name));
    text = oc_e2e_replace(std::move(text), "@EXE@", fs::canonical(KELVARIN_BINARY).string());
    text = oc_e2e_replace(std::move(text), "@PROJECT@", project().string());
    text = oc_e2e_replace(std::move(text), "@SERVER_URL@", server_url());
    return oc_e2e_replace(std::move(text), "@VERSION@", KELVARIN_VERSION);
  }

  // Must stay the first member. The initialisers of the variables below use its path, and it is
  // destroyed last, after they have been restored.
  TempDir dir_{"openclaw-install-e2e"};
  ScopedEnv home_env_;
  ScopedEnv profile_env_;
  ScopedEnv state_env_;
  ScopedEnv xdg_env_;
};

TEST_F(OpenClawInstallE2eTest, AnEmptyHomeGetsTheGoldenFilesTwiceAlike) {
  const std::vector<std::pair<fs::path, std::string_view>> files = {
      {skill(), "SKILL.md"},
      {hook() / "HOOK.md", "HOOK.md"},
      {hook() / "handler.js", "handler.js"},
      {plugin() / "openclaw.plugin.json", "openclaw.plugin.json"},
      {plugin() / "package.json", "package.json"},
      {plugin() / "index.js", "index.js"},
      {config(), "openclaw.json"},
  };
  // The second round runs over the files of the first. Output and contents must be the same, so a
  // repeated install neither refuses its own files nor adds its entries again.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const ProgramRun run = kelvarin({"install", "openclaw", "p"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, printed("p"));
    EXPECT_EQ(run.err, "");
    for (const auto& [path, name] : files) {
      // A missing file reads as nothing and fails here like a wrong one.
      EXPECT_EQ(oc_e2e_read(path), golden(name)) << name;
    }
  }
  // The state folder holds only the hooks and the extensions.
  EXPECT_FALSE(fs::exists(home() / ".openclaw" / "hooks"));
  EXPECT_FALSE(fs::exists(home() / ".openclaw" / "extensions"));
  // The reverse holds as well: the skill and the configuration do not follow the state folder.
  EXPECT_FALSE(fs::exists(state() / "skills"));
  EXPECT_FALSE(fs::exists(state() / "openclaw.json"));
}

TEST_F(OpenClawInstallE2eTest, WithoutHomeOrUserProfileNothingIsWrittenForOpenClaw) {
  // The fixture has already unset USERPROFILE, so without HOME neither is left. The guard puts
  // HOME back at the end of the test.
  const ScopedEnv no_home("HOME", nullptr);
  const ProgramRun run = kelvarin({"install", "openclaw", "p"});
  EXPECT_EQ(run.status, 1);
  // The project's settings are written first and need no home folder, so this step is reported
  // before the error. Nothing after it is done.
  EXPECT_EQ(run.out, "Initialized Kelvarin project settings at p/.kelvarin/server.toml\n");
  EXPECT_EQ(run.err, "Error: HOME or USERPROFILE is not set\n");
  EXPECT_TRUE(fs::is_empty(home()));
  EXPECT_FALSE(fs::exists(state()));
}

TEST_F(OpenClawInstallE2eTest, ARefusedConfigurationKeepsItsBytes) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // the first line of standard error
  };
  // The first case is valid JSON with the wrong type and gets an error of its own. The other two
  // do not parse and share the message that suggests adding the server by hand.
  const std::vector<Case> cases = {
      {"plugins an array", "{\"plugins\": [1]}", "Error: OpenClaw plugins must be an object"},
      {"invalid JSON", "{\"plugins\": {",
       "Error: could not parse " + config().string() +
           " as JSON (it may use JSON5 features like "
           "comments); add the server manually instead:"},
      {"comments", "{\n  // JSON5\n  plugins: {},\n}\n",
       "Error: could not parse " + config().string() +
           " as JSON (it may use JSON5 features like comments); add the server manually "
           "instead:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oc_e2e_write(config(), c.content);
    const ProgramRun run = kelvarin({"install", "openclaw", "p"});
    EXPECT_EQ(run.status, 1);
    // Only the first line, since a parse error goes on with advice and a cause. Without a newline
    // find gives npos, and substr then takes the whole text.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.error);
    // The user's file must come through byte for byte, comments included, because it may be valid
    // JSON5 that this program cannot read.
    EXPECT_EQ(oc_e2e_read(config()), c.content);
    // The steps before the refused one stay done.
    EXPECT_TRUE(fs::exists(plugin() / "index.js"));
  }
  oc_e2e_write(config(), "{\n  // JSON5\n  plugins: {},\n}\n");
  const ProgramRun run = kelvarin({"install", "openclaw", "p"});
  EXPECT_EQ(run.err, "Error: could not parse " + config().string() +
                         " as JSON (it may use JSON5 features like comments); add the server "
                         "manually instead:\n"
                         "  openclaw mcp add kelvarin --command <kelvarin-binary> --arg "
                         "--openclaw-serve --arg <project-root>\n"
                         "  openclaw mcp doctor kelvarin --probe\n\n"
                         "Caused by:\n"
                         "    key must be a string at line 2 column 3\n");
}

TEST_F(OpenClawInstallE2eTest, AnEditedPackageFileNeedsTheForceSwitch) {
  // A first install puts the package file in place, so the edit below changes an installed file
  // and the next run meets content it does not recognise.
  ASSERT_EQ(kelvarin({"install", "openclaw", "p"}).status, 0);
  oc_e2e_write(plugin() / "package.json", "{\"name\": \"mine\"}\n");
  ProgramRun run = kelvarin({"install", "openclaw", "p"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: refusing to overwrite existing " +
                         (plugin() / "package.json").string() +
                         "; it does not look like a kelvarin install; rerun with "
                         "--openclaw-force-skill to replace it\n");
  // The refusal must leave the user's text in the file, not half of a new one.
  EXPECT_EQ(oc_e2e_read(plugin() / "package.json"), "{\"name\": \"mine\"}\n");

  run = kelvarin({"install", "openclaw", "p", "--force-skill"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Forcing replaces the file whole: the edited text is gone and the golden content is back.
  EXPECT_EQ(oc_e2e_read(plugin() / "package.json"), golden("package.json"));
}

TEST_F(OpenClawInstallE2eTest, AUsersServerUrlIsKept) {
  // A configuration that holds nothing but the user's address, so every other member found after
  // the install was added by it.
  oc_e2e_write(
      config(),
      R"({"plugins": {"entries": {"kelvarin": {"config": {"serverUrl": "http://x:1"}}}}})");
  ASSERT_EQ(kelvarin({"install", "openclaw", "p"}).status, 0);
  const json settings = json::parse(read_whole_file(config()));
  // The whole object is compared: the project root is added beside the user's address, which is
  // not replaced by the one from the server settings.
  EXPECT_EQ(settings.at("plugins").at("entries").at("kelvarin").at("config"),
            json({{"projectRoot", project().string()}, {"serverUrl", "http://x:1"}}));
}

// The generated scripts run by node: a project path with quotes, a blank, `${x}` and a non-ASCII
// letter, and a resident listener on a free port where the drivers put a fake service.
TEST_F(OpenClawInstallE2eTest, NodeRunsTheGeneratedHookScriptAndPlugin) {
  const std::optional<fs::path> node = oc_e2e_node();
  if (!node) GTEST_SKIP() << "node is not installed";
  // Each piece can break a generated script in its own way: either quote can end a string literal,
  // ${x} is substituted inside a template literal, and the last letter takes more than one byte in
  // UTF-8.
  const std::string name = "a \"b\" 'c' ${x} é";
  fs::create_directories(dir_.path() / name);
  const fs::path root = fs::canonical(dir_.path() / name);
  const std::uint16_t port = se_free_port();
  ASSERT_NE(port, 0);
  // Written before the install, so the install has to keep these settings and take the listener
  // from them. The address in the configuration, checked below, shows that it did.
  oc_e2e_write(root / ".kelvarin" / "server.toml",
               "resident_http_bind = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  const ProgramRun install = kelvarin({"install", "openclaw", name});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(json::parse(read_whole_file(config()))
                .at("plugins")
                .at("entries")
                .at("kelvarin")
                .at("config")
                .at("serverUrl"),
            "http://127.0.0.1:" + std::to_string(port));

  // With --check node only parses a script and does not run it, so a badly quoted path is reported
  // here as a syntax error, before the drivers depend on it.
  for (const fs::path& script : {hook() / "handler.js", plugin() / "index.js"}) {
    const ProgramRun check = run_program(node->string(), {"--check", script.string()}, nullptr,
                                         dir_.path(), std::chrono::seconds(60));
    EXPECT_EQ(check.status, 0) << script << check.err;
  }

  // The driver gets the generated script and the port, and prints what it saw as one JSON
  // document. The script itself knows the port only through the install.
  const ProgramRun hook_run = run_program(node->string(),
                                          {(kOcE2eFixtures / "handler_driver.mjs").string(),
                                           (hook() / "handler.js").string(), std::to_string(port)},
                                          nullptr, dir_.path(), std::chrono::seconds(60));
  ASSERT_EQ(hook_run.status, 0) << hook_run.err;
  const json seen = json::parse(hook_run.out);
  // Fatal, because the checks below index these five requests by position.
  ASSERT_EQ(seen.at("requests").size(), 5u) << hook_run.out;
  const json& first = seen.at("requests").at(0);
  EXPECT_EQ(first.at("method"), "POST");
  EXPECT_EQ(first.at("url"), "/integrations/openclaw/hooks/bootstrap");
  EXPECT_EQ(first.at("headers").at("content-type"), "application/json");
  EXPECT_FALSE(first.at("headers").contains("authorization"));
  // The file entries go out without their content; only name, path and the missing flag are sent.
  // The script therefore has to put the agent's own text back into the answered list, which is
  // compared further down.
  EXPECT_EQ(first.at("body"), json::parse(R"({"query": "what did we decide\non caching?",
                            "event": {"type": "agent", "action": "bootstrap", "sessionKey": "s1",
                                      "timestamp": "2026-01-02T03:04:05Z",
                                      "context": {"workspaceDir": "/w", "bootstrapFiles": [
                                        {"name": "AGENTS.md", "path": "/w/AGENTS.md",
                                         "missing": false},
                                        {"name": "KELVARIN.md", "path": "/w/KELVARIN.md",
                                         "missing": false}]}}})"));
  // A blank workspace falls back to the project root the install wrote.
  EXPECT_EQ(seen.at("requests").at(1).at("body").at("event").at("context").at("workspaceDir"),
            root.string());
  EXPECT_EQ(seen.at("requests").at(1).at("body").at("query"), "from the payload");
  // At most 1000 sessions are remembered: the oldest went first.
  EXPECT_EQ(seen.at("requests").at(3).at("body").at("query"), "");
  // A session that was forgotten still sends its request, with an empty query. The newest one
  // still has its text, so the limit removes old sessions and not new ones.
  EXPECT_EQ(seen.at("requests").at(4).at("body").at("query"), "t1000");
  EXPECT_EQ(seen.at("message"), nullptr);
  // The answered list, with the agent's own file content back and the recalled file added.
  const json replaced = json::parse(R"([
      {"name": "AGENTS.md", "path": "/w/AGENTS.md", "content": "agents text", "missing": false},
      {"name": "KELVARIN.md", "path": "/w/KELVARIN.md", "content": "recalled", "missing": false}
  ])");
  // Both events end with the same list, so the one whose workspace was blank was answered and
  // updated like the first.
  EXPECT_EQ(seen.at("first"), replaced);
  EXPECT_EQ(seen.at("second"), replaced);
  // An error status leaves the event untouched.
  EXPECT_EQ(seen.at("refused").at(1).at("content"), "stale");

  const ProgramRun plugin_run =
      run_program(node->string(),
                  {(kOcE2eFixtures / "plugin_driver.mjs").string(),
                   (plugin() / "index.js").string(), std::to_string(port)},
                  nullptr, dir_.path(), std::chrono::seconds(60));
  ASSERT_EQ(plugin_run.status, 0) << plugin_run.err;
  const json forwarded = json::parse(plugin_run.out);
  EXPECT_EQ(forwarded.at("id"), "kelvarin");
  EXPECT_EQ(forwarded.at("name"), "Kelvarin memory");
  // Five handlers are registered. The driver's run leads to four requests, none of them from
  // gateway_stop.
  EXPECT_EQ(forwarded.at("hooks"), json::parse(R"(["agent_end", "before_reset", "gateway_stop",
                                                    "session_end", "session_start"])"));
  // The handlers return nothing: the agent loop never waits for a request.
  EXPECT_EQ(forwarded.at("returned"), json::parse("[null, null]"));
  const json& requests = forwarded.at("requests");
  ASSERT_EQ(requests.size(), 4u) << plugin_run.out;
  EXPECT_EQ(requests.at(0).at("url"), "/integrations/openclaw/hooks/agent-end");
  EXPECT_EQ(requests.at(0).at("body"),
            json::parse(R"({"event": {"runId": "r1", "messages": [{"role": "user",
                                                                   "content": "hi"}]},
                            "ctx": {"workspaceDir": "/w", "sessionId": "s"}})"));
  // No token, no header: the first request goes without authorization and the next one carries it
  // as a bearer token.
  EXPECT_FALSE(requests.at(0).at("headers").contains("authorization"));
  EXPECT_EQ(requests.at(1).at("url"), "/integrations/openclaw/hooks/before-reset");
  // The workspace has several sources. Here it is taken from the event; the first request had it
  // in its context, and the last one falls back to the configured folder.
  EXPECT_EQ(requests.at(1).at("body").at("ctx").at("workspaceDir"), "/from-event");
  EXPECT_EQ(requests.at(1).at("headers").at("authorization"), "Bearer t0k");
  EXPECT_EQ(requests.at(2).at("url"), "/integrations/openclaw/hooks/session-end");
  // The details and customType members must reach the service, because the hook tells runtime
  // context from conversation by members of these names.
  EXPECT_EQ(requests.at(2).at("body").at("event").at("messages"),
            json::parse(R"([{"role": "user", "details": {"n": 1}},
                            {"role": "custom", "customType": "c"}])"));
  EXPECT_EQ(requests.at(3).at("url"), "/integrations/openclaw/hooks/session-start");
  EXPECT_EQ(requests.at(3).at("body").at("ctx").at("workspaceDir"), "/configured");
}

}  // namespace
}  // namespace kelvarin::testing
