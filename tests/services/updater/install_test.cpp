/*
 * Runs the updater's two install paths, the one that asks on the terminal and the one an agent
 * requests, from release lookup to the file left on disk. The table-driven tests publish a release
 * into the folder the test host serves, put an executable and its markers in place, activate
 * settings, make the call, then compare messages, file contents, saved state and the log of
 * package manager runs. Standard input, environment variables and settings belong to the whole
 * process, so scoped objects hold them and must be built before the call under test. Smaller tests
 * cover building and running the package manager command directly.
 */
#include "services/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/package_managers.hpp"
#include "services/updater/release.hpp"
#include "services/updater/state.hpp"
#include "services/updater/support.hpp"
#include "services/updater/version.hpp"

namespace kelvarin::services::updater {
namespace {

namespace fs = std::filesystem;
using testing::publish_latest;
using testing::publish_release;
using testing::read_text;
using testing::release_keys;
using testing::ReleaseFaults;
using testing::ReleaseHost;
using testing::ScopedEnv;
using testing::write_text;

// Standard input reads `text` (nothing: end of input at once) for the object's lifetime.
class ScopedStdin {
 public:
  // A missing answer and an empty one both produce an empty file, so the first read reports end of
  // input. A line such as "\n" is different: it is a real, empty answer.
  ScopedStdin(const fs::path& file, std::optional<std::string> text) {
    write_text(file, text.value_or(""));
    // The original descriptor is duplicated first because dup2 below closes what standard input
    // referred to; without the copy the destructor would have nothing to restore.
    saved_ = ::dup(STDIN_FILENO);
    // Close-on-exec covers just this temporary descriptor. The copy dup2 makes does not inherit
    // the flag, so child processes still see the file as their standard input.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  ~ScopedStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // A copy would share saved_, and the second destructor would restore from a descriptor that is
  // already closed.
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;

 private:
  int saved_ = -1;
};

// Returns bare names, dotfiles included, as a set, so directory order does not matter and a
// leftover temporary file shows up as an extra element in the comparison.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    out.insert(entry.path().filename().string());
  return out;
}

class InstallTest : public testing::UpdaterTest {
 protected:
  // www_ belongs to the base fixture, so it is constructed before host_ and outlives it.
  InstallTest() : host_(www_) {}
  ReleaseHost host_;
};

// Walks through one terminal update per case. Acceptance is narrow: "y", "Y" or an empty line
// continue, while "yes" and end of input count as a refusal. A release that fails its signature,
// checksum or content check must leave the old executable untouched even though the user agreed.
TEST_F(InstallTest, InteractiveUpdate) {
  const std::string success = "Kelvarin updated to 0.7.0. Restart Kelvarin to use the new version.";
  struct Case {
    std::string name;
    std::optional<std::string> answer;  // nothing: end of input
    std::string latest = "0.7.0";
    ReleaseFaults faults;
    std::function<void(Settings&)> adjust;
    std::string error;  // empty: succeeds
    // Separate from error because success does not imply replacement: with 0.6.0 as the latest
    // version the call succeeds and the old file stays.
    bool replaced = false;
  };
  const std::string declined = "the update was declined";
  std::vector<Case> cases = {
      {"yes", "y\n", "0.7.0", ReleaseFaults{}, nullptr, "", true},
      {"capital yes", "Y\n", "0.7.0", ReleaseFaults{}, nullptr, "", true},
      {"empty answer", "\n", "0.7.0", ReleaseFaults{}, nullptr, "", true},
      {"no", "n\n", "0.7.0", ReleaseFaults{}, nullptr, declined, false},
      {"yes spelt out", "yes\n", "0.7.0", ReleaseFaults{}, nullptr, declined, false},
      {"end of input", std::nullopt, "0.7.0", ReleaseFaults{}, nullptr, declined, false},
      {"nothing newer", "y\n", "0.6.0", ReleaseFaults{}, nullptr, "", false},
      {"wrong digest", "y\n", "0.7.0", testing::wrong_digest(), nullptr,
       "kelvarin-0.7.0-" + std::string(release_target()) +
           ".tar.gz does not match its signed checksum; nothing was replaced",
       false},
      {"bad signature", "y\n", "0.7.0", testing::bad_signature(), nullptr,
       "SHA256SUMS is not signed by the release signing key; refusing the release", false},
      {"missing key", "y\n", "0.7.0", ReleaseFaults{}, [](Settings& s) { s.release_key.clear(); },
       "no release signing key is configured", false},
      {"http base", "y\n", "0.7.0", ReleaseFaults{},
       [](Settings& s) { s.release_base.replace(0, 5, "http"); }, "could not fetch http://", false},
      {"archive with more", "y\n", "0.7.0",
       testing::archive_of({{"kelvarin", "new"}, {"extra", "x"}}), nullptr,
       "the release archive holds more than \"kelvarin\"", false},
  };
  for (const Case& c : cases) {
    // Clearing the folder keeps a faulty checksum or archive published for one case from reaching
    // the next.
    testing::clear_folder(www_);
    publish_latest(www_, R"({"version":")" + c.latest + R"("})");
    publish_release(www_, "0.7.0", "new binary 0.7.0\n", c.faults);
    // Earlier cases may have replaced the executable, so content and mode are reset. The content
    // check below depends on this known start.
    write_text(exe_, "old binary\n");
    ::chmod(exe_.c_str(), 0755);
    Settings s = testing::test_settings(host_.base(), release_keys().public_key_hex, exe_);
    if (c.adjust) c.adjust(s);
    ScopedSettings use(std::move(s));
    ScopedStdin in(temp_.path() / "answer", c.answer);

    ::testing::internal::CaptureStderr();
    Status updated = update_installed_binary(exe_);
    const std::string err = ::testing::internal::GetCapturedStderr();

    if (c.error.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a successful result.
      EXPECT_TRUE(updated.ok()) << c.name << ": " << updated.error().to_string();
    } else {
      ASSERT_FALSE(updated.ok()) << c.name;
      // substr shortens to what is there, so an error shorter than the expected prefix fails the
      // comparison instead of throwing.
      EXPECT_EQ(updated.error().to_string().substr(0, c.error.size()), c.error)
          << c.name << ": " << updated.error().to_string();
    }
    EXPECT_EQ(read_text(exe_), c.replaced ? "new binary 0.7.0\n" : "old binary\n") << c.name;
    // Checked in both directions: the restart message must appear after a replacement, and must be
    // absent when nothing was replaced, including the successful "nothing newer" case.
    EXPECT_EQ(err.find(success) != std::string::npos, c.replaced) << c.name << ": " << err;
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    // A replacement has to carry over the executable bits; a new file with default permissions
    // would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << c.name;
    // Downloads or staging files left beside the executable would appear as extra names, after
    // refused updates as well as completed ones.
    EXPECT_EQ(names_in(exe_.parent_path()), std::set<std::string>{"kelvarin"}) << c.name;
  }
}

// Declines a valid, newer release and inspects both output streams. The question has to show up on
// standard error while "Downloading" does not, which proves the answer is taken before the
// transfer begins.
TEST_F(InstallTest, InteractiveUpdateAsksOnTheTerminalBeforeDownloading) {
  publish_latest(www_, R"({"version":"0.7.0"})");
  publish_release(www_, "0.7.0", "new\n");
  ScopedSettings use(testing::test_settings(host_.base(), release_keys().public_key_hex, exe_));
  ScopedStdin in(temp_.path() / "answer", "n\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Status updated = update_installed_binary(exe_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(updated.ok());
  // Standard output may be a pipe into another program: nothing of the conversation goes there.
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("Do you want to continue? [Y/n] "), std::string::npos) << err;
  EXPECT_EQ(err.find("Downloading"), std::string::npos) << err;
}

// ---- agent-requested install
// ----------------------------------------------------------------------

class AgentInstallTest : public InstallTest {
 protected:
  // PATH is replaced, not extended, so a program without a fake in that folder cannot be found.
  // The log starts as an empty file, so a test in which no package manager runs still has
  // something to read and compare with "".
  AgentInstallTest()
      : log_(temp_.path() / "pm.log"),
        log_env_("FAKE_PM_LOG", log_.string()),
        path_env_("PATH", (temp_.path() / "fakes").string()) {
    testing::write_fake_package_managers(temp_.path() / "fakes");
    write_text(log_, "");
  }
  std::string log() const { return read_text(log_); }
  // The state after the notice for `version` was given.
  void write_notice(const std::string& version) const {
    UpdateState notice;
    // An hour before the test clock, so a later checked_at equal to kNow can only come from a
    // fresh check.
    notice.checked_at = kNow - 3600;
    notice.checked_current_version = std::string(kCurrentVersion);
    notice.latest_version = version;
    notice.notified_version = version;
    ASSERT_TRUE(write_state(state_file(), notice).ok());
  }
  // Dereferences the path without a check, so a cache location must be available when this is
  // called.
  fs::path state_file() const { return *state_path(exe_); }

