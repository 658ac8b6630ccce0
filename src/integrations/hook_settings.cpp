/*
 * Reads a workspace's hook settings, ends a hook command, and appends its timing record. Lookups
 * go through one parser of the `hooks` table, which reads the file afresh for each call and turns
 * a failure into "no table", so that callers fall back to a default or to no path. The budget
 * runner in the header marks its worker thread and any abandoned worker through two flags kept
 * here, and builds its errors here. `end_hook_command` reads the abandoned flag, so it must come
 * after the budgeted run.
 */
#include "integrations/hook_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>

#include "common/files.hpp"
#include "common/json.hpp"

namespace kelvarin::integrations::hook_settings {

namespace {

// Process-wide and not reset once set. The release store pairs with the acquire load in
// `worker_abandoned`.
std::atomic<bool> hook_settings_worker_abandoned{false};
thread_local bool hook_settings_budgeted_worker = false;

// The `hooks` table of the settings file, or none when the file is missing, unreadable, not
// TOML, or has no such table.
std::optional<toml::value> hook_settings_hooks_table(const std::filesystem::path& root) {
  std::ifstream in(settings_path(root), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets failbit on `text`, not badbit on `in`; it passes here and ends as none for
  // lack of a `hooks` table.
  if (in.bad()) return std::nullopt;
  try {
    std::istringstream stream(text.str());
    const toml::value data = toml::parse(stream, settings_path(root).string());
    if (!data.is_table()) return std::nullopt;
    const auto& table = data.as_table();
    const auto hooks = table.find("hooks");
    if (hooks == table.end() || !hooks->second.is_table()) return std::nullopt;
    return hooks->second;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The pointer refers into `hooks`, which must be a table and outlive its use; callers keep the
// parsed table in a local for that reason.
const toml::value* hook_settings_key(const toml::value& hooks, const std::string& key) {
  const auto& table = hooks.as_table();
  const auto found = table.find(key);
  return found == table.end() ? nullptr : &found->second;
}

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& root) {
  return root / ".kelvarin" / "settings.toml";
}

std::uint64_t hook_timeout_ms(const std::filesystem::path& root) {
  const std::optional<toml::value> hooks = hook_settings_hooks_table(root);
  if (!hooks) return kDefaultTimeoutMs;
  const toml::value* value = hook_settings_key(*hooks, "timeout_ms");
  if (value == nullptr || !value->is_integer()) return kDefaultTimeoutMs;
  const toml::integer ms = value->as_integer();
  // The sign is tested before the cast: -1 would turn into a huge unsigned number and be clamped
  // to 30,000 instead of giving the default.
  if (ms < 0) return kDefaultTimeoutMs;
  const auto unsigned_ms = static_cast<std::uint64_t>(ms);
  // So 5,000 gives 12,000, 20,000 stays, and 45,000 gives 30,000.
  if (unsigned_ms < kDefaultTimeoutMs) return kDefaultTimeoutMs;
  if (unsigned_ms > kMaxTimeoutMs) return kMaxTimeoutMs;
  return unsigned_ms;
}

std::optional<std::filesystem::path> hook_path_setting(const std::filesystem::path& root,
                                                       const std::string& key) {
  const std::optional<toml::value> hooks = hook_settings_hooks_table(root);
  if (!hooks) return std::nullopt;
  const toml::value* value = hook_settings_key(*hooks, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::filesystem::path path(value->as_string().str);
  if (path.is_absolute()) return path;
  return root / path;
}

std::optional<std::filesystem::path> hook_timings_path(const std::filesystem::path& root) {
  return hook_path_setting(root, "timings_path");
}

bool worker_abandoned() {
  return hook_settings_worker_abandoned.load(std::memory_order_acquire);
}

bool in_budgeted_worker() {
  return hook_settings_budgeted_worker;
}

Status end_hook_command(Status status) {
  if (!worker_abandoned()) return status;
  if (!status.ok()) {
    const std::string report = status.error().report();
    std::fwrite(report.data(), 1, report.size(), stderr);
  }
  // `_Exit` does not flush stdio buffers, so an answer still held in them would be lost without
  // these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status.ok() ? 0 : 1);
}

namespace detail {

void mark_worker_abandoned() {
  hook_settings_worker_abandoned.store(true, std::memory_order_release);
}

// Must run on the new thread itself, before the operation: the flag is thread-local, and setting
// it from the caller would mark the caller instead.
void enter_budgeted_worker() {
  hook_settings_budgeted_worker = true;
}

Error worker_start_error(const std::system_error& error) {
  return Error(ErrorCode::kUnavailable,
               fmt::format("hook operation worker could not be started: {}", error.what()));
}

Error worker_disconnected_error() {
  return Error(ErrorCode::kStopped, "hook operation worker disconnected");
}

Error budget_exceeded_error(std::uint64_t budget_ms) {
  return Error(ErrorCode::kTimedOut, fmt::format("hook operation exceeded {}ms budget", budget_ms));
}

Error grace_exceeded_error(bool disconnected) {
  if (disconnected) {
    return Error(ErrorCode::kStopped,
                 "hook capture did not finish within its grace period: channel is empty and "
                 "sending half is closed");
  }
  return Error(ErrorCode::kTimedOut,
               "hook capture did not finish within its grace period: timed out waiting on "
               "channel");
}

}  // namespace detail

void write_json(common::json::Writer& w, const TimingLine& line) {
  w.begin_object();
  w.key("context_bytes").u64(line.context_bytes);
  w.key("elapsed_ms").f64(line.elapsed_ms);
  w.key("event_name").string(line.event_name);
  w.key("operation").string(line.operation);
  w.end_object();
}

double elapsed_ms_since(std::chrono::steady_clock::time_point started) {
  // The steady clock does not jump when the system time is changed; 1,500 microseconds come out as
  // 1.5.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

void write_timing_line(const std::filesystem::path& root, const TimingLine& line) {
  const std::optional<std::filesystem::path> path = hook_timings_path(root);
  if (!path) return;
  std::string text = common::json::to_text(line);
  text.push_back('\n');
  // `O_APPEND` places each write at the current end of the file, so hook processes sharing the log
  // do not overwrite each other's lines.
  common::files::UniqueFd fd(
      ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    // An interrupted call wrote nothing and is repeated. After a short write, say 50 of 120 bytes,
    // the next round sends the remaining 70.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace kelvarin::integrations::hook_settings
