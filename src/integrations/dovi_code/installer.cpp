/*
 * Puts Kelvarin into a user's Dovi Code setup by editing two kinds of file in place: the JSON
 * settings file and the project's AGENTS.md. Both settings installers follow one path: open and
 * check the settings, change the object in memory, then write the whole object back in a single
 * step at the end. An error on the way returns before that write and leaves the file on disk as it
 * was. Content that belongs to others is carried over, and an earlier Kelvarin entry is replaced,
 * not added to. The AGENTS.md step shares none of this state and works on text only.
 */
#include "integrations/dovi_code/installer.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error.hpp"
#include "integrations/agent_files/agent_files.hpp"
#include "integrations/agent_files/memory_policy.hpp"
#include "integrations/claude_code/installer.hpp"

namespace kelvarin::integrations::dovi_code {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// This text has two uses that must agree: it is written into each hook command and is what a later
// install looks for to recognise its own groups. If it changes, groups written under the former
// text are no longer matched by it.
constexpr std::string_view kDoviInstallHookMark = "--dovi-hook";
constexpr int kDoviInstallTimeout = 60;

// `name` is the key under "hooks" in the settings file; `value` is the argument that follows the
// mark on the command line.
struct DoviInstallEvent {
  std::string_view name;
  std::string_view value;
};

constexpr DoviInstallEvent kDoviInstallEvents[] = {
    {"SessionStart", "session-start"},
    {"UserPromptSubmit", "user-prompt-submit"},
    {"PreToolUse", "pre-tool-use"},
    {"PostToolUse", "post-tool-use"},
    {"PostToolUseFailure", "post-tool-use-failure"},
    {"Stop", "stop"},
    {"SessionEnd", "session-end"},
};


// What both settings steps share: the settings path, the project and executable checks, the
// settings read (refusing a malformed file) and `schema_version`.
struct DoviInstallSettings {
  fs::path path;
  std::string executable;
  json settings;
};

// Every check runs before the caller gets an object to edit. The canonical project path is
// computed only to prove that `root` resolves; its value is dropped, and the callers go on with
// `root` as given.
Result<DoviInstallSettings> dovi_install_open(const fs::path& root,
                                              const std::optional<fs::path>& config_path) {
  DoviInstallSettings open;
  if (config_path) {
    open.path = *config_path;
  } else {
    KELVARIN_ASSIGN_OR_RETURN(open.path, default_dovi_config_path());
  }
  KELVARIN_TRY_STATUS(agent_files::canonical_project(root));
  KELVARIN_ASSIGN_OR_RETURN(open.executable, agent_files::executable_text());
  Result<json> settings = read_json_object(open.path);
  if (!settings.ok()) {
    return std::move(settings).error().context(fmt::format(
        "failed to parse Dovi Code settings at {}; refusing to overwrite a malformed file",
        open.path.string()));
  }
  open.settings = std::move(*settings);
  // `emplace` adds the member only when it is absent, so a version already in the file stays as it
  // is.
  open.settings.emplace("schema_version", 1);
  return open;
}

// Gives a pointer into `settings`, creating an empty object when the member is absent. The pointer
// is valid only while that settings object lives and the member is not erased. A member that is
// present but null is not an object and is refused.
Result<json*> dovi_install_servers(json& settings) {
  json& servers = settings.emplace("mcpServers", json::object()).first.value();
  if (!servers.is_object()) return Error("Dovi Code settings 'mcpServers' must be an object");
  return &servers;
}

Status dovi_install_write(const DoviInstallSettings& open) {
  return claude_code::write_json_object(open.path, open.settings)
      .context("failed to write Dovi Code settings");
}

}  // namespace

// HOME is consulted only when XDG_CONFIG_HOME is not set at all.
Result<fs::path> default_dovi_config_path() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
    return fs::path(config) / "dovi" / "settings.json";
  }
  if (const char* home = std::getenv("HOME")) {
    return fs::path(home) / ".config" / "dovi" / "settings.json";
  }
  return Error("unable to determine Dovi Code config path; set --dovi-config");
}

Result<json> read_json_object(const fs::path& path) {
  return agent_files::read_json_object(path, "Dovi Code settings must be a JSON object");
}