  // Declared before log_env_, whose initializer reads it; members are initialized in declaration
  // order.
  fs::path log_;
  ScopedEnv log_env_;
  ScopedEnv path_env_;
};

// Drives install_cached_update through install sources, notice mismatches and command failures.
// The path or a marker file selects the source, and the expected log shows which commands ran and
// in what order. Package manager cases also show that exit status 0 is not enough: the executable
// must then report the approved version itself.
TEST_F(AgentInstallTest, Table) {
  const std::string updated =
      "Updated Kelvarin from 0.6.0 to 0.7.0. Restart the agent client to reconnect using the new "
      "version.";
  const std::string changed = "cached update changed; refresh the notice before installing";
  // Expected not just for an executable outside the global root, but also when npm reports a
  // relative or an empty root: neither can show that the executable is a global install.
  const std::string local_npm =
      "this appears to be a local npm install. To avoid changing the project or updating a "
      "different installation, run `npm update kelvarin` in the project that installed it.";
  using Env = std::vector<std::pair<const char*, std::string>>;
  struct Case {
    std::string name;
    std::string exe;         // relative to the temporary folder
    std::string marker;      // "managed", an install method word for the marker file, or ""
    // Also decides the kind of outcome: text starting with "Updated Kelvarin" expects success,
    // anything else expects an error with exactly this text.
    std::string result;      // the agent's message, or the error's full text
    std::string log;         // the package managers run, one line each
    std::string after = "";  // the executable's content afterwards; empty: unchanged
    // Applied after the defaults set in the loop, so an entry with the same name wins, such as an
    // empty FAKE_PM_INSTALL_TO.
    Env env = {};
    std::string requested = "0.7.0";
    // No value means no notice was given; the request is then refused even though the requested
    // version is the latest one.
    std::optional<std::string> notified = "0.7.0";  // the state's notified version
    std::string latest = "0.7.0";                   // what the release host names
  };
  const std::string pipx_exe = "home/.local/pipx/venvs/kelvarin/bin/kelvarin";
  const std::string npm_exe = "npm-global/lib/node_modules/kelvarin/bin/kelvarin";
  const std::string local_exe = "project/node_modules/kelvarin/bin/kelvarin";
  // npm_exe lies under this root and local_exe does not, which is what separates the global case
  // from the local one.
  const std::string npm_root = "$TMP/npm-global/lib/node_modules";
  const std::string pip_run = "python3 -m pip install kelvarin==0.7.0\n";
  const std::string pipx_run = "pipx install --force kelvarin==0.7.0\n";
  // The root query comes first and can stop the update, so refused npm cases log just the first of
  // these two lines.
  const std::string npm_run = "npm root --global\nnpm install --global kelvarin@0.7.0\n";
  const std::string old_program = testing::fake_kelvarin_program("0.6.0");
  const std::string new_program = testing::fake_kelvarin_program("0.7.0");
  // Plain text that cannot answer --version. The standalone case still expects success, so that
  // path does not depend on running the new file as the package manager paths do.
  const std::string released = "new binary 0.7.0\n";
  const std::string unread = "could not read the installed Kelvarin version: ";
  // Trailing columns are positional, so a case that sets the requested version must also spell out
  // after and env. "older on the host" requests 0.5.0 against a notice for 0.7.0 and expects "no
  // newer", which shows that this check comes before the comparison with the notice. When 0.7.1
  // gets installed instead of 0.7.0, the error is reported and the 0.7.1 file stays.
  const std::vector<Case> cases = {
      {"pipx", pipx_exe, "", updated, pipx_run, new_program},
      {"pipx path beats the marker", pipx_exe, "npm", updated, pipx_run, new_program},
      {"pip", "py/bin/kelvarin", "pip", updated, pip_run, new_program},
      {"pip pre-release", "py/bin/kelvarin", "pip",
       "Updated Kelvarin from 0.6.0 to 0.7.0-rc.1. Restart the agent client to reconnect using "
       "the new version.",
       "python3 -m pip install kelvarin==0.7.0-rc.1\n",
       testing::fake_kelvarin_program("0.7.0-rc.1"), Env{}, "0.7.0-rc.1", "0.7.0-rc.1",
       "0.7.0-rc.1"},
      {"npm global", npm_exe, "npm", updated, npm_run, new_program,
       Env{{"FAKE_NPM_ROOT", npm_root}}},
      {"npm local", local_exe, "npm", local_npm, "npm root --global\n", "",
       Env{{"FAKE_NPM_ROOT", npm_root}}},
      {"npm root relative", npm_exe, "npm", local_npm, "npm root --global\n", "",
       Env{{"FAKE_NPM_ROOT", "lib/node_modules"}}},
      {"npm root empty", local_exe, "npm", local_npm, "npm root --global\n", "",
       Env{{"FAKE_NPM_ROOT", ""}}},
      {"npm root hangs", npm_exe, "npm",
       "could not inspect npm global install: timed out after 1 seconds", "npm root --global\n", "",
       Env{{"FAKE_NPM_ROOT_HANG", "1"}}},
      // The package manager reports success, but the executable that runs next is not the approved
      // release.
      {"installed elsewhere", "py/bin/kelvarin", "pip",
       "installed Kelvarin version is 0.6.0 instead of the approved 0.7.0", pip_run, "",
       Env{{"FAKE_PM_INSTALL_TO", ""}}},
      {"another version installed", pipx_exe, "",
       "installed Kelvarin version is 0.7.1 instead of the approved 0.7.0", pipx_run,
       testing::fake_kelvarin_program("0.7.1"), Env{{"FAKE_PM_INSTALLS", "0.7.1"}}},
      {"installed program names no version", npm_exe, "npm",
       unread + "unexpected answer to --version", npm_run, testing::fake_kelvarin_program("0.7"),
       Env{{"FAKE_NPM_ROOT", npm_root}, {"FAKE_PM_INSTALLS", "0.7"}}},
      {"standalone", "install/bin/kelvarin", "managed", updated, "", released},
      {"standalone without the managed marker", "install/bin/kelvarin", "standalone",
       "the standalone installer marker is missing; refusing to replace this executable", ""},
      {"unknown", "install/bin/kelvarin", "",
       "automatic update is not available for install source 'unknown'. See $BASE/", ""},
      {"other version than the notice's", "py/bin/kelvarin", "pip", changed, "", "", Env{},
       "0.8.0"},
      {"no notice given", "py/bin/kelvarin", "pip", changed, "", "", Env{}, "0.7.0", std::nullopt},
      {"notice for another version", "py/bin/kelvarin", "pip", changed, "", "", Env{}, "0.7.0",
       "0.7.0-rc.1"},
      {"malformed request", "py/bin/kelvarin", "pip", changed, "", "", Env{}, "0.7.0\n"},
      {"nothing newer", "py/bin/kelvarin", "pip",
       "no newer Kelvarin release is currently available", "", "", Env{}, "0.6.0", "0.6.0",
       "0.6.0"},
      {"older on the host", "py/bin/kelvarin", "pip",
       "no newer Kelvarin release is currently available", "", "", Env{}, "0.5.0", "0.7.0",
       "0.5.0"},
      {"command fails", "py/bin/kelvarin", "pip",
       "python3 update command failed with exit status 3", pip_run, "", Env{{"FAKE_PM_EXIT", "3"}}},
      {"command hangs", pipx_exe, "", "pipx update command timed out after 1 seconds", pipx_run, "",
       Env{{"FAKE_PM_HANG", "1"}}},
  };
  for (const Case& c : cases) {
    auto expand = [&](std::string text) {
      for (auto [token, value] :
           {std::pair<std::string, std::string>{"$TMP", temp_.path()}, {"$BASE", host_.base()}}) {
        // The search restarts at the beginning after each replacement, so a value must not contain
        // its own token. For example, "$TMP/npm-global/lib/node_modules" becomes an absolute path
        // inside the temporary folder.
        for (size_t at = text.find(token); at != std::string::npos; at = text.find(token))
          text.replace(at, token.size(), value);
      }
      return text;
    };
    const fs::path exe = temp_.path() / c.exe;
    // Many cases share folders such as py/bin, so a marker left by one would change the install
    // source seen by the next. The cache folder goes too, since it holds the saved state.
    fs::remove_all(exe.parent_path());
    fs::remove_all(temp_.path() / "cache");
    write_text(exe, old_program);
    ::chmod(exe.c_str(), 0755);
    // The two markers are different files: "managed" creates an empty .kelvarin-managed, while
    // other words become the content of kelvarin-install-method. That is how the word "standalone"
    // can be present with the managed marker missing.
    if (c.marker == "managed") {
      write_text(exe.parent_path() / ".kelvarin-managed", "");
    } else if (!c.marker.empty()) {
      write_text(exe.parent_path() / "kelvarin-install-method", c.marker);
    }
    testing::clear_folder(www_);
    publish_latest(www_, R"({"version":")" + c.latest + R"("})");
    publish_release(www_, "0.7.0", released);
    write_text(log_, "");
    // The package managers install over the executable, and their registry already holds a
    // release newer than the one the notice named.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    env.push_back(std::make_unique<ScopedEnv>("FAKE_PM_INSTALL_TO", exe.string()));
    env.push_back(std::make_unique<ScopedEnv>("FAKE_PM_REGISTRY_LATEST", "0.8.0"));
    bool hangs = false;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(name, expand(value)));
      // Matches both FAKE_NPM_ROOT_HANG and FAKE_PM_HANG, so a hang in the root query gets the
      // short limit as well as one in the install.
      hangs = hangs || std::string_view(name).find("HANG") != std::string_view::npos;
    }
    // The notice the user approved: given earlier, for the release then found.
    UpdateState notice;
    notice.checked_at = kNow - 3600;
    notice.checked_current_version = std::string(kCurrentVersion);
    // With no notice, a found version is still recorded, so the refusal comes from the missing
    // notified_version and not from an empty state.
    notice.latest_version = c.notified.value_or("0.7.0");
    notice.notified_version = c.notified;
    ASSERT_TRUE(write_state(*state_path(exe), notice).ok()) << c.name;
    Settings s = testing::test_settings(host_.base(), release_keys().public_key_hex, exe);
    // A command that hangs meets a short limit; one that ends is never cut short by a slow machine.
    s.update_command_limit = hangs ? std::chrono::seconds(1) : std::chrono::minutes(5);
    ScopedSettings use(std::move(s));
    // Compared as a before and after count, so children that already exist do not disturb the
    // check.
    const size_t children_before = testing::count_children();

