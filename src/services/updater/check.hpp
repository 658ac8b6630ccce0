// Looking for newer releases: the interactive check that the command-line program runs before its
// command, the daily background check of MCP servers, and the one-time notice that hands a found
// release to the agent.
//
// A build without a release host does none of it: the checks return at once, no notice is given,
// and no connection is ever opened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::services::updater {

// Runs the interactive update of a standalone install when a person runs the program at a
// terminal and the last attempt is at least a day old. Never fails its caller: a failed update is
// printed as "Kelvarin update check failed: {}". Skipped for help and version requests, for
// "--no-update-check" and for every hook, serve, install and verify-mcp invocation.
void check_for_update();

// Starts, on its first call in the process, the background loop that every hour starts a release
// check when one is due. Later calls do nothing.
void schedule_daily_check();

// Starts one release check on a background thread when the installation is known, a check is due
// (no state, a state of another program version, or a day since the last lookup) and no other
// check holds the lock.
void start_release_check_if_due();

// The release lookup run_release_check uses: the newer version, or nothing.
using ReleaseLookup =
    std::function<Result<std::optional<std::string>>(std::string_view current_version)>;

// Looks up the latest release and records the result in the state at `state_path` (checked_at
// `now` or 0, the current version, the method word, the newer version or null; notified_version
// kept). A failed lookup leaves the state untouched and is returned.
Status run_release_check(const std::filesystem::path& state_path, std::string_view current_version,
                         std::string_view method, std::optional<std::uint64_t> now,
                         const ReleaseLookup& lookup);
Status run_release_check(const std::filesystem::path& state_path, std::string_view current_version,
                         std::string_view method, std::optional<std::uint64_t> now);

// The one-time notice for the agent about a newer release that this version's background check
// found, or nothing. Giving it records the version as notified, so each release is announced once.
std::optional<std::string> take_update_notice();

// The manual update advice for an install source, as the notice words it.
std::string update_advice(std::string_view source);

// The owner of the background loop and of the check threads it starts. Destroying it (for the
// process-wide one: at exit) wakes the hourly wait, aborts running transfers and joins every
// thread, so the process never waits on the network to end. A thread that cannot be started only
// loses its check.
class BackgroundChecks {
 public:
  BackgroundChecks() = default;
  ~BackgroundChecks();
  BackgroundChecks(const BackgroundChecks&) = delete;
  BackgroundChecks& operator=(const BackgroundChecks&) = delete;

  // The first call starts the hourly loop; later calls do nothing.
  void schedule_daily();
  // As start_release_check_if_due, on this owner.
  void start_check_if_due();
  // Waits until the checks started so far have finished on their own (for tests).
  void wait_for_checks();
  // Stops the loop, aborts running checks and joins every thread. Idempotent.
  void stop();

 private:
  struct Check {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void loop();

  std::atomic<bool> cancel_{false};

  // State below is protected by mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool scheduled_ = false;
  std::thread loop_thread_;
  std::vector<Check> checks_;
};

// The process-wide owner that schedule_daily_check and start_release_check_if_due use.
BackgroundChecks& process_background_checks();

}  // namespace kelvarin::services::updater
