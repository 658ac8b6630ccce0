#include "integrations/hook_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/files.hpp"
#include "common/json_tree.hpp"
#include "common/unicode.hpp"

namespace kelvarin::integrations {

Result<std::string> read_bounded_input(int fd) {
  // The buffer grows with what arrives: an agent's input is a few hundred bytes, and every page
  // zeroed here is a page fault that a short-lived process pays for (one page to start with).
  std::string bytes;
  std::size_t filled = 0;
  while (filled <= kHookInputLimit) {
    if (filled == bytes.size()) {
      bytes.resize(
          std::min(std::max<std::size_t>(bytes.size() * 2, 4 * 1024), kHookInputLimit + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno, "failed to read hook input");
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kHookInputLimit) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("hook input exceeds {} bytes", kHookInputLimit));
  }
  bytes.resize(filled);
  return bytes;
}

Result<std::string> read_bounded_stdin(int fd) {
  KELVARIN_ASSIGN_OR_RETURN(std::string text, read_bounded_input(fd));
  const std::size_t valid = common::unicode::valid_utf8_prefix(text);
  if (valid != text.size()) {
    return Error(
        ErrorCode::kInvalidArgument,
        fmt::format("hook input is not valid UTF-8: invalid sequence at byte offset {}", valid));
  }
  return text;
}

Result<nlohmann::json> decode_hook_json(std::string_view text) {
  KELVARIN_ASSIGN_OR_RETURN(common::json::Document document, common::json::Document::parse(text));
  return common::json_tree::to_tree(document.root());
}

Result<std::string> required_text_member(const nlohmann::json& record, std::string_view name) {
  const auto it = record.find(name);
  if (it == record.end()) return Error(fmt::format("missing member `{}`", name));
  if (!it->is_string()) return Error(fmt::format("member `{}` is not a string", name));
  return it->get<std::string>();
}

Status optional_text_member(const nlohmann::json& record, std::string_view name,
                            std::optional<std::string>& into) {
  const auto it = record.find(name);
  if (it == record.end() || it->is_null()) return {};
  if (!it->is_string()) return Error(fmt::format("member `{}` is not a string", name));
  into = it->get<std::string>();
  return {};
}

Status optional_bool_member(const nlohmann::json& record, std::string_view name,
                            std::optional<bool>& into) {
  const auto it = record.find(name);
  if (it == record.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Error(fmt::format("member `{}` is not a boolean", name));
  into = it->get<bool>();
  return {};
}

std::optional<nlohmann::json> optional_value_member(const nlohmann::json& record,
                                                    std::string_view name) {
  const auto it = record.find(name);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return *it;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

namespace hook_paths {

Result<std::filesystem::path> canonical(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return Error(ec.message(), ec.value());
  return canonical;
}

bool within(const std::filesystem::path& candidate, const std::filesystem::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

bool is_directory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::filesystem::path shared_memory_root(const std::filesystem::path& root) {
  return root / ".kelvarin" / "memory";
}

}  // namespace hook_paths

std::filesystem::path status_line_project_folder(std::string_view input_text) {
  const nlohmann::json input = nlohmann::json::parse(input_text, nullptr, false);
  if (input.is_object()) {
    const auto workspace = input.find("workspace");
    if (workspace != input.end() && workspace->is_object()) {
      const auto current_dir = workspace->find("current_dir");
      if (current_dir != workspace->end() && current_dir->is_string()) {
        return current_dir->get<std::string>();
      }
    }
    const auto cwd = input.find("cwd");
    if (cwd != input.end() && cwd->is_string()) return cwd->get<std::string>();
  }
  return ".";
}

bool recording_switch_on(const nlohmann::json& state) {
  if (!state.is_object()) return false;
  const auto enabled = state.find("enabled");
  return enabled != state.end() && enabled->is_boolean() && enabled->get<bool>();
}

Status print_status_line(std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return Error::from_errno(errno, "failed to write the status line");
  }
  return Unit{};
}

Status print_status_line(bool memory_on, bool recording_on) {
  return print_status_line(fmt::format("Kelvarin:{} | Record:{}\n", memory_on ? "ON" : "OFF",
                                       recording_on ? "ON" : "OFF"));
}

namespace hook_settings {

namespace {

std::atomic<bool> hook_input_worker_abandoned{false};
thread_local bool hook_input_budgeted_worker = false;

// The `hooks` table of the settings file, or none when the file is missing, unreadable, not
// TOML, or has no such table.
std::optional<toml::value> hook_input_hooks_table(const std::filesystem::path& root) {
  std::ifstream in(settings_path(root), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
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

const toml::value* hook_input_key(const toml::value& hooks, const std::string& key) {
  const auto& table = hooks.as_table();
  const auto found = table.find(key);
  return found == table.end() ? nullptr : &found->second;
}

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& root) {
  return root / ".kelvarin" / "settings.toml";
}

std::uint64_t hook_timeout_ms(const std::filesystem::path& root) {
  const std::optional<toml::value> hooks = hook_input_hooks_table(root);
  if (!hooks) return kDefaultTimeoutMs;
  const toml::value* value = hook_input_key(*hooks, "timeout_ms");
  if (value == nullptr || !value->is_integer()) return kDefaultTimeoutMs;
  const toml::integer ms = value->as_integer();
  if (ms < 0) return kDefaultTimeoutMs;
  const auto unsigned_ms = static_cast<std::uint64_t>(ms);
  if (unsigned_ms < kDefaultTimeoutMs) return kDefaultTimeoutMs;
  if (unsigned_ms > kMaxTimeoutMs) return kMaxTimeoutMs;
  return unsigned_ms;
}

std::optional<std::filesystem::path> hook_path_setting(const std::filesystem::path& root,
                                                       const std::string& key) {
  const std::optional<toml::value> hooks = hook_input_hooks_table(root);
  if (!hooks) return std::nullopt;
  const toml::value* value = hook_input_key(*hooks, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::filesystem::path path(value->as_string().str);
  if (path.is_absolute()) return path;
  return root / path;
}

std::optional<std::filesystem::path> hook_timings_path(const std::filesystem::path& root) {
  return hook_path_setting(root, "timings_path");
}

bool worker_abandoned() {
  return hook_input_worker_abandoned.load(std::memory_order_acquire);
}

bool in_budgeted_worker() {
  return hook_input_budgeted_worker;
}

Status end_hook_command(Status status) {
  if (!worker_abandoned()) return status;
  if (!status.ok()) {
    const std::string report = status.error().report();
    std::fwrite(report.data(), 1, report.size(), stderr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status.ok() ? 0 : 1);
}

namespace detail {

void mark_worker_abandoned() {
  hook_input_worker_abandoned.store(true, std::memory_order_release);
}

void enter_budgeted_worker() {
  hook_input_budgeted_worker = true;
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
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

void write_timing_line(const std::filesystem::path& root, const TimingLine& line) {
  const std::optional<std::filesystem::path> path = hook_timings_path(root);
  if (!path) return;
  std::string text = common::json::to_text(line);
  text.push_back('\n');
  common::files::UniqueFd fd(
      ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace hook_settings

}  // namespace kelvarin::integrations