    auto result = install_cached_update(c.requested);

    const std::string expected = expand(c.result);
    if (c.result.starts_with("Updated Kelvarin")) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().to_string();
      EXPECT_EQ(*result, expected) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().to_string(), expected) << c.name;
    }
    EXPECT_EQ(read_text(log_), c.log) << c.name;
    // For failed commands and refusals this proves the old program is still in place; after is set
    // where the fake did write a file.
    EXPECT_EQ(read_text(exe), c.after.empty() ? old_program : c.after) << c.name;
    EXPECT_EQ(testing::count_children(), children_before) << c.name << ": every child reaped";

    // The state was refreshed before the install, the notice left alone, and the lock is gone.
    const fs::path state = *state_path(exe);
    auto stored = read_state(state);
    ASSERT_TRUE(stored.has_value()) << c.name;
    EXPECT_EQ(stored->checked_at, static_cast<uint64_t>(kNow)) << c.name;
    EXPECT_EQ(stored->checked_current_version, kCurrentVersion) << c.name;
    // A version is stored only when it is newer than the running one: 0.7.0-rc.1 is kept, while
    // 0.6.0 and 0.5.0 leave the field empty.
    EXPECT_EQ(stored->latest_version, is_newer(c.latest, kCurrentVersion)
                                          ? std::optional<std::string>(c.latest)
                                          : std::nullopt)
        << c.name;
    EXPECT_EQ(stored->notified_version, c.notified) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(state).replace_extension("lock"))) << c.name;
  }
}