Result<fs::path> install_user_config(const fs::path& root,
                                     const std::optional<fs::path>& config_path) {
  KELVARIN_ASSIGN_OR_RETURN(DoviInstallSettings open, dovi_install_open(root, config_path));
  json& settings = open.settings;

  // Entries under the "mcp_servers" spelling are folded into "mcpServers". The value is moved out
  // before the member is erased, because erasing invalidates `former`.
  const auto former = settings.find("mcp_servers");
  if (former != settings.end()) {
    json folded = std::move(*former);
    settings.erase("mcp_servers");
    if (!folded.is_object()) return Error("Dovi Code settings 'mcp_servers' must be an object");
    KELVARIN_ASSIGN_OR_RETURN(json * servers, dovi_install_servers(settings));
    // `emplace` does not overwrite, so on a name clash the entry already under "mcpServers" wins.
    // With "a" in both members, the one from "mcp_servers" is dropped.
    for (auto& [name, entry] : folded.items())
      servers->emplace(name, std::move(entry));
  }

  KELVARIN_ASSIGN_OR_RETURN(json * servers, dovi_install_servers(settings));
  // This comes after the folding, so a "vostrel" entry that was just folded in goes too. The
  // "kelvarin" entry is then assigned, not emplaced: an existing one is replaced whole, with any
  // member the user added to it.
  servers->erase("vostrel");
  (*servers)["kelvarin"] = {{"args", json::array({"--dovi-serve", root.string()})},
                            {"command", open.executable},
                            {"enabled", true},
                            {"transport", "stdio"}};
  KELVARIN_TRY_STATUS(dovi_install_write(open));
  return open.path;
}

Result<fs::path> install_hook_settings(const fs::path& root,
                                       const std::optional<fs::path>& config_path) {
  KELVARIN_ASSIGN_OR_RETURN(DoviInstallSettings open, dovi_install_open(root, config_path));
  json& hooks = open.settings.emplace("hooks", json::object()).first.value();
  if (!hooks.is_object()) return Error("Dovi Code settings 'hooks' must be an object");
  const std::string program = agent_files::shell_quote_if_needed(open.executable);
  // Each event's array is rebuilt: groups without the mark keep their order and one fresh group
  // goes last. Running the install again therefore replaces the group instead of adding a second
  // one. For "SessionStart" and a program path that needs no quoting, the command reads "<program>
  // --dovi-hook session-start".
  for (const DoviInstallEvent& event : kDoviInstallEvents) {
    json& groups = hooks.emplace(event.name, json::array()).first.value();
    // A wrong type at a later event may come after earlier events were already edited, but only in
    // memory; the file is written after the loop.
    if (!groups.is_array()) {
      return Error(fmt::format("Dovi Code hook event '{}' must be an array", event.name));
    }
    json kept = json::array();
    for (json& group : groups) {
      if (!agent_files::is_owned_group(group, kDoviInstallHookMark))
        kept.push_back(std::move(group));
    }
    kept.push_back(
        agent_files::hook_group(fmt::format("{} {} {}", program, kDoviInstallHookMark, event.value),
                                kDoviInstallTimeout, "*"));
    // The old array holds moved-from elements by now, so it has to be replaced as a whole.
    groups = std::move(kept);
  }
  KELVARIN_TRY_STATUS(dovi_install_write(open));
  return open.path;
}

Result<fs::path> install_memory_policy(const fs::path& root) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path canonical, agent_files::canonical_project(root));
  const fs::path path = canonical / "AGENTS.md";
  // An absent file is not an error here: the empty optional goes on to `splice_block`. A failed
  // read returns before the write, so a file that could not be read is not replaced.
  Result<std::optional<std::string>> text = agent_files::read_file_if_present(path);
  if (!text.ok()) {
    return std::move(text).error().context(fmt::format("failed to read {}", path.string()));
  }
  const std::string updated = agent_files::splice_block(*text, agent_files::kMemoryPolicyBlock,
                                                        agent_files::kMemoryPolicyMarkers);
  KELVARIN_TRY_STATUS(agent_files::write_file(path, updated)
                          .context(fmt::format("failed to write {}", path.string())));
  return path;
}

}  // namespace kelvarin::integrations::dovi_code
