// The self-update facility: finds the latest release on the release host, downloads a release,
// proves it genuine and puts its executable in place of the installed one.
//
// Release layout under the base address:
//   {base}/latest.json                             {"version":"X.Y.Z"}
//   {base}/v{version}/kelvarin-{version}-{target}.tar.gz
//   {base}/v{version}/SHA256SUMS                   lines "{sha256 hex}  {file name}"
//   {base}/v{version}/SHA256SUMS.sig               Ed25519 signature of SHA256SUMS (64 bytes)
//
// A checksum fetched beside the archive proves nothing about where either came from, so
// SHA256SUMS counts only once its signature verifies against the public key built into the
// program; the archive's digest must then match the signed line that names it. The archive holds
// the single regular file "kelvarin", which is written beside the installed executable as a new
// file, synced and renamed over it: on any failure nothing is replaced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "services/updater/settings.hpp"

namespace kelvarin::services::updater {

// The largest executable a release archive may hold.
inline constexpr std::uint64_t kMaxExecutableBytes = 512ull << 20;

// Where releases come from and how long requests may take.
struct ReleaseSource {
  std::string base;  // https, without a trailing "/"
  std::string key;   // 64 hexadecimal digits; empty: none configured
  std::string ca_file;
  std::chrono::milliseconds request_limit{std::chrono::seconds(10)};
  // Raised: a running transfer stops (see HttpRequest::cancel).
  const std::atomic<bool>* cancel = nullptr;
};

ReleaseSource release_source(const Settings& settings, const std::atomic<bool>* cancel = nullptr);

// "{base}/v{version}/", the page of one release.
std::string release_page(std::string_view base, std::string_view version);
// "{base}/", the page of the latest release.
std::string latest_release_page(std::string_view base);
// "kelvarin-{version}-{target}.tar.gz".
std::string release_archive_name(std::string_view version);

// The latest release's version when it is newer than `current` by semantic-version precedence;
// nothing when it is not. A version text of any other form than version.hpp's fails with
// "release host returned an invalid version". Downloads nothing but latest.json.
Result<std::optional<std::string>> newer_release(const ReleaseSource& source,
                                                 std::string_view current);

// The release lookup of this build's release host (newer_release with the settings in force).
// Fails with "no release host is configured" when the build knows none.
Result<std::optional<std::string>> fetch_available_version(std::string_view current);
Result<std::optional<std::string>> fetch_available_version(std::string_view current,
                                                           const std::atomic<bool>* cancel);

// Checks that `signature` is the Ed25519 signature of `sums` under `key_hex`. Fails with "no
// release signing key is configured" for an empty key.
Status verify_checksums_signature(std::string_view sums, std::string_view signature,
                                  std::string_view key_hex);

// The lower-case digest of the one line of `sums` that names `file_name`.
Result<std::string> signed_digest(std::string_view sums, std::string_view file_name);

// Unpacks the gzip-compressed tar archive readable at `archive_fd` (from its start) and puts its
// single regular file "kelvarin" in place of `install_path` (a regular file), keeping that file's
// permission bits. Nothing is replaced on failure.
Status replace_executable_from_archive(int archive_fd, const std::filesystem::path& install_path);

// One run of the facility.
struct SelfUpdate {
  ReleaseSource source;
  std::filesystem::path install_path;
  // Shows status lines and download progress on standard error and asks "Do you want to
  // continue? [Y/n] " before downloading; one line of standard input answers.
  bool interactive = false;
};

// Installs release `version`, or without one the latest release, when it is newer than the
// running version. Returns the version installed afterwards: the running version when nothing
// newer was there.
Result<std::string> run_self_update(const SelfUpdate& update,
                                    std::optional<std::string> version = std::nullopt);

}  // namespace kelvarin::services::updater
