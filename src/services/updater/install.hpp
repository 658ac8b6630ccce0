// Installing a newer release: the interactive update of a standalone install at a terminal, and
// the install an agent asks for after the user approved the update notice. A standalone install
// replaces the executable through the self-update facility (release.hpp); any other install runs
// the package manager that made it, as a child process under a time limit.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::services::updater {

// Asks at the terminal and installs the latest release over `executable` when it is newer. On
// success with a new version prints "Kelvarin updated to {}. Restart Kelvarin to use the new
// version." on standard error; prints nothing more when nothing was newer. Any failure (release
// host, download, signature, checksum, refusal, replacement) is returned.
Status update_installed_binary(const std::filesystem::path& executable);

// Installs `requested_version` for an agent, without asking or printing, and returns the message
// for the agent. It refreshes the update state first and installs only the version that the update
// notice named (the state's notified version) while a fresh lookup still names it; anything else
// fails with "cached update changed; refresh the notice before installing" and installs nothing.
// A package manager is asked for exactly that version (package_update_command), and afterwards the
// executable must report it (`{executable} --version`); another version fails with "installed
// Kelvarin version is {} instead of the approved {}". Runs under the update lock from start to end.
Result<std::string> install_cached_update(std::string_view requested_version);

// A package manager's command line: the program, looked up on the search path, and its arguments.
struct UpdateCommand {
  std::string program;
  std::vector<std::string> arguments;

  bool operator==(const UpdateCommand&) const = default;
};

// The command that installs exactly `version` for install source "npm", "pip" or "pipx":
// `npm install --global kelvarin@{version}`, `python3 -m pip install kelvarin=={version}`,
// `pipx install --force kelvarin=={version}`. The version reaches a command line, so anything but
// a strict release version (version.hpp) fails with "refusing to install an invalid Kelvarin
// version"; another source fails with "no package manager installs source '{}'".
Result<UpdateCommand> package_update_command(std::string_view source, std::string_view version);

// Runs `program` (looked up on the search path) with `arguments`, every standard stream on the
// null device, and waits for it, polling, for at most the settings' limit (180 seconds), after
// which it is killed. Fails with "could not start {}: {}", "{} update command failed with {}" or
// "{} update command timed out after {} seconds".
Status run_update_command(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace kelvarin::services::updater
