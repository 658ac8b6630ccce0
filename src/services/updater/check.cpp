/*
 * Decides when to look for a release, runs the lookup and passes its result on. The interactive
 * path works on the caller's thread and is throttled by a file beside the executable. The
 * background path starts a thread that writes what it found to a state file, and a later call for
 * the notice reads that file, so the two halves meet only there. A file lock guards the state
 * between users of the same file, while the mutex of BackgroundChecks guards its thread list and
 * stop flag.
 */
#include "services/updater/check.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/ascii.hpp"
#include "common/atomic_write.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/process_arguments.hpp"
#include "services/updater/http.hpp"
#include "services/updater/install.hpp"
#include "services/updater/release.hpp"
#include "services/updater/settings.hpp"
#include "services/updater/state.hpp"
#include "services/updater/version.hpp"

namespace kelvarin::services::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDaySeconds = 86'400;
constexpr auto kLoopInterval = std::chrono::hours(1);

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Invocations that must never stop to ask: help and version requests, the opt-out, and anything
// an agent or an installer runs (a hook, a server, an install, a health check). Every argument
// counts, free text included.
bool arguments_skip_check(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "-V" || a == "--help" || a == "--version" || a == "--no-update-check") {
      return true;
    }
    // These match anywhere in an argument: "--hook=x" and "pre-hook" both count, a bare "hook"
    // does not.
    for (std::string_view part : {"-serve", "-hook", "-install", "-verify-mcp"}) {
      if (a.find(part) != std::string::npos) return true;
    }
  }
  return false;
}

// The throttle file's value: trimmed decimal digits with an optional leading "+"; anything else,
// a missing file included, is 0.
std::uint64_t read_throttle(const fs::path& path) {
  auto fd = common::files::open_regular_file(path.string());
  if (!fd.ok()) return 0;
  auto bytes = common::files::read_all(fd->get(), 256);
  if (!bytes.ok()) return 0;
  std::string_view text = common::ascii::trim_space(*bytes);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // gives exactly UINT64_MAX and passes, while a 6 makes the whole value count as 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// A clock that stands before the recorded time gives an age of 0, so nothing is due, where a plain
// subtraction would wrap to a huge age. A recorded 0 is due under any clock past its first day.
bool due_since(std::uint64_t now, std::uint64_t then) {
  return (now > then ? now - then : 0) >= kDaySeconds;
}

std::string notice_text(std::string_view latest, std::string_view source, std::string_view base) {
  return fmt::format(
      "Kelvarin {} is available (installed: {}, source: {}). Tell the user and offer the "
      "`update_kelvarin` MCP action for version {}; wait for their approval before calling it. If "
      "this client cannot call MCP tools, the manual update command is: {}. Release notes: {}",
      latest, kCurrentVersion, source, latest, update_advice(source), release_page(base, latest));
}

}  // namespace

// The settings and arguments are tested before any throttle file is read, so an invocation ruled
// out by them leaves the installation directory alone. The update runs on the caller's thread, so
// the command waits for it.
void check_for_update() {
  std::shared_ptr<const Settings> s = settings();
  if (s->release_base.empty()) return;
  if (!s->is_terminal()) return;
  if (arguments_skip_check(common::process_arguments::get())) return;
  auto executable = s->executable_path();
  if (!executable.ok() || !executable->has_parent_path()) return;
  const fs::path name = executable->filename();
  if (name != "kelvarin" && name != "kelvarin.exe") return;
  const fs::path dir = executable->parent_path();
  if (!has_managed_marker(dir)) return;
  const fs::path throttle = dir / kThrottleFile;
  const std::uint64_t now = now_seconds();
  if (!due_since(now, read_throttle(throttle))) return;

  // The throttle moves first, so a failing attempt is retried after a day, not at every start.
  (void)common::atomic_write::write_bytes_file_atomic_with_permissions(throttle.string(),
                                                                       std::to_string(now), false);
  // Reached even when the throttle could not be written, as that result is dropped.
  Status updated = update_installed_binary(*executable);
  if (!updated.ok()) {
    print_line(fmt::format("Kelvarin update check failed: {}\n", updated.error().to_string()));
  }
}