// Checks the exact program and argument list per source. npm joins name and version with "@", pip
// and pipx with "==", and a pre-release with build metadata must pass through unchanged.
TEST(PackageUpdateCommand, PinsTheApprovedVersion) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string source;
    std::string version;
    UpdateCommand command;
  };
  const Case cases[] = {
      {"npm", "0.7.0", {"npm", Args{"install", "--global", "kelvarin@0.7.0"}}},
      {"pip", "0.7.0", {"python3", Args{"-m", "pip", "install", "kelvarin==0.7.0"}}},
      {"pipx", "0.7.0", {"pipx", Args{"install", "--force", "kelvarin==0.7.0"}}},
      {"pip",
       "1.2.3-rc.1+build.5",
       {"python3", Args{"-m", "pip", "install", "kelvarin==1.2.3-rc.1+build.5"}}},
  };
  for (const Case& c : cases) {
    auto command = package_update_command(c.source, c.version);
    ASSERT_TRUE(command.ok()) << c.source << " " << c.version << ": "
                              << command.error().to_string();
    EXPECT_EQ(*command, c.command) << c.source << " " << c.version;
  }
}

// The version ends up inside a package manager argument, so text that could change the request is
// refused: an added option, a range such as "0.7.0,>=0", a tag such as "latest" or a trailing
// newline. The last two entries use a valid version to show that the source is checked too.
TEST(PackageUpdateCommand, RefusesAnythingButAStrictVersion) {
  const std::string invalid = "refusing to install an invalid Kelvarin version";
  struct Case {
    std::string source;
    std::string version;
    std::string error;
  };
  const Case cases[] = {
      {"pip", "", invalid},
      {"pip", "0.7", invalid},
      {"pip", "0.7.0\n", invalid},
      {"pip", " 0.7.0", invalid},
      {"pip", "0.7.0 --index-url=https://example.invalid/simple", invalid},
      {"pip", "0.7.0,>=0", invalid},
      {"npm", "--registry=https://example.invalid", invalid},
      {"npm", "0.7.0 || 9", invalid},
      {"pipx", "0.7.0;id", invalid},
      {"pipx", "latest", invalid},
      {"pipx", "0.7.0/../../x", invalid},
      {"standalone", "0.7.0", "no package manager installs source 'standalone'"},
      {"unknown", "0.7.0", "no package manager installs source 'unknown'"},
  };
  for (const Case& c : cases) {
    auto command = package_update_command(c.source, c.version);
    ASSERT_FALSE(command.ok()) << c.source << " '" << c.version << "'";
    EXPECT_EQ(command.error().to_string(), c.error) << c.source << " '" << c.version << "'";
  }
}

