// The Jix Runtime installer: the program's process hooks in the runtime's user-level hooks file,
// after every entry that belongs to someone else.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.hpp"
#include "common/unicode.hpp"
#include "integrations/agent_files/agent_files.hpp"
#include "integrations/jix_runtime.hpp"

namespace kelvarin::integrations::jix_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The id of every entry this program writes starts so; other ids belong to someone else.
constexpr std::string_view kJixInstallIdPrefix = "kelvarin-jix-runtime-";

struct JixInstallEvent {
  std::string_view name;      // the runtime's event name
  std::string_view argument;  // the hook command's event value
  std::string_view sandbox_profile;
  int timeout_seconds;
};

// The two context providers are the events whose reply may carry additional context.
constexpr JixInstallEvent kJixInstallEvents[] = {
    {"run_start", "run-start", "observer", 5},
    {"agent_turn_start", "agent-turn-start", "context_provider", 5},
    {"agent_turn_end", "agent-turn-end", "observer", 5},
    {"run_end", "run-end", "observer", 5},
    {"pre_tool_use", "pre-tool-use", "observer", 5},
    {"post_tool_use", "post-tool-use", "context_provider", 15},
};

// `$HOME/.quorel/hooks.json`, or `.quorel/hooks.json` in the working folder without HOME.
fs::path jix_install_default_path() {
  const fs::path relative = fs::path(".quorel") / "hooks.json";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / relative;
  return relative;
}

bool jix_install_own(const json& entry) {
  if (!entry.is_object()) return false;
  const auto id = entry.find("id");
  return id != entry.end() && id->is_string() &&
         id->get_ref<const std::string&>().starts_with(kJixInstallIdPrefix);
}

// The running program's canonical path as text. The runtime starts the hook by this path, so a
// path that is not valid UTF-8 is refused rather than written with a byte replaced.
Result<std::string> jix_install_executable() {
  constexpr const char* kSelf = "/proc/self/exe";
  std::error_code ec;
  const fs::path reported = fs::read_symlink(kSelf, ec);
  if (ec) return Error::from_errno(ec.value(), kSelf);
  const fs::path canonical = fs::canonical(reported, ec);
  if (ec) return Error::from_errno(ec.value(), reported.string());
  std::string text = canonical.string();
  if (!common::unicode::is_valid_utf8(text)) {
    return Error("path contains invalid UTF-8 characters");
  }
  return text;
}

json jix_install_entry(const JixInstallEvent& event, const std::string& executable) {
  const json handler = {
      {"type", "process"},
      {"executable", executable},
      {"args", json::array({"--jix-runtime-hook", event.argument})},
      {"sandbox_profile", event.sandbox_profile},
      {"inherit_environment", json::array()},
      {"require_enforcement", false},
      {"timeout_seconds", event.timeout_seconds},
  };
  return {{"id", std::string(kJixInstallIdPrefix) + std::string(event.name)},
          {"event", event.name},
          {"handlers", json::array({handler})}};
}

}  // namespace

Result<fs::path> install_hooks(const std::optional<fs::path>& path) {
  const fs::path file = path ? *path : jix_install_default_path();
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Error::from_errno(ec.value(), file.parent_path().string());
  }
  KELVARIN_ASSIGN_OR_RETURN(
      json config, agent_files::read_json_object(file, "Jix hooks config must be a JSON object"));
  config.emplace("schemaVersion", 1);
  json& hooks = config.emplace("hooks", json::array()).first.value();
  if (!hooks.is_array()) return Error("Jix hooks config 'hooks' must be an array");

  json kept = json::array();
  for (json& entry : hooks) {
    if (!jix_install_own(entry)) kept.push_back(std::move(entry));
  }
  KELVARIN_ASSIGN_OR_RETURN(const std::string executable, jix_install_executable());
  for (const JixInstallEvent& event : kJixInstallEvents)
    kept.push_back(jix_install_entry(event, executable));
  hooks = std::move(kept);

  KELVARIN_TRY_STATUS(agent_files::write_json_object(file, config));
  return file;
}

}  // namespace kelvarin::integrations::jix_runtime
