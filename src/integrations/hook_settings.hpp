// The workspace hook settings (`.kelvarin/settings.toml`, table `hooks`): the time budget of a
// hook run and the timing log; the budget runner that does a hook's work on a worker thread and
// stops waiting when the budget is spent; and the timing line written once per hook run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/error.hpp"

namespace kelvarin::common::json {
class Writer;
}  // namespace kelvarin::common::json

namespace kelvarin::integrations::hook_settings {

inline constexpr std::uint64_t kDefaultTimeoutMs = 12'000;
inline constexpr std::uint64_t kMaxTimeoutMs = 30'000;
// Waited once more after the budget, for capture events only.
inline constexpr std::chrono::milliseconds kCaptureGrace{30'000};

// "<root>/.kelvarin/settings.toml".
std::filesystem::path settings_path(const std::filesystem::path& root);

// The hook budget: `hooks.timeout_ms` clamped to 12,000..30,000. A missing, unreadable or
// unparsable file, a missing table or key, a value that is not a TOML integer, or a negative one
// gives 12,000, silently.
std::uint64_t hook_timeout_ms(const std::filesystem::path& root);

// The path `hooks.{key}` names when it is a string: as it stands when absolute, else joined to
// `root`; none in every other case (no settings file, not TOML, another type).
std::optional<std::filesystem::path> hook_path_setting(const std::filesystem::path& root,
                                                       const std::string& key);

// The timing log: hook_path_setting of "timings_path".
std::optional<std::filesystem::path> hook_timings_path(const std::filesystem::path& root);

// Whether some budgeted run of this process has returned while its worker was still running.
// Such a worker keeps running until the process ends: a hook that saw it should end the process
// without running static destructors beside it (flush its answer, then `_Exit`).
bool worker_abandoned();

// Whether the calling thread is the worker of a budgeted run (run_with_budget): the budget, not
// what the worker waits on, decides when the run gives up.
bool in_budgeted_worker();

// The end of a hook command's run. While a worker this process abandoned at its deadline still
// runs, the process ends here, without the static destructors beside that worker: the answer is
// flushed, a failed `status` is reported on standard error, and the exit status is 0 or 1.
// Otherwise `status` is returned for the program's entry to report as usual.
Status end_hook_command(Status status);

namespace detail {

// Where a worker leaves its result. Shared by the worker and the waiting caller, so that a result
// that comes after the caller has given up is dropped with the last owner.
template <typename R>
struct BudgetSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<R> result;
  bool finished = false;  // the worker has ended, with or without a result
};

void mark_worker_abandoned();
// Marks the calling thread as the worker of a budgeted run.
void enter_budgeted_worker();
Error worker_start_error(const std::system_error& error);
Error worker_disconnected_error();
Error budget_exceeded_error(std::uint64_t budget_ms);
// `disconnected`: the worker ended without a result during the grace; else the grace ran out.
Error grace_exceeded_error(bool disconnected);

}  // namespace detail

// Runs `operation` (a one-shot callable returning Result<T>) on a new detached thread and returns
// its result when it comes within `budget_ms`, or, for a capture (`capture`), within the budget
// plus `grace`. Errors: "hook operation exceeded {budget_ms}ms budget" (a run that is not a
// capture); "hook capture did not finish within its grace period: {reason}"; "hook operation
// worker disconnected" when the worker ended without a result (it threw); "hook operation worker
// could not be started: {}". The two deadline errors carry ErrorCode::kTimedOut and mean that the
// worker was abandoned while running (see worker_abandoned). An error of the operation is
// returned as it is.
template <typename F>
std::invoke_result_t<F&> run_with_budget(std::uint64_t budget_ms, bool capture, F operation,
                                         std::chrono::milliseconds grace = kCaptureGrace) {
  using R = std::invoke_result_t<F&>;
  auto slot = std::make_shared<detail::BudgetSlot<R>>();
  try {
    std::thread([slot, op = std::move(operation)]() mutable {
      detail::enter_budgeted_worker();
      std::optional<R> result;
      try {
        result.emplace(op());
      } catch (...) {
        // A worker that fails leaves no result: the caller sees it disconnected.
      }
      std::lock_guard<std::mutex> lock(slot->mutex);
      if (result) slot->result.emplace(std::move(*result));
      slot->finished = true;
      slot->ready.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return detail::worker_start_error(e);
  }

  std::unique_lock<std::mutex> lock(slot->mutex);
  const auto done = [&] { return slot->finished; };
  if (slot->ready.wait_for(lock, std::chrono::milliseconds(budget_ms), done)) {
    if (slot->result) return std::move(*slot->result);
    return detail::worker_disconnected_error();
  }
  if (!capture) {
    detail::mark_worker_abandoned();
    return detail::budget_exceeded_error(budget_ms);
  }
  if (slot->ready.wait_for(lock, grace, done)) {
    if (slot->result) return std::move(*slot->result);
    return detail::grace_exceeded_error(true);
  }
  detail::mark_worker_abandoned();
  return detail::grace_exceeded_error(false);
}

// One line of the timing log; written as a compact JSON object with the members in this order.
struct TimingLine {
  std::uint64_t context_bytes = 0;  // additional context in the hook's answer, 0 for none
  double elapsed_ms = 0;            // since the run started, with fractions
  std::string event_name;           // the agent's event name, as in the hook's answer
  std::string operation;            // "retrieve" or "capture"
};

void write_json(common::json::Writer& w, const TimingLine& line);

// Milliseconds from `started` to now, with fractions.
double elapsed_ms_since(std::chrono::steady_clock::time_point started);

// Appends `line` and a line feed to the timing log of `root` (hook_timings_path), creating the
// file with mode 0666 before the umask; does nothing without a timing log. Every failure is
// ignored: folders are not created and a line that cannot be written is lost.
void write_timing_line(const std::filesystem::path& root, const TimingLine& line);

}  // namespace kelvarin::integrations::hook_settings