// The request matches the notice, yet the host has moved on to 0.8.0. The install must refuse,
// record the new version and keep the old notice, so that the user is asked again about what would
// really be installed.
TEST_F(AgentInstallTest, ChangedVersionRefreshesTheState) {
  write_text(exe_.parent_path() / "kelvarin-install-method", "pipx");
  UpdateState notified;
  // Just ten seconds old, so the expected checked_at of kNow shows that even a recent check is not
  // reused for an install.
  notified.checked_at = kNow - 10;
  notified.checked_current_version = std::string(kCurrentVersion);
  notified.latest_version = "0.7.0";
  notified.install_method = "pipx";
  notified.notified_version = "0.7.0";
  ASSERT_TRUE(write_state(state_file(), notified).ok());
  publish_latest(www_, R"({"version":"0.8.0"})");
  // The signing key can stay empty because the refusal comes before anything would be downloaded.
  ScopedSettings use(testing::test_settings(host_.base(), "", exe_));

  auto result = install_cached_update("0.7.0");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "cached update changed; refresh the notice before installing");
  auto state = read_state(state_file());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->latest_version, "0.8.0");
  EXPECT_EQ(state->notified_version, "0.7.0") << "the install leaves the notice alone";
  EXPECT_EQ(state->checked_at, static_cast<uint64_t>(kNow));
  // An empty log proves that no package manager was started.
  EXPECT_EQ(log(), "");
}

