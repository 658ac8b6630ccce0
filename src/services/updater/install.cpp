/*
 * Brings a Kelvarin install up to a newer release and returns each failure as an error. The
 * interactive path hands the executable straight to run_self_update. The agent path takes the
 * update lock, refreshes and saves the state, checks the approval, and only then picks a route by
 * install source. The package manager route builds a command, runs it as a child process and then
 * asks the installed executable for its version; the standalone route goes through run_self_update
 * as well. The child processes take their time limit from the same setting, each counted anew.
 */
#include "services/updater/install.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "common/ascii.hpp"
#include "common/child_process.hpp"
#include "common/files.hpp"
#include "services/updater/release.hpp"
#include "services/updater/settings.hpp"
#include "services/updater/state.hpp"
#include "services/updater/version.hpp"

namespace kelvarin::services::updater {

namespace fs = std::filesystem;
namespace cp = common::child_process;

namespace {

// Whole seconds, cut toward zero, for the timeout messages: a limit of 1500 ms reads as "1".
std::string seconds_text(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Resolves symbolic links so that two spellings of one place compare equal. A path that cannot be
// resolved, for example because it does not exist, comes back as given, and the caller compares
// that spelling instead of failing.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// Whether `path` lies under the absolute folder `root`, compared component by component.
bool lies_under(const fs::path& path, const fs::path& root) {
  const std::string root_text = root.string();
  const std::string path_text = path.string();
  if (root_text.empty() || root_text.front() != '/' || path_text.empty() ||
      path_text.front() != '/') {
    return false;
  }
  // A plain text prefix would match too much: with root /opt/lib, the path /opt/library/x begins
  // with the same letters, but the component "lib" differs from "library" and the answer is false.
  const auto root_parts = common::files::path_components(root_text);
  const auto path_parts = common::files::path_components(path_text);
  // Also keeps path_parts[i] in range in the loop below. A path equal to the root passes and
  // counts as lying under it.
  if (root_parts.size() > path_parts.size()) return false;
  for (size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != path_parts[i]) return false;
  }
  return true;
}

// The global folder of npm's packages, asked of npm under the update command's time limit.
Result<fs::path> npm_global_root() {
  cp::SpawnOptions options;
  options.argv = {"npm", "root", "--global"};
  options.stdin_mode = cp::Stdio::kNull;
  options.stderr_mode = cp::Stdio::kNull;
  auto child = cp::Child::spawn(options);
  if (!child.ok()) {
    return Error(fmt::format("could not inspect npm global install: {}", child.error().message()));
  }
  // Read once, so that the deadline and the timeout message use the same value.
  const auto limit = settings()->update_command_limit;
  auto exchange = cp::communicate(*child, "", std::chrono::steady_clock::now() + limit);
  if (!exchange.ok()) {
    return Error(
        fmt::format("could not inspect npm global install: {}", exchange.error().message()));
  }
  // Checked before the exit status, so that a slow npm is reported as a timeout and not as a
  // failed command.
  if (exchange->timed_out()) {
    return Error(ErrorCode::kTimedOut,
                 fmt::format("could not inspect npm global install: timed out after {} seconds",
                             seconds_text(limit)));
  }
  if (!exchange->status->success()) return Error("could not inspect npm global install");
  // The answer ends with a newline, which would otherwise become part of the folder's name.
  return fs::path(std::string(common::ascii::trim_space(exchange->out)));
}

// Only a global install is npm's to replace: a project's own install is left to the project.
Status check_npm_global(const fs::path& executable) {
  // When npm cannot be asked, its error ends the install here, before the update command has run.
  KELVARIN_ASSIGN_OR_RETURN(fs::path root, npm_global_root());
  // An empty or relative answer names no folder; nothing counts as under it.
  if (!root.is_absolute() || !lies_under(canonical_or_same(executable), canonical_or_same(root))) {
    return Error(
        "this appears to be a local npm install. To avoid changing the project or updating a "
        "different installation, run `npm update kelvarin` in the project that installed it.");
  }
  return {};
}

// The version that the program at `executable` reports: its `--version` line, "kelvarin {}".
Result<std::string> installed_version(const fs::path& executable) {
  constexpr std::string_view kUnread = "could not read the installed Kelvarin version";
  cp::SpawnOptions options;
  // A name without a slash would be looked up on the search path instead.
  const std::string program = executable.string();
  // A slash makes the program run by its path: "kelvarin" becomes "./kelvarin", while
  // "/usr/bin/kelvarin" stays as it is.
  options.argv = {program.find('/') == std::string::npos ? "./" + program : program, "--version"};
  options.stdin_mode = cp::Stdio::kNull;
  options.stderr_mode = cp::Stdio::kNull;
  auto child = cp::Child::spawn(options);
  if (!child.ok()) return Error(fmt::format("{}: {}", kUnread, child.error().message()));
  const auto limit = settings()->update_command_limit;
  // The answer is one short line; a program that writes on is not giving it.
  constexpr size_t kAnswerCap = 4096;
  auto exchange = cp::communicate(*child, "", std::chrono::steady_clock::now() + limit, kAnswerCap);
  if (!exchange.ok()) return Error(fmt::format("{}: {}", kUnread, exchange.error().message()));
  if (exchange->timed_out()) {
    return Error(ErrorCode::kTimedOut,
                 fmt::format("{}: timed out after {} seconds", kUnread, seconds_text(limit)));
  }
  // An answer over the cap passes by this test whatever the exit status, so that it is reported
  // below as an unexpected answer.
  if (!exchange->output_exceeded && !exchange->status->success()) {
    return Error(
        fmt::format("{}: --version failed with {}", kUnread, exchange->status->describe()));
  }
  // The prefix has nine characters, so "kelvarin 1.4.0" leaves "1.4.0" for the version check.
  constexpr std::string_view kPrefix = "kelvarin ";
  const std::string_view answer = common::ascii::trim_space(exchange->out);
  if (exchange->output_exceeded || !answer.starts_with(kPrefix) ||
      !is_valid_version(answer.substr(kPrefix.size()))) {
    return Error(ErrorCode::kCorrupt, fmt::format("{}: unexpected answer to --version", kUnread));
  }
  return std::string(answer.substr(kPrefix.size()));
}

// Runs the package manager's command for exactly `version`, then makes sure the executable that
// will run next is that version: a package manager may report success and still leave another
// version in place (another prefix, a constraint, a cached resolution).
Status install_package(std::string_view source, const fs::path& executable,
                       std::string_view version) {
  // Built first, so that an invalid version or an unknown source fails before any process is
  // started.
  KELVARIN_ASSIGN_OR_RETURN(UpdateCommand command, package_update_command(source, version));
  if (source == "npm") KELVARIN_TRY_STATUS(check_npm_global(executable));
  KELVARIN_TRY_STATUS(run_update_command(command.program, command.arguments));
  KELVARIN_ASSIGN_OR_RETURN(std::string installed, installed_version(executable));
  // The texts must be equal to the letter. By this point the package manager has already done its
  // work, and a mismatch is only reported: nothing is rolled back.
  if (installed != version) {
    return Error(ErrorCode::kCorrupt,
                 fmt::format("installed Kelvarin version is {} instead of the approved {}",
                             installed, version));
  }
  return {};
}

}  // namespace

Status update_installed_binary(const fs::path& executable) {
  // Holding the pointer keeps this settings object alive while its fields are read below.
  std::shared_ptr<const Settings> s = settings();
  if (s->release_base.empty())
    return Error(ErrorCode::kUnavailable, "no release host is configured");
  SelfUpdate update;
  update.source = release_source(*s);
  update.install_path = executable;
  update.interactive = true;
  // Without a version argument run_self_update looks up the latest release itself. A declined
  // question comes back as an error and returns here.
  KELVARIN_ASSIGN_OR_RETURN(std::string installed, run_self_update(update));
  // The running version comes back when nothing was newer; the user has then already been told at
  // the terminal.
  if (installed != kCurrentVersion) {
    const std::string line = fmt::format(
        "Kelvarin updated to {}. Restart Kelvarin to use the new version.\n", installed);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return {};
}

Result<std::string> install_cached_update(std::string_view requested_version) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path executable, current_executable());
  std::optional<fs::path> path = state_path(executable);
  if (!path) return Error(ErrorCode::kUnavailable, "update cache location is unavailable");
  // Taken before the state is read, so that no other holder of the lock can write between that
  // read and the write below. It is tried once rather than waited for, and `lock` keeps it until
  // the function returns, which covers the install itself.
  std::optional<FileLock> lock = try_lock(*path);
  if (!lock) return Error(ErrorCode::kLocked, "update state is busy; retry in a moment");

