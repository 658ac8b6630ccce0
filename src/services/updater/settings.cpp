#include "services/updater/settings.hpp"

#include <unistd.h>

#include <mutex>
#include <system_error>
#include <utility>

#ifndef KELVARIN_RELEASE_URL
#define KELVARIN_RELEASE_URL ""
#endif
#ifndef KELVARIN_RELEASE_KEY
#define KELVARIN_RELEASE_KEY ""
#endif

namespace kelvarin::services::updater {

namespace {

std::mutex g_settings_mutex;
std::shared_ptr<const Settings> g_settings;  // guarded by g_settings_mutex; null: the defaults

std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

}  // namespace

std::string_view release_target() {
#if defined(__APPLE__) && defined(__aarch64__)
  return "macos-aarch64";
#elif defined(__APPLE__)
  return "macos-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

Settings default_settings() {
  Settings s;
  s.release_base = without_trailing_slashes(KELVARIN_RELEASE_URL);
  s.release_key = KELVARIN_RELEASE_KEY;
  s.is_terminal = [] { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1; };
  s.executable_path = []() -> Result<std::filesystem::path> {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::from_errno(ec.value(), "finding the running executable");
    return path;
  };
  return s;
}

std::shared_ptr<const Settings> settings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  if (!g_settings) g_settings = std::make_shared<const Settings>(default_settings());
  return g_settings;
}

bool enabled() {
  return !settings()->release_base.empty();
}

ScopedSettings::ScopedSettings(Settings settings) {
  settings.release_base = without_trailing_slashes(std::move(settings.release_base));
  auto next = std::make_shared<const Settings>(std::move(settings));
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  previous_ = std::exchange(g_settings, std::move(next));
}

ScopedSettings::~ScopedSettings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_settings = std::move(previous_);
}

}  // namespace kelvarin::services::updater