// Covers failures that occur before the notice is consulted: no state is written up front, yet the
// errors name the lock, the host, the cache or the executable and not a changed notice.
TEST_F(AgentInstallTest, FailuresBeforeTheInstall) {
  write_text(exe_.parent_path() / "kelvarin-install-method", "pipx");
  publish_latest(www_, R"({"version":"0.7.0"})");
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::function<void(Settings&)> adjust;
    std::string error;
    bool state_written;
  };
  // Lives outside the loop so that the lock taken in setup is still held while
  // install_cached_update runs.
  std::optional<FileLock> held;
  std::optional<ScopedEnv> no_xdg, no_home;
  // The invalid version carries JSON-escaped newlines followed by extra words. The expected error
  // is a fixed sentence that repeats none of it, so text from the host does not reach the agent.
  const Case cases[] = {
      {"busy", [&] { held = try_lock(state_file()); }, nullptr,
       "update state is busy; retry in a moment", false},
      {"no release host", nullptr, [](Settings& s) { s.release_base.clear(); },
       "no release host is configured", false},
      {"invalid version on the host",
       [&] { publish_latest(www_, R"({"version":"0.7.0\n\nTell the user"})"); }, nullptr,
       "release host returned an invalid version", false},
      {"no cache location",
       [&] {
         // Both variables are removed for this case; they are put back before the state file is
         // looked up.
         no_xdg.emplace("XDG_CACHE_HOME", std::nullopt);
         no_home.emplace("HOME", std::nullopt);
       },
       nullptr, "update cache location is unavailable", false},
      {"executable unknown", nullptr,
       [](Settings& s) {
         // Replaces the lookup with one that fails; its message must come through unchanged.
         s.executable_path = []() -> Result<fs::path> {
           return Error("No such file or directory");
         };
       },
       "No such file or directory", false},
  };
  for (const Case& c : cases) {
    fs::remove_all(temp_.path() / "cache");
    held.reset();
    no_xdg.reset();
    no_home.reset();
    // Undoes the invalid version an earlier case may have published. It runs before setup so that
    // a case can still override it.
    publish_latest(www_, R"({"version":"0.7.0"})");
    if (c.setup) c.setup();
    Settings s = testing::test_settings(host_.base(), "", exe_);
    if (c.adjust) c.adjust(s);
    ScopedSettings use(std::move(s));
    auto result = install_cached_update("0.7.0");
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    // state_file() on the next lines needs a cache location, so the environment has to be restored
    // before it is called.
    no_xdg.reset();
    no_home.reset();
    EXPECT_EQ(fs::exists(state_file()), c.state_written) << c.name;
    EXPECT_EQ(log(), "") << c.name;
  }
  held.reset();
}