  // A state that cannot be read counts as an empty one, so the refresh below still goes ahead.
  UpdateState state = read_state(*path).value_or(UpdateState{});
  const std::string source = install_source(state, executable);
  // These fields are saved only when the lookup succeeds: a failed fetch returns before
  // write_state and leaves the stored state as it was.
  state.checked_at = now_seconds();
  state.checked_current_version = std::string(kCurrentVersion);
  state.install_method = source;
  KELVARIN_ASSIGN_OR_RETURN(std::optional<std::string> latest,
                            fetch_available_version(kCurrentVersion));
  state.latest_version = latest;
  // Saved before the approval is checked, so that even a refused install leaves the result of this
  // lookup behind.
  KELVARIN_TRY_STATUS(write_state(*path, state));
  if (!latest || *latest == kCurrentVersion) {
    return Error(ErrorCode::kNotFound, "no newer Kelvarin release is currently available");
  }
  // Only the version that the notice the user approved named, and only while the release host
  // still names it as the latest.
  if (requested_version != *latest || state.notified_version != requested_version) {
    // For example, the user approved 1.4.0 and the notice named 1.4.0, but the host now answers
    // 1.5.0: nothing is installed, and a new notice has to be approved.
    return Error(ErrorCode::kInvalidArgument,
                 "cached update changed; refresh the notice before installing");
  }

