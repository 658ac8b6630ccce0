// What the updater takes from the build and from the machine, in one replaceable record: the
// release host and signing key fixed at build time, the terminal test, the running executable's
// path and the time limits. Production uses default_settings(); tests install their own with
// ScopedSettings. The clock is common::clock's.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kelvarin::services::updater {

// The running version.
inline constexpr std::string_view kCurrentVersion = KELVARIN_VERSION;

// What the release archives of this build are named by: "linux-x86_64", "linux-aarch64",
// "macos-aarch64".
std::string_view release_target();

struct Settings {
  // The https base address of the releases, without a trailing "/". Empty disables the updater:
  // nothing looks for releases and no connection is ever opened.
  std::string release_base;
  // The Ed25519 public key that signs each release's SHA256SUMS, as 64 hexadecimal digits. Empty:
  // standalone installs are refused.
  std::string release_key;
  // A PEM file of certificates to trust instead of the system's; empty: the system's.
  std::string ca_file;

  // Whether a person sits at this process: standard input and standard error are terminals.
  std::function<bool()> is_terminal;
  // The path of the running executable, as the system reports it.
  std::function<Result<std::filesystem::path>()> executable_path;

  // A package manager's update command is killed after this long; it is polled this often.
  std::chrono::milliseconds update_command_limit{std::chrono::seconds(180)};
  std::chrono::milliseconds update_command_poll{200};
  // A lock file at least this old was left by a holder that died, and is broken.
  std::chrono::seconds lock_stale_after{300};
  // A release lookup takes at most this long in all; a download at most this long to connect and
  // this long without receiving anything.
  std::chrono::milliseconds request_limit{std::chrono::seconds(10)};
};

// The build's release host and key, the real terminal test and executable path, and the
// production durations.
Settings default_settings();

// The settings in force. Safe to call from any thread.
std::shared_ptr<const Settings> settings();

// Whether this build knows a release host.
bool enabled();

// Puts `settings` in force for its lifetime, then restores the previous ones. Overrides nest; end
// them in reverse order.
class ScopedSettings {
 public:
  explicit ScopedSettings(Settings settings);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  std::shared_ptr<const Settings> previous_;
};

}  // namespace kelvarin::services::updater