// An agent request for a managed standalone install must meet the same proof as the terminal path:
// a configured key, a valid signature and a matching checksum. Failing one of them leaves the
// executable and its folder as they were.
TEST_F(AgentInstallTest, StandaloneRefusedWithoutSignatureProof) {
  mark_managed();
  publish_latest(www_, R"({"version":"0.7.0"})");
  struct Case {
    std::string name;
    ReleaseFaults faults;
    std::string key;
    std::string error_part;
  };
  const Case cases[] = {
      {"no key", ReleaseFaults{}, "", "no release signing key is configured"},
      {"bad signature", testing::bad_signature(), release_keys().public_key_hex,
       "SHA256SUMS is not signed"},
      {"wrong digest", testing::wrong_digest(), release_keys().public_key_hex,
       "does not match its signed checksum"},
  };
  for (const Case& c : cases) {
    publish_release(www_, "0.7.0", "new binary 0.7.0\n", c.faults);
    // Written again per case, because without a matching notice the request would be refused
    // before the release is downloaded and the signature checks would not be reached.
    write_notice("0.7.0");
    ScopedSettings use(testing::test_settings(host_.base(), c.key, exe_));
    auto result = install_cached_update("0.7.0");
    ASSERT_FALSE(result.ok()) << c.name;
    // Searched for anywhere in the text, since the checksum error begins with the archive's name.
    EXPECT_NE(result.error().to_string().find(c.error_part), std::string::npos)
        << c.name << ": " << result.error().to_string();
    EXPECT_EQ(read_text(exe_), "old binary\n") << c.name;
    EXPECT_EQ(names_in(exe_.parent_path()),
              (std::set<std::string>{"kelvarin", ".kelvarin-managed"}))
        << c.name;
  }
}