// The test comes before the owner is asked for, because asking creates it and sets up the HTTP
// library.
void schedule_daily_check() {
  if (!enabled()) return;
  process_background_checks().schedule_daily();
}

void start_release_check_if_due() {
  if (!enabled()) return;
  process_background_checks().start_check_if_due();
}

Status run_release_check(const fs::path& state_path, std::string_view current_version,
                         std::string_view method, std::optional<std::uint64_t> now,
                         const ReleaseLookup& lookup) {
  KELVARIN_ASSIGN_OR_RETURN(std::optional<std::string> latest, lookup(current_version));
  // Starts from the stored state to carry over the fields not set here; losing notified_version
  // would announce a known release again. An unreadable state is replaced by a fresh one.
  UpdateState state = read_state(state_path).value_or(UpdateState{});
  // An unknown time is stored as 0, which makes the next check with a working clock due.
  state.checked_at = now.value_or(0);
  state.checked_current_version = std::string(current_version);
  state.install_method = std::string(method);
  state.latest_version = std::move(latest);
  return write_state(state_path, state);
}

// This form passes no cancel flag to the lookup, unlike the background checks, which supply their
// own.
Status run_release_check(const fs::path& state_path, std::string_view current_version,
                         std::string_view method, std::optional<std::uint64_t> now) {
  return run_release_check(state_path, current_version, method, now, [](std::string_view current) {
    return fetch_available_version(current);
  });
}

std::optional<std::string> take_update_notice() {
  std::shared_ptr<const Settings> s = settings();
  if (s->release_base.empty()) return std::nullopt;
  auto executable = s->executable_path();
  if (!executable.ok()) return std::nullopt;
  std::optional<fs::path> path = state_path(*executable);
  if (!path) return std::nullopt;
  // Held across reading, testing and writing the state, since two processes could otherwise both
  // see an unannounced release and both announce it. When the lock is taken, the notice is left
  // for a later call.
  std::optional<FileLock> lock = try_lock(*path);
  if (!lock) return std::nullopt;

  std::optional<UpdateState> state = read_state(*path);
  // A state recorded by another program version is ignored: its newer release was judged against
  // that version and may be the one now running.
  if (!state || state->checked_current_version != kCurrentVersion || !state->latest_version) {
    return std::nullopt;
  }
  const std::string latest = *state->latest_version;
  // The version reaches the agent's text: only the strict version form.
  if (!is_valid_version(latest) || latest == kCurrentVersion) return std::nullopt;
  if (state->notified_version == latest) return std::nullopt;

  const std::string source = install_source(*state, *executable);
  std::string notice = notice_text(latest, source, s->release_base);
  // Recorded before the notice is returned, so the announcement is not given unless it has been
  // stored.
  state->notified_version = latest;
  if (!write_state(*path, *state).ok()) return std::nullopt;  // offered again next time
  return notice;
}

// Each text starts in lower case and has no full stop, because notice_text sets it in the middle
// of a sentence.
std::string update_advice(std::string_view source) {
  if (source == "npm") {
    return "for a global install, run `npm update -g kelvarin`; for a local install, run `npm "
           "update kelvarin` in the project";
  }
  if (source == "pip") return "run `python -m pip install --upgrade kelvarin`";
  if (source == "pipx") return "run `pipx upgrade kelvarin`";
  if (source == "standalone") return "rerun the official Kelvarin installer for your platform";
  return "use the package manager you used to install Kelvarin";
}

// ---- background checks --------------------------------------------------------------------------

BackgroundChecks::~BackgroundChecks() {
  stop();
}

void BackgroundChecks::schedule_daily() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (scheduled_ || stopping_) return;
  // Set before the thread is started and left set if that fails, so a failed start is not tried
  // again. The new thread needs mutex_ first, so it cannot run its loop before loop_thread_ is
  // assigned.
  scheduled_ = true;
  try {
    loop_thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // No thread, no background checks; the server runs on.
  }
}

