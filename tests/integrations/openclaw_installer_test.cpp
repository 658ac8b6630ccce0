// The OpenClaw installer: where its files go, the golden files of an empty home, a second install
// that rewrites no generated file, the user's entries in the configuration, the refusals that
// leave a file as it was, the overwrite rule of the generated files, the resident listener's
// address and the string literals filled into the hook script.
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
#include "integrations/openclaw.hpp"
#include "integrations/openclaw/installer.hpp"
#include "integrations/openclaw/installer_scripts.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::openclaw {
namespace {

namespace fs = std::filesystem;
using agent_files::ExecutableOverride;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;
using nlohmann::json;

// The fixture's ExecutableOverride holds this path and oc_test_golden puts it in for @EXE@, so
// both sides of a golden comparison agree. The expected text of ForeignEntriesAreKeptInByteOrder
// spells the path out by hand and has to change along with it.
constexpr std::string_view kOcTestExe = "/opt/tools/kelvarin";
constexpr std::string_view kOcTestNoHome = "HOME or USERPROFILE is not set";

// Creates the parent folders first because std::ofstream creates none. Existing content is
// truncated, and binary mode keeps the bytes as given, which the tests with broken UTF-8 and exact
// comparisons need.
void oc_test_write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file gives nullopt and an empty one gives "", so a comparison with an expected text
// fails for an absent file too. Callers that dereference the result directly need the file to
// exist.
std::optional<std::string> oc_test_read(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Folds success and failure into one string, so a single comparison covers both and a failed check
// prints the actual error.
std::string oc_test_outcome(const Result<fs::path>& written) {
  return written.ok() ? "<success>" : written.error().to_string();
}

// The search resumes behind the inserted value, so a value that contains the mark is not replaced
// again: "a" to "aa" in "aba" gives "aabaa" and ends. The mark must not be empty, since an empty
// one is found at every position.
std::string oc_test_replace_all(std::string text, std::string_view mark, std::string_view value) {
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

// The inode of a file: a crash-safe rewrite gives the file a new one.
ino_t oc_test_inode(const fs::path& path) {
  struct stat st {};
  // stat follows a symbolic link, so the number is that of the target. A failed call is reported
  // here without ending the test, and the zero-initialized struct then yields inode 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A home folder and a project whose server settings name the resident listener
// 127.0.0.1:47001. HOME points at the home; USERPROFILE and OPENCLAW_STATE_DIR are unset.
class OpenClawInstallerTest : public ::testing::Test {
 protected:
  // home() reads dir_, so this initializer list works only because dir_ is declared before the
  // environment members.
  OpenClawInstallerTest()
      : home_env_("HOME", home().string()),
        profile_env_("USERPROFILE", nullptr),
        state_env_("OPENCLAW_STATE_DIR", nullptr),
        exe_(std::string(kOcTestExe)) {
    fs::create_directories(home());
    // The inner quotes belong to the TOML value. This call also creates the project folder itself,
    // as a parent of server.toml, and fs::canonical(project()) in the tests needs that folder to
    // exist.
    set_resident_bind("\"127.0.0.1:47001\"");
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path project() const { return dir_.path() / "project"; }
  fs::path config() const { return home() / ".openclaw" / "openclaw.json"; }
  fs::path hook() const { return home() / ".openclaw" / "hooks" / "kelvarin"; }
  fs::path plugin() const { return home() / ".openclaw" / "extensions" / "kelvarin"; }
  fs::path skill() const {
    return home() / ".openclaw" / "skills" / "kelvarin-memory" / "SKILL.md";
  }

  // Writes `resident_http_bind = {value}` as the project's server settings.
  void set_resident_bind(std::string_view value) {
    // The value goes in as raw TOML, so a test can pass a number or an unterminated text as well
    // as a string. `bind` has another port than the resident listener: a URL of port 47001 can
    // only have come from resident_http_bind.
    oc_test_write(project() / ".kelvarin" / "server.toml",
                  "bind = \"127.0.0.1:8080\"\nresident_http_bind = " + std::string(value) + "\n");
  }

  // The five steps with their default locations.
  std::string install_all(bool force = false) {
    // The braced list runs all five steps from left to right before the loop looks at the first
    // result. A failed step therefore does not hold back the later ones; the loop only picks the
    // first error in list order.
    for (const Result<fs::path>& step :
         {install_memory_skill(std::nullopt, force), install_hooks(std::nullopt, project(), force),
          install_plugin(std::nullopt, force), install_plugin_config(project(), std::nullopt),
          install_user_config(project(), std::nullopt)}) {
      if (!step.ok()) return step.error().to_string();
    }
    return "<success>";
  }

  // Needs a configuration that exists and is strict JSON: parse throws on anything else, which
  // fails the test.
  json config_json() const { return json::parse(*oc_test_read(config())); }

  // Must stay the first member. The environment members take their values from it when they are
  // constructed, and as members are destroyed in reverse order they are gone before the folder
  // object is.
  TempDir dir_{"openclaw-installer"};
  ScopedEnv home_env_;
  ScopedEnv profile_env_;
  ScopedEnv state_env_;
  ExecutableOverride exe_;
};

// A golden file with the executable, the project, the server URL and the version put in.
std::string oc_test_golden(std::string_view name, const fs::path& project,
                           std::string_view server_url) {
  // The fixture must exist, as the result is dereferenced at once. Callers pass the canonical
  // project path because that is the form the installers write; a temporary folder reached through
  // a link would otherwise not match.
  std::string text = *oc_test_read(fs::path(KELVARIN_FIXTURES_DIR) / "integrations" / "openclaw" /
                                   "install" / std::string(name));
  text = oc_test_replace_all(std::move(text), "@EXE@", kOcTestExe);
  text = oc_test_replace_all(std::move(text), "@PROJECT@", project.string());
  text = oc_test_replace_all(std::move(text), "@SERVER_URL@", server_url);
  return oc_test_replace_all(std::move(text), "@VERSION@", KELVARIN_VERSION);
}

TEST(OpenClawInstallerPath, LocationsFollowTheEnvironment) {
  struct Case {
    const char* name;
    // For these three, nullopt leaves the variable unset while "" sets it to an empty text. The
    // table needs the difference for its empty state folder case.
    std::optional<std::string> state;
    std::optional<std::string> home;
    std::optional<std::string> profile;
    std::string openclaw_home;  // the path or the error
    std::string config;
  };
  const std::string no_home(kOcTestNoHome);
  // HOME wins over USERPROFILE, and the state folder wins over both, but only for openclaw_home.
  // With /state and /h the home is /state while the configuration stays at
  // /h/.openclaw/openclaw.json. With /state alone the first call succeeds and the second one
  // reports the missing user folder.
  const std::vector<Case> cases = {
      {"HOME", std::nullopt, "/h", "/p", "/h/.openclaw", "/h/.openclaw/openclaw.json"},
      {"USERPROFILE", std::nullopt, std::nullopt, "/p", "/p/.openclaw",
       "/p/.openclaw/openclaw.json"},
      {"the state folder", "/state", "/h", std::nullopt, "/state", "/h/.openclaw/openclaw.json"},
      {"an empty state folder is not set", "", "/h", std::nullopt, "/h/.openclaw",
       "/h/.openclaw/openclaw.json"},
      {"the state folder alone", "/state", std::nullopt, std::nullopt, "/state", no_home},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, no_home, no_home},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set for every case, so nothing from the environment of the test run
    // or from the case before leaks in. The guards last for one iteration.
    const ScopedEnv state("OPENCLAW_STATE_DIR", c.state);
    const ScopedEnv home("HOME", c.home);
    const ScopedEnv profile("USERPROFILE", c.profile);
    const Result<fs::path> found_home = openclaw_home();
    EXPECT_EQ(found_home.ok() ? found_home->string() : found_home.error().to_string(),
              c.openclaw_home);
    const Result<fs::path> found_config = default_config_path();
    EXPECT_EQ(found_config.ok() ? found_config->string() : found_config.error().to_string(),
              c.config);
  }
}

TEST_F(OpenClawInstallerTest, EmptyHomeGetsTheGoldenFilesAndASecondInstallRewritesNoScript) {
  // value_or("") turns an error into an empty path, which never equals the expected one. The skill
  // step returns the file it wrote, the hooks and plugin steps return their folder, and both
  // configuration steps return the configuration file.
  EXPECT_EQ(install_memory_skill(std::nullopt, false).value_or(""), skill());
  EXPECT_EQ(install_hooks(std::nullopt, project(), false).value_or(""), hook());
  EXPECT_EQ(install_plugin(std::nullopt, false).value_or(""), plugin());
  EXPECT_EQ(install_plugin_config(project(), std::nullopt).value_or(""), config());
  EXPECT_EQ(install_user_config(project(), std::nullopt).value_or(""), config());

  // The configuration has to stay last: the inode loop at the end leaves out the final element, as
  // that is the one file a second install writes again.
  const std::vector<std::pair<fs::path, std::string_view>> files = {
      {skill(), "SKILL.md"},
      {hook() / "HOOK.md", "HOOK.md"},
      {hook() / "handler.js", "handler.js"},
      {plugin() / "openclaw.plugin.json", "openclaw.plugin.json"},
      {plugin() / "package.json", "package.json"},
      {plugin() / "index.js", "index.js"},
      {config(), "openclaw.json"},
  };
  auto check_goldens = [&] {
    for (const auto& [path, golden] : files) {
      SCOPED_TRACE(golden);
      EXPECT_EQ(oc_test_read(path),
                oc_test_golden(golden, fs::canonical(project()), "http://127.0.0.1:47001"));
    }
  };
  check_goldens();
  // Taken between the two installs. A rewrite with equal bytes would still pass the golden check,
  // and only a changed inode gives it away.
  std::vector<ino_t> inodes;
  for (const auto& file : files)
    inodes.push_back(oc_test_inode(file.first));

  ASSERT_EQ(install_all(), "<success>");
  check_goldens();
  // The generated files were left alone; only the configuration was written again.
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {
    EXPECT_EQ(oc_test_inode(files[i].first), inodes[i]) << files[i].second;
  }
}

TEST_F(OpenClawInstallerTest, TheStateFolderMovesOnlyTheHooksAndTheExtensions) {
  const fs::path state = dir_.path() / "state";
  // Shadows the fixture's unset variable until the test ends. Skill and configuration are still
  // expected below HOME.
  const ScopedEnv state_env("OPENCLAW_STATE_DIR", state.string());
  EXPECT_EQ(install_memory_skill(std::nullopt, false).value_or(""), skill());
  EXPECT_EQ(install_hooks(std::nullopt, project(), false).value_or(""),
            state / "hooks" / "kelvarin");
  EXPECT_EQ(install_plugin(std::nullopt, false).value_or(""), state / "extensions" / "kelvarin");
  EXPECT_EQ(install_plugin_config(project(), std::nullopt).value_or(""), config());
  EXPECT_EQ(install_user_config(project(), std::nullopt).value_or(""), config());
  // The returned paths alone would not show where the files went, so both places are checked:
  // present below the state folder, absent below the home.
  EXPECT_TRUE(fs::exists(state / "hooks" / "kelvarin" / "handler.js"));
  EXPECT_TRUE(fs::exists(state / "extensions" / "kelvarin" / "index.js"));
  EXPECT_FALSE(fs::exists(hook()));
  EXPECT_FALSE(fs::exists(plugin()));
  EXPECT_TRUE(fs::exists(skill()));
}

TEST_F(OpenClawInstallerTest, WithoutAUserFolderOnlyTheStateFolderStepsWork) {
  // The fixture has already unset USERPROFILE, so no user folder can be found from here on.
  const ScopedEnv no_home("HOME", nullptr);
  const fs::path given = dir_.path() / "given";
  const std::string no_home_error(kOcTestNoHome);
  // The defaults are computed even when a location is given.
  EXPECT_EQ(oc_test_outcome(install_memory_skill(given / "skills", false)), no_home_error);
  EXPECT_EQ(oc_test_outcome(install_hooks(given / "hooks", project(), false)), no_home_error);
  EXPECT_EQ(oc_test_outcome(install_plugin(given / "extensions", false)), no_home_error);
  EXPECT_EQ(oc_test_outcome(install_plugin_config(project(), given / "openclaw.json")),
            no_home_error);
  EXPECT_EQ(oc_test_outcome(install_user_config(project(), given / "openclaw.json")),
            no_home_error);
  // The error has to come before anything is created, at the given location as well as in the
  // home. home() is built from dir_ and not from HOME, so it still names the folder.
  EXPECT_FALSE(fs::exists(given));
  EXPECT_TRUE(fs::is_empty(home()));

  // A state folder is enough for the defaults of the hooks and the plugin, so these steps now
  // work, and the given location still wins over it. The skill's default depends on the user
  // folder alone and keeps failing.
  const ScopedEnv state("OPENCLAW_STATE_DIR", (dir_.path() / "state").string());
  EXPECT_EQ(install_hooks(given / "hooks", project(), false).value_or(""),
            given / "hooks" / "kelvarin");
  EXPECT_EQ(install_plugin(given / "extensions", false).value_or(""),
            given / "extensions" / "kelvarin");
  EXPECT_EQ(oc_test_outcome(install_memory_skill(std::nullopt, false)), no_home_error);
}

TEST_F(OpenClawInstallerTest, ForeignEntriesAreKeptInByteOrder) {
  // The keys are deliberately out of order and of mixed case. In byte order capitals come first,
  // so "Agents" precedes "mcp" and "A" precedes "b"; the array [3, 1] must keep its own order.
  oc_test_write(config(), R"({
  "z": 1,
  "mcp": {"servers": {"other": {"command": "o"},
                      "kelvarin": {"command": "/old", "args": [], "env": {"A": "b"}}},
          "extra": true},
  "plugins": {"entries": {"vostrel": {"enabled": true}, "b": {}, "A": {},
                          "kelvarin": {"enabled": false,
                                       "config": {"serverUrl": "http://mine:1",
                                                  "serverToken": "secret",
                                                  "projectRoot": "/old"}}},
              "allow": ["kelvarin"]},
  "Agents": {"x": [3, 1]}
})");
  ASSERT_EQ(oc_test_outcome(install_plugin_config(project(), std::nullopt)), "<success>");
  ASSERT_EQ(oc_test_outcome(install_user_config(project(), std::nullopt)), "<success>");
  const std::string root = fs::canonical(project()).string();
  // The two steps treat an existing entry differently. The server entry under mcp is replaced
  // whole, so "env" and "/old" vanish. The plugin entry is merged: "enabled", "serverUrl" and
  // "serverToken" keep the user's values and only "projectRoot" is renewed. The entries "A" and
  // "b" stay, while "vostrel" is expected to be gone.
  const std::string expected = R"({
  "Agents": {
    "x": [
      3,
      1
    ]
  },
  "mcp": {
    "extra": true,
    "servers": {
      "kelvarin": {
        "args": [
          "--openclaw-serve",
          "@ROOT@"
        ],
        "command": "/opt/tools/kelvarin"
      },
      "other": {
        "command": "o"
      }
    }
  },
  "plugins": {
    "allow": [
      "kelvarin"
    ],
    "entries": {
      "A": {},
      "b": {},
      "kelvarin": {
        "config": {
          "projectRoot": "@ROOT@",
          "serverToken": "secret",
          "serverUrl": "http://mine:1"
        },
        "enabled": false
      }
    }
  },
  "z": 1
}
)";
  EXPECT_EQ(oc_test_read(config()), oc_test_replace_all(expected, "@ROOT@", root));
}

TEST_F(OpenClawInstallerTest, ABlankConfigurationIsAnEmptyObject) {
  // Neither text is valid JSON, so a plain parse would refuse both. The step has to treat them as
  // {} and build the nested objects down to the plugin's config.
  for (const char* blank : {"", " \n\t\n"}) {
    oc_test_write(config(), blank);
    ASSERT_EQ(oc_test_outcome(install_plugin_config(project(), std::nullopt)), "<success>");
    EXPECT_EQ(
        config_json().at("plugins").at("entries").at("kelvarin").at("config").at("projectRoot"),
        fs::canonical(project()).string());
  }
}

TEST_F(OpenClawInstallerTest, RefusalsLeaveTheConfigurationAsItWas) {
  // Ends in ": " on purpose: the check below then compares it as a prefix, leaving the parser's
  // own wording open. The array case appends a fixed detail and is compared whole.
  const std::string manual = "could not parse " + config().string() +
                             " as JSON (it may use JSON5 features like comments); add the server "
                             "manually instead:\n"
                             "  openclaw mcp add kelvarin --command <kelvarin-binary> --arg "
                             "--openclaw-serve --arg <project-root>\n"
                             "  openclaw mcp doctor kelvarin --probe: ";
  struct Case {
    const char* name;
    std::string content;
    std::string plugin_error;  // of install_plugin_config; a prefix when it ends in ": "
    std::string mcp_error;     // of install_user_config, empty when that step succeeds
  };
  // A null member is not the same as an absent one and is refused like any other wrong type. A
  // repeated member needs a check of its own, since nlohmann's parser by default accepts it and
  // keeps one value.
  const std::vector<Case> cases = {
      {"plugins an array", R"({"plugins": []})", "OpenClaw plugins must be an object", ""},
      {"plugins null", R"({"plugins": null})", "OpenClaw plugins must be an object", ""},
      {"entries a text", R"({"plugins": {"entries": "x"}})",
       "OpenClaw plugins.entries must be an object", ""},
      {"the entry a number", R"({"plugins": {"entries": {"kelvarin": 1}}})",
       "OpenClaw plugins.entries.kelvarin must be an object", ""},
      {"its config an array", R"({"plugins": {"entries": {"kelvarin": {"config": []}}}})",
       "OpenClaw plugins.entries.kelvarin.config must be an object", ""},
      {"mcp an array", R"({"mcp": []})", "", "OpenClaw mcp must be an object"},
      {"servers a text", R"({"mcp": {"servers": "x"}})", "",
       "OpenClaw mcp.servers must be an object"},
      {"not JSON", "{nope", manual, manual},
      {"a comment", "{\n  // mine\n  \"a\": 1\n}\n", manual, manual},
      {"a trailing comma", "{\"a\": 1,}", manual, manual},
      {"an array", "[]", manual + "invalid type: sequence, expected a map at line 1 column 0",
       manual + "invalid type: sequence, expected a map at line 1 column 0"},
      {"a member twice", R"({"a": 1, "a": 2})", manual, manual},
  };
  // An expected error that ends in ": " is a prefix, and the outcome must be longer, so a message
  // with no detail after the colon fails. Any other text must match exactly.
  auto check = [](const std::string& outcome, const std::string& error) {
    if (error.empty()) return;
    if (error.size() >= 2 && error.compare(error.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(outcome.substr(0, error.size()), error);
      EXPECT_GT(outcome.size(), error.size()) << outcome;
    } else {
      EXPECT_EQ(outcome, error);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oc_test_write(config(), c.content);
    // An empty expectation skips the step altogether, because a step that succeeds would rewrite
    // the file under test. Where both steps run, the second meets the same content, as the first
    // must have left it untouched.
    if (!c.plugin_error.empty()) {
      check(oc_test_outcome(install_plugin_config(project(), std::nullopt)), c.plugin_error);
      EXPECT_EQ(oc_test_read(config()), c.content);
    }
    if (!c.mcp_error.empty()) {
      check(oc_test_outcome(install_user_config(project(), std::nullopt)), c.mcp_error);
      EXPECT_EQ(oc_test_read(config()), c.content);
    }
  }
}

TEST_F(OpenClawInstallerTest, AnEditedScriptWithTheMarkerIsReplacedAndOtherFilesAreRefused) {
  ASSERT_EQ(install_all(), "<success>");
  // These three texts from a clean install are the reference for the later restores, so they have
  // to be read before the first edit.
  const std::string handler = *oc_test_read(hook() / "handler.js");
  const std::string manifest = *oc_test_read(plugin() / "openclaw.plugin.json");
  const std::string package = *oc_test_read(plugin() / "package.json");
  auto refusal = [](const fs::path& path) {
    return "refusing to overwrite existing " + path.string() +
           "; it does not look like a kelvarin install; rerun with --openclaw-force-skill to "
           "replace it";
  };

  // A script the user edited that still carries the generated comment is the program's own.
  oc_test_write(hook() / "handler.js", handler + "// my change\n");
  EXPECT_EQ(install_hooks(std::nullopt, project(), false).value_or(""), hook());
  EXPECT_EQ(oc_test_read(hook() / "handler.js"), handler);

  // Without the marker it is foreign.
  oc_test_write(hook() / "handler.js", "export default () => {};\n");
  EXPECT_EQ(oc_test_outcome(install_hooks(std::nullopt, project(), false)),
            refusal(hook() / "handler.js"));
  EXPECT_EQ(oc_test_read(hook() / "handler.js"), "export default () => {};\n");

  // The plugin's JSON files carry no marker: an edit is refused, and the later files wait.
  oc_test_write(plugin() / "package.json", package + " ");
  // With index.js removed, its return would show that the step went on after the refusal. The
  // manifest is unchanged and passes, package.json is refused because of one added blank, and
  // index.js must stay missing.
  fs::remove(plugin() / "index.js");
  EXPECT_EQ(oc_test_outcome(install_plugin(std::nullopt, false)),
            refusal(plugin() / "package.json"));
  EXPECT_EQ(oc_test_read(plugin() / "package.json"), package + " ");
  EXPECT_FALSE(fs::exists(plugin() / "index.js"));
  // Now two files differ from the generated text, and the error names the manifest: it is checked
  // before package.json.
  oc_test_write(plugin() / "openclaw.plugin.json", "{}");
  EXPECT_EQ(oc_test_outcome(install_plugin(std::nullopt, false)),
            refusal(plugin() / "openclaw.plugin.json"));
  EXPECT_EQ(oc_test_read(plugin() / "package.json"), package + " ");

  // A file that is not UTF-8 text counts as empty: refused too.
  oc_test_write(hook() / "HOOK.md", std::string("\xff kelvarin --openclaw-install"));
  // handler.js is still the foreign one from above, yet the error names HOOK.md, so that file is
  // checked first. The leading \xff byte makes the whole text invalid UTF-8, which is why the
  // words behind it do not help.
  EXPECT_EQ(oc_test_outcome(install_hooks(std::nullopt, project(), false)),
            refusal(hook() / "HOOK.md"));

  // Force replaces each refused file, whatever it holds, and also brings back the removed
  // index.js.
  ASSERT_EQ(install_all(true), "<success>");
  EXPECT_EQ(oc_test_read(hook() / "handler.js"), handler);
  EXPECT_EQ(oc_test_read(hook() / "HOOK.md"), std::string(kHookDescription));
  EXPECT_EQ(oc_test_read(plugin() / "openclaw.plugin.json"), manifest);
  EXPECT_EQ(oc_test_read(plugin() / "package.json"), package);
  EXPECT_EQ(oc_test_read(plugin() / "index.js"), std::string(kPluginScript));
}

TEST_F(OpenClawInstallerTest, AWriteKeepsTheModeAndFollowsALink) {
  ASSERT_EQ(install_all(), "<success>");
  const fs::path target = dir_.path() / "dotfiles" / "handler.js";
  // The comment in this older text marks the file as the program's own, so the install below may
  // replace it without force.
  oc_test_write(target, "// kelvarin --openclaw-install, older\n");
  fs::permissions(target, fs::perms(0640));
  fs::remove(hook() / "handler.js");
  fs::create_symlink(target, hook() / "handler.js");
  ASSERT_EQ(oc_test_outcome(install_hooks(std::nullopt, project(), false)), "<success>");
  // Renaming a new file over the link's own path would turn the link into a plain file. The write
  // must go to the target instead, so the target is read here for the new root.
  EXPECT_TRUE(fs::is_symlink(hook() / "handler.js"));
  EXPECT_NE(
      oc_test_read(target)->find("const INSTALL_ROOT = \"" + fs::canonical(project()).string()),
      std::string::npos);
  // 0640 was set on the target beforehand; a replacement file created with default permissions
  // would normally lose it.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
}

TEST_F(OpenClawInstallerTest, TheSkillIsRefusedWhenItDiffersFromThisVersion) {
  const std::string refusal =
      "refusing to overwrite existing OpenClaw skill " + skill().string() +
      "; it appears user-modified; use --openclaw-force-skill to replace it";
  ASSERT_EQ(oc_test_outcome(install_memory_skill(std::nullopt, false)), "<success>");
  const ino_t inode = oc_test_inode(skill());
  ASSERT_EQ(oc_test_outcome(install_memory_skill(std::nullopt, false)), "<success>");
  // Identical text counts as already installed: the step succeeds and the inode shows that nothing
  // was written.
  EXPECT_EQ(oc_test_inode(skill()), inode);

  // Unlike the scripts, the skill is not recognized by a marker. Only text equal to kSkillText
  // passes without force, so even an earlier generated version is refused.
  for (const std::string& before :
       {std::string(kSkillText) + "my note\n",
        // An earlier generated version, marker included.
        std::string(
            "---\nname: kelvarin-memory\n---\n\n<!-- kelvarin-managed-skill -->\n\nold\n")}) {
    oc_test_write(skill(), before);
    EXPECT_EQ(oc_test_outcome(install_memory_skill(std::nullopt, false)), refusal);
    EXPECT_EQ(oc_test_read(skill()), before);
    // The refusal concerns one location only. In the first round this folder is empty, in the
    // second it holds the current text from the first, and the step succeeds both times.
    const fs::path given = dir_.path() / "skills";
    EXPECT_EQ(install_memory_skill(given, false).value_or(""),
              given / "kelvarin-memory" / "SKILL.md");
    EXPECT_EQ(install_memory_skill(std::nullopt, true).value_or(""), skill());
    EXPECT_EQ(oc_test_read(skill()), std::string(kSkillText));
  }
}

TEST_F(OpenClawInstallerTest, TheResidentListenerIsWrittenWhereTheSettingsNameOne) {
  struct Case {
    const char* name;
    std::optional<std::string> bind;  // the TOML value; none: no server settings
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"IPv4", "\"127.0.0.1:47001\"", "http://127.0.0.1:47001"},
      {"a host name", "'localhost:9'", "http://localhost:9"},
      {"IPv6", "\"[::1]:47002\"", "http://[::1]:47002"},
      {"no settings", std::nullopt, std::nullopt},
      {"not a text", "47001", std::nullopt},
      {"no port", "\"127.0.0.1\"", std::nullopt},
      {"a port that is no number", "\"127.0.0.1:x\"", std::nullopt},
      {"not TOML", "\"unterminated", std::nullopt},
  };
  const std::string root = fs::canonical(project()).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the serverUrl written for one case would count as the user's own in the next
    // and be kept. In the first round there is nothing to remove, which is no error.
    fs::remove(config());
    if (c.bind) {
      set_resident_bind(*c.bind);
    } else {
      fs::remove(project() / ".kelvarin" / "server.toml");
    }
    EXPECT_EQ(resident_server_url(root), c.url);
    ASSERT_EQ(oc_test_outcome(install_hooks(std::nullopt, project(), false)), "<success>");
    ASSERT_EQ(oc_test_outcome(install_plugin_config(project(), std::nullopt)), "<success>");
    // Where no listener can be read, the script falls back to port 8080 while the configuration
    // gets no serverUrl at all. The script left by the previous case is replaced without force
    // because it carries the marker.
    EXPECT_EQ(oc_test_read(hook() / "handler.js"),
              fill_handler_template(root, c.url.value_or("http://127.0.0.1:8080")));
    const json settings = config_json().at("plugins").at("entries").at("kelvarin").at("config");
    json expected = {{"projectRoot", root}};
    if (c.url) expected["serverUrl"] = *c.url;
    // No token is ever written.
    EXPECT_EQ(settings, expected);
  }
}

TEST_F(OpenClawInstallerTest, AUsersServerUrlIsKeptAcrossInstalls) {
  // The key is present with the value null. Presence alone makes it the user's choice, so neither
  // install may fill in a URL, though projectRoot is still added next to it.
  oc_test_write(config(),
                R"({"plugins": {"entries": {"kelvarin": {"config": {"serverUrl": null}}}}})");
  ASSERT_EQ(install_all(), "<success>");
  set_resident_bind("\"127.0.0.1:47003\"");
  ASSERT_EQ(install_all(), "<success>");
  EXPECT_EQ(config_json().at("plugins").at("entries").at("kelvarin").at("config"),
            json({{"projectRoot", fs::canonical(project()).string()}, {"serverUrl", nullptr}}));
  // The hook script follows the settings: it is the program's own.
  EXPECT_NE(
      oc_test_read(hook() / "handler.js")->find("const SERVER_URL = \"http://127.0.0.1:47003\";\n"),
      std::string::npos);
}

TEST_F(OpenClawInstallerTest, AProjectThatCannotBeCanonicalizedIsRefused) {
  // Never created, so resolving it fails with the system's message. Hooks and plugin configuration
  // share one wording, and the user configuration step has a shorter one.
  const fs::path missing = dir_.path() / "missing";
  const std::string context = "failed to canonicalize OpenClaw install root " + missing.string();
  EXPECT_EQ(oc_test_outcome(install_hooks(std::nullopt, missing, false)),
            context + ": No such file or directory");
  EXPECT_EQ(oc_test_outcome(install_plugin_config(missing, std::nullopt)),
            context + ": No such file or directory");
  EXPECT_EQ(oc_test_outcome(install_user_config(missing, std::nullopt)),
            "failed to canonicalize " + missing.string() + ": No such file or directory");

  // The byte E9 cannot end a UTF-8 text. The folder does exist, so resolving it succeeds and the
  // refusal comes from the encoding check, before a path that JSON cannot hold is written.
  const fs::path latin1 = dir_.path() / "caf\xe9";
  fs::create_directories(latin1);
  EXPECT_EQ(oc_test_outcome(install_hooks(std::nullopt, latin1, false)),
            "failed to canonicalize OpenClaw install root " + latin1.string() +
                ": path is not valid UTF-8");
  EXPECT_EQ(oc_test_outcome(install_plugin_config(latin1, std::nullopt)),
            "failed to canonicalize OpenClaw install root " + latin1.string() +
                ": path is not valid UTF-8");
  EXPECT_EQ(oc_test_outcome(install_user_config(latin1, std::nullopt)),
            "failed to canonicalize " + latin1.string() + ": path is not valid UTF-8");
  EXPECT_FALSE(fs::exists(hook()));
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(OpenClawInstallerTest, AnUnknownExecutableIsRefusedBeforeTheFileIsRead) {
  // Overrides the fixture's executable for this test with no path at all. The step must then fail
  // rather than write a bare command name, and the configuration keeps its bytes.
  const ExecutableOverride unknown(std::nullopt);
  oc_test_write(config(), "{\"a\": 1}");
  EXPECT_EQ(oc_test_outcome(install_user_config(project(), std::nullopt)),
            "failed to locate kelvarin executable; refusing PATH-based installation: no "
            "executable path");
  EXPECT_EQ(oc_test_read(config()), "{\"a\": 1}");
}

TEST(OpenClawInstallerScript, StringLiteralsEscapeWhatWouldEndOrBreakThem) {
  struct Case {
    std::string text;
    std::string literal;
  };
  // The texts with control bytes pass their length because a plain C string would stop at the NUL:
  // "nul\0end" has 7 bytes. U+2028 and U+2029 are escaped since older JavaScript treats them as
  // line ends inside a literal; their neighbour U+2027 stays as it is. Dollar signs and backticks
  // mean nothing between double quotes.
  const std::vector<Case> cases = {
      {"/home/a b/p", R"("/home/a b/p")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\p\\", R"("C:\\p\\")"},
      {"it's ${x} `y`", R"("it's ${x} `y`")"},
      {"a\nb\r\tc\b\f", R"("a\nb\r\tc\b\f")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"l\u2028p\u2029", R"("l\u2028p\u2029")"},
      {"Zürich 東京 \u2027", "\"Zürich 東京 \u2027\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(js_string_literal(c.text), c.literal);
    // The literal is JSON that reads back as the text.
    EXPECT_EQ(json::parse(c.literal).get<std::string>(), c.text);
  }
}

TEST(OpenClawInstallerScript, ThePlaceholdersAreFilledOnceAndTheFixedPointsStay) {
  // The root contains both placeholders and a line break. Filling one placeholder after the other
  // over the whole text would also replace the names inside the root, so inserted values must not
  // be scanned again.
  const std::string root = "/p/__KELVARIN_SERVER_URL_JSON__/__KELVARIN_ROOT_JSON__\n";
  const std::string script = fill_handler_template(root, "http://127.0.0.1:9");
  EXPECT_NE(script.find("const INSTALL_ROOT = " + js_string_literal(root) + ";\n"),
            std::string::npos);
  EXPECT_NE(script.find("const SERVER_URL = \"http://127.0.0.1:9\";\n"), std::string::npos);
  // Undoes the filling: with both literals turned back into their placeholders the script must
  // equal the template, which proves that nothing else was changed.
  EXPECT_EQ(
      oc_test_replace_all(oc_test_replace_all(script, js_string_literal(root), kRootPlaceholder),
                          "\"http://127.0.0.1:9\"", kServerUrlPlaceholder),
      kHandlerTemplate);
  // An install without force recognizes an edited script by this marker. If a template lost it,
  // the user's edited copy would be refused as foreign.
  EXPECT_NE(script.find(kInstallMarker), std::string::npos);
  EXPECT_NE(script.find("const SERVER_TOKEN = \"\";\n"), std::string::npos);
  EXPECT_NE(script.find("const REQUEST_TIMEOUT_MS = 8000;\n"), std::string::npos);
  EXPECT_NE(script.find("const MAX_REMEMBERED_SESSIONS = 1000;\n"), std::string::npos);
  EXPECT_NE(std::string(kPluginScript).find(kInstallMarker), std::string::npos);
  EXPECT_NE(std::string(kHookDescription).find(kInstallMarker), std::string::npos);
}

}  // namespace
}  // namespace kelvarin::integrations::openclaw