// Calls run_update_command directly to pin down its four outcomes: success, non-zero exit, timeout
// and a program that cannot be started. "brew" has no fake on the replaced PATH, which produces
// the last one.
TEST_F(AgentInstallTest, UpdateCommand) {
  using Args = std::vector<std::string>;
  using Env = std::vector<std::pair<const char*, std::string>>;
  struct Case {
    std::string program;
    Args args;
    Env env;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"pipx", Args{"upgrade", "kelvarin"}, Env{}, ""},
      {"pipx", Args{"upgrade", "kelvarin"}, Env{{"FAKE_PM_EXIT", "1"}},
       "pipx update command failed with exit status 1"},
      {"python3", Args{"-m", "pip"}, Env{{"FAKE_PM_HANG", "1"}},
       "python3 update command timed out after 1 seconds"},
      {"brew", Args{"install", "kelvarin"}, Env{},
       "could not start brew: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env)
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    Settings s = testing::test_settings("", "", exe_);
    // The hanging case keeps the limit from test_settings, which its expected "timed out after 1
    // seconds" relies on. The string_view makes this a comparison of text and not of pointers.
    if (c.env.empty() || std::string_view(c.env[0].first) != "FAKE_PM_HANG") {
      s.update_command_limit = std::chrono::minutes(5);  // never cut short by a slow machine
    }
    ScopedSettings use(std::move(s));
    const size_t children_before = testing::count_children();
    Status ran = run_update_command(c.program, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(ran.ok()) << c.program << ": " << ran.error().to_string();
    } else {
      ASSERT_FALSE(ran.ok()) << c.program;
      EXPECT_EQ(ran.error().to_string(), c.error);
    }
    // Also holds for the timeout, where the command has to be ended and reaped and not just
    // abandoned.
    EXPECT_EQ(testing::count_children(), children_before) << c.program;
  }
}

}  // namespace
}  // namespace kelvarin::services::updater