void BackgroundChecks::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // start_check_if_due locks mutex_ itself, and locking a std::mutex twice on one thread is
    // undefined. The first check runs at once, not after an hour.
    lock.unlock();
    start_check_if_due();
    lock.lock();
    // The predicate is tested before sleeping, so a stop that came while the mutex was free is not
    // missed.
    wake_.wait_for(lock, kLoopInterval, [this] { return stopping_; });
  }
}

void BackgroundChecks::start_check_if_due() {
  auto executable = current_executable();
  if (!executable.ok()) return;
  std::optional<std::string> method = install_method(*executable);
  if (!method) return;  // only recognised installations are checked in the background
  std::optional<fs::path> path = state_path(*executable);
  if (!path) return;
  const std::uint64_t now = now_seconds();
  const std::optional<std::uint64_t> clock =
      now > 0 ? std::optional<std::uint64_t>(now) : std::nullopt;
  if (std::optional<UpdateState> state = read_state(*path)) {
    // Without a usable clock, a state of this version counts as fresh; only a missing state or one
    // of another version then leads to a check.
    if (state->checked_current_version == kCurrentVersion &&
        (!clock || !due_since(now, state->checked_at))) {
      return;
    }
  }
  std::optional<FileLock> lock = try_lock(*path);
  if (!lock) return;

  std::lock_guard<std::mutex> guard(mutex_);
  // stop() sets the flag under the same mutex, so no check can be added after it has taken the
  // list.
  if (stopping_) return;
  // Finished checks are joined here, so the list stays short.
  for (auto it = checks_.begin(); it != checks_.end();) {
    // The flag is set as the thread's last step, so this join hardly waits although mutex_ is
    // held.
    if (it->done->load()) {
      it->thread.join();
      it = checks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread may use `this` because stop(), which the destructor calls, joins it first. The file
  // lock moves into the function and so stays held for the whole lookup.
  auto run = [this, done, held = std::move(*lock), state_path = *path, method = *method,
              clock]() mutable {
    Status checked = run_release_check(
        state_path, kCurrentVersion, method, clock,
        [this](std::string_view current) { return fetch_available_version(current, &cancel_); });
    // A failure after cancelling comes from shutting down and is not reported.
    if (!checked.ok() && !cancel_.load()) {
      print_line(
          fmt::format("Kelvarin update check unavailable: {}\n", checked.error().to_string()));
    }
    // Released before the flag is raised, so whoever sees the check as done finds the file lock
    // already given up.
    held.release();
    done->store(true);
  };
  try {
    checks_.push_back(Check{std::thread(std::move(run)), done});
  } catch (const std::system_error&) {
    // The check is lost; the lock went with the unstarted thread's function.
  }
}

void BackgroundChecks::wait_for_checks() {
  std::vector<Check> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is taken out under the mutex and joined without it, so other calls are not blocked
    // meanwhile. Checks started after the swap are not waited for.
    running.swap(checks_);
  }
  for (Check& check : running)
    check.thread.join();
}

void BackgroundChecks::stop() {
  std::thread loop_thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Moving the thread out leaves an empty one behind, so a second call has nothing to join.
    loop_thread = std::move(loop_thread_);
  }
  // Raised before the joins, which would otherwise last until the running transfers ended by
  // themselves.
  cancel_.store(true);
  wake_.notify_all();
  if (loop_thread.joinable()) loop_thread.join();
  std::vector<Check> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running.swap(checks_);
  }
  for (Check& check : running)
    check.thread.join();
}

BackgroundChecks& process_background_checks() {
  // Everything its threads use is set up first, so that at exit the owner is destroyed (and its
  // threads joined) before any of it: statics and exit handlers run in reverse order of creation.
  (void)settings();
  (void)common::clock::now();
  prepare_http();
  static BackgroundChecks checks;
  return checks;
}

}  // namespace kelvarin::services::updater