  // These names must stay among those that package_update_command accepts; one added only here
  // would fail there as a source without a package manager.
  if (source == "npm" || source == "pip" || source == "pipx") {
    KELVARIN_TRY_STATUS(install_package(source, executable, *latest));
  } else if (source == "standalone") {
    // The marker beside the executable ties it to the standalone installer. Without it the
    // function returns before anything is downloaded.
    if (!executable.has_parent_path() || !has_managed_marker(executable.parent_path())) {
      return Error(ErrorCode::kInvalidArgument,
                   "the standalone installer marker is missing; refusing to replace this "
                   "executable");
    }
    SelfUpdate update;
    update.source = release_source(*settings());
    update.install_path = executable;
    // No question and no progress output: the agent's user has already approved the notice.
    update.interactive = false;
    KELVARIN_ASSIGN_OR_RETURN(std::string installed, run_self_update(update, *latest));
    // run_self_update returns the running version when it finds nothing to install, and that must
    // not be reported as an update.
    if (installed == kCurrentVersion) {
      return Error(ErrorCode::kNotFound,
                   "the standalone updater found no newer version to install");
    }
  } else {
    return Error(ErrorCode::kUnavailable,
                 fmt::format("automatic update is not available for install source '{}'. See {}",
                             source, latest_release_page(settings()->release_base)));
  }
  // This process still runs the old program, so kCurrentVersion names the version that was
  // replaced.
  return fmt::format(
      "Updated Kelvarin from {} to {}. Restart the agent client to reconnect using the new "
      "version.",
      kCurrentVersion, *latest);
}

Result<UpdateCommand> package_update_command(std::string_view source, std::string_view version) {
  // The version came from the release host; only the strict form may reach an argument, so it
  // can never be read as an option, a second requirement or a path.
  if (!is_valid_version(version)) {
    return Error(ErrorCode::kInvalidArgument, "refusing to install an invalid Kelvarin version");
  }
  const std::string v(version);
  if (source == "npm") return UpdateCommand{"npm", {"install", "--global", "kelvarin@" + v}};
  if (source == "pip") {
    // Run as a module, pip installs for the python3 found first on the search path. Whether that
    // is the install in use shows only when install_package asks the executable for its version.
    return UpdateCommand{"python3", {"-m", "pip", "install", "kelvarin==" + v}};
  }
  // Without --force pipx leaves a package that is already installed as it is.
  if (source == "pipx") return UpdateCommand{"pipx", {"install", "--force", "kelvarin==" + v}};
  return Error(ErrorCode::kInvalidArgument,
               fmt::format("no package manager installs source '{}'", source));
}

Status run_update_command(std::string_view program, const std::vector<std::string>& arguments) {
  std::shared_ptr<const Settings> s = settings();
  cp::SpawnOptions options;
  options.argv.emplace_back(program);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  // With no pipes there is nothing to drain: the loop below only waits, and a child writing to a
  // full pipe would block until the limit.
  options.stdin_mode = cp::Stdio::kNull;
  options.stdout_mode = cp::Stdio::kNull;
  options.stderr_mode = cp::Stdio::kNull;
  auto child = cp::Child::spawn(options);
  if (!child.ok()) {
    return Error(fmt::format("could not start {}: {}", program, child.error().message()));
  }
  const auto deadline = std::chrono::steady_clock::now() + s->update_command_limit;
  while (true) {
    // The exit status is looked at before the clock, so a command that ended during the last sleep
    // counts by its result even if the limit has passed since.
    KELVARIN_ASSIGN_OR_RETURN(std::optional<cp::ExitStatus> status, child->try_wait());
    if (status) {
      if (status->success()) return {};
      return Error(fmt::format("{} update command failed with {}", program, status->describe()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Reaped as well as killed; otherwise the child would remain as a zombie while this process
      // runs.
      child->kill_and_reap();
      return Error(ErrorCode::kTimedOut,
                   fmt::format("{} update command timed out after {} seconds", program,
                               seconds_text(s->update_command_limit)));
    }
    // The sleep is not shortened near the deadline, so a timeout can be noticed late: with a limit
    // of 10 seconds and a poll of 3, the checks fall at about 0, 3, 6, 9 and 12 seconds.
    std::this_thread::sleep_for(s->update_command_poll);
  }
}

}  // namespace kelvarin::services::updater
