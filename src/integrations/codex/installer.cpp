/*
 * Edits Codex's config.toml and hooks.json and the project's AGENTS.md, to put the program's
 * entries in and to take them out again. An install reads the file, makes its change in memory and
 * writes last, so an error before the write leaves that file as it was. TOML is changed through a
 * TomlEdit applied to the original text, hook settings through a JSON tree changed in place, and
 * AGENTS.md through a block between markers. Removal recognizes entries by the same server names,
 * hook mark and markers that an install uses, so both sides must change together.
 */
#include "integrations/codex/installer.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/ascii.hpp"
#include "integrations/agent_files/agent_files.hpp"
#include "integrations/agent_files/memory_policy.hpp"
#include "integrations/codex.hpp"

namespace kelvarin::integrations::codex {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Part of each hook command written, and also the text by which handlers are later recognized as
// the program's own. With a different mark, handlers already installed would no longer be found,
// and an install would add a second set beside them.
constexpr std::string_view kCodexInstallerHookMark = "--codex-hook";
constexpr std::string_view kCodexInstallerServers = "mcp_servers";
constexpr std::string_view kCodexInstallerServer = "kelvarin";
// Only ever removed, never written: an install replaces an entry under this name with one under
// the current name.
constexpr std::string_view kCodexInstallerLegacyServer = "vostrel";

// One hook registration: `name` is the member of "hooks" in the settings, `argument` the word
// after the hook mark in the command. In the table below, events that retrieve get a timeout of 45
// and events that capture get 60.
struct CodexInstallerEvent {
  std::string_view name;
  std::string_view argument;
  int timeout;
};

// The events Codex has and kelvarin answers, as Codex's hooks documentation names them.
constexpr CodexInstallerEvent kCodexInstallerEvents[] = {
    {"SessionStart", "session-start", 45},
    {"UserPromptSubmit", "user-prompt-submit", 45},
    {"PreToolUse", "pre-tool-use", 45},
    {"PostToolUse", "post-tool-use", 45},
    {"PreCompact", "pre-compact", 60},
    {"PostCompact", "post-compact", 60},
    {"Stop", "stop", 60},
    {"SubagentStart", "subagent-start", 45},
    {"SubagentStop", "subagent-stop", 60},
};

// Events that earlier installs registered though Codex never sends them: an install takes
// kelvarin's handlers out of them and keeps whatever else the user put there.
constexpr std::string_view kCodexInstallerRetiredEvents[] = {"UserPromptExpansion", "SessionEnd"};

// Removes kelvarin's handlers from the retired events of `hooks` (an object); a member left with
// nothing of the user's goes.
void codex_installer_drop_retired(json& hooks) {
  for (const std::string_view name : kCodexInstallerRetiredEvents) {
    const auto found = hooks.find(std::string(name));
    // A retired member that is not an array is left alone and raises no error, unlike a current
    // event in install_hook_settings, which must be an array to take a new group.
    if (found == hooks.end() || !found->is_array()) continue;
    // The event is moved into an object of its own so that remove_owned_handlers, which works on a
    // whole hooks object, cannot touch the other events. Until it is moved back or erased below,
    // the member in `hooks` holds only a moved-from value.
    json single = json::object();
    single[std::string(name)] = std::move(*found);
    agent_files::remove_owned_handlers(single, kCodexInstallerHookMark);
    const auto kept = single.find(std::string(name));
    // The member is gone from `single` when no handler of the user's was left, so it must go from
    // `hooks` too.
    if (kept == single.end()) {
      hooks.erase(std::string(name));
    } else {
      hooks[std::string(name)] = std::move(*kept);
    }
  }
}


// An empty HOME counts as unset; otherwise the result would be a path relative to the current
// folder. With HOME=/home/u and "hooks.json" the result is /home/u/.codex/hooks.json. `missing` is
// the whole error text.
Result<fs::path> codex_installer_home_file(std::string_view name, std::string_view missing) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error(std::string(missing));
  return fs::path(home) / ".codex" / name;
}

// HOME is consulted only when no path was given, so an explicit path works without it.
Result<fs::path> codex_installer_config_path(const std::optional<fs::path>& config_path) {
  if (config_path) return *config_path;
  return default_codex_config_path();
}

Result<fs::path> codex_installer_settings_path(const std::optional<fs::path>& settings_path) {
  if (settings_path) return *settings_path;
  return default_codex_settings_path();
}

// Whether the path names something that can be examined.
bool codex_installer_present(const fs::path& path) {
  // The error code overload keeps a failed examination from throwing; it counts as not present.
  // Links are followed, so a link to a missing target is not present either.
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// The MCP server table of the program; the project's own carries its folder and is switched on.
toml::value codex_installer_server_table(const std::string& executable,
                                         const std::optional<fs::path>& project) {
  // `enabled` depends on the project: the user-wide entry is written with false, and a project's
  // own entry with true and its folder as `cwd`. The server is thus switched on project by
  // project.
  toml::table server{
      {"command", toml::value(executable)},
      {"args", toml::value(toml::array{toml::value("--codex-serve")})},
      {"enabled", toml::value(project.has_value())},
      {"startup_timeout_sec", toml::value(120)},
      {"tools", codex_update_tool_approval_config()},
  };
  if (project) server.emplace("cwd", toml::value(project->string()));
  return toml::value(std::move(server));
}

// The part shared by installs and removal: both server names are taken out of "mcp_servers". An
// install then sets `added` to put a fresh entry in, which keeps a repeated install at one entry;
// removal leaves `added` unset.
agent_files::TomlEdit codex_installer_server_edit() {
  agent_files::TomlEdit edit;
  edit.parent = std::string(kCodexInstallerServers);
  edit.removed = {std::string(kCodexInstallerServer), std::string(kCodexInstallerLegacyServer)};
  return edit;
}

// The "mcp_servers" member of a config tree is a table or missing; else `message`.
Status codex_installer_check_table(const toml::value& tree, std::string_view member,
                                   std::string_view message) {
  // The tree itself must already be known to be a table, so callers test is_table first. A missing
  // member passes, because the edit can create it.
  const toml::table& root = tree.as_table();
  const auto found = root.find(std::string(member));
  if (found != root.end() && !found->second.is_table()) return Error(std::string(message));
  return ok_status();
}

}  // namespace

Result<fs::path> default_codex_config_path() {
  return codex_installer_home_file("config.toml",
                                   "unable to determine Codex config path; set --codex-config");
}

Result<fs::path> default_codex_settings_path() {
  return codex_installer_home_file("hooks.json", "unable to determine Codex hooks path");
}

// Becomes the server's `tools` member, so the setting ends up at
// mcp_servers.kelvarin.tools.update_kelvarin.approval_mode with the value "prompt".
toml::value codex_update_tool_approval_config() {
  return toml::value(toml::table{
      {"update_kelvarin", toml::value(toml::table{{"approval_mode", toml::value("prompt")}})}});
}

Result<json> read_json_object(const fs::path& path) {
  return agent_files::read_json_object(path, "Codex settings must be a JSON object");
}

Status write_json_object(const fs::path& path, const json& object) {
  return agent_files::write_json_object(path, object);
}

Status write_text_object(const fs::path& path, std::string_view text) {
  return agent_files::write_file(path, text);
}

// Writes the user-wide server entry, switched off, and turns on the `hooks` flag under "features".
// Path, project, executable, syntax and table shapes are all checked before the single write.
Result<fs::path> install_user_config(const fs::path& root,
                                     const std::optional<fs::path>& config_path) {
  KELVARIN_ASSIGN_OR_RETURN(const fs::path path, codex_installer_config_path(config_path));
  // The result is not used; the call is there so that an invalid project root fails before the
  // user's file is touched.
  KELVARIN_TRY_STATUS(agent_files::canonical_project(root));
  KELVARIN_ASSIGN_OR_RETURN(const std::string executable, agent_files::executable_text());
  std::string text;
  if (codex_installer_present(path)) {
    KELVARIN_ASSIGN_OR_RETURN(std::optional<std::string> read,
                              agent_files::read_file_if_present(path));
    // The file may disappear between the check and the read. It is then treated as empty, like one
    // that was not there at first.
    text = std::move(read).value_or(std::string());
  }
  Result<toml::value> tree = agent_files::parse_toml(text, path.string());
  if (!tree.ok()) return std::move(tree).error().context("failed to parse Codex TOML config");
  if (!tree->is_table()) return Error("Codex config must be a TOML table");
  KELVARIN_TRY_STATUS(codex_installer_check_table(*tree, kCodexInstallerServers,
                                                  "Codex config 'mcp_servers' must be a table"));
  // Checked here and not in the project install, because only this edit sets a flag under
  // "features".
  KELVARIN_TRY_STATUS(
      codex_installer_check_table(*tree, "features", "Codex config 'features' must be a table"));

  agent_files::TomlEdit edit = codex_installer_server_edit();
  edit.added = std::make_pair(std::string(kCodexInstallerServer),
                              codex_installer_server_table(executable, std::nullopt));
  edit.flags.push_back({"features", "hooks", toml::value(true)});
  const std::string written = agent_files::edit_toml(text, *tree, edit);
  Status status = write_text_object(path, written);
  if (!status.ok()) return std::move(status).error().context("failed to write Codex config");
  return path;
}

// Writes the entry that switches the server on for this project. The `cwd` stored is the path
// canonical_project returned, not `root` as passed, so a project moved to another folder needs a
// new install.
Result<fs::path> install_project_config(const fs::path& root) {
  KELVARIN_ASSIGN_OR_RETURN(const fs::path project, agent_files::canonical_project(root));
  const fs::path path = project / ".codex" / "config.toml";
  Result<std::optional<std::string>> read = agent_files::read_file_if_present(path);
  if (!read.ok()) {
    return std::move(read).error().context(fmt::format("failed to read {}", path.string()));
  }
  // A missing file is treated as empty text, so a first install and a later one take the same
  // path.
  const std::string text = std::move(*read).value_or(std::string());
  Result<toml::value> tree = agent_files::parse_toml(text, path.string());
  if (!tree.ok()) {
    return std::move(tree).error().context(
        fmt::format("failed to parse Codex project config {}", path.string()));
  }
  if (!tree->is_table()) return Error("Codex project config must be a TOML table");
  KELVARIN_TRY_STATUS(codex_installer_check_table(
      *tree, kCodexInstallerServers, "Codex project config 'mcp_servers' must be a table"));
  KELVARIN_ASSIGN_OR_RETURN(const std::string executable, agent_files::executable_text());

  agent_files::TomlEdit edit = codex_installer_server_edit();
  edit.added = std::make_pair(std::string(kCodexInstallerServer),
                              codex_installer_server_table(executable, project));
  const std::string written = agent_files::edit_toml(text, *tree, edit);
  Status status = write_text_object(path, written);
  if (!status.ok()) {
    return std::move(status).error().context(fmt::format("failed to write {}", path.string()));
  }
  return path;
}

// Registers one handler group for each event of the table. The changes are made in a tree in
// memory, so an event with the wrong shape found halfway through the loop leaves the file
// unwritten.
Result<fs::path> install_hook_settings(const fs::path& root,
                                       const std::optional<fs::path>& settings_path) {
  KELVARIN_ASSIGN_OR_RETURN(const fs::path path, codex_installer_settings_path(settings_path));
  KELVARIN_TRY_STATUS(agent_files::canonical_project(root));
  KELVARIN_ASSIGN_OR_RETURN(const std::string executable, agent_files::executable_text());
  KELVARIN_ASSIGN_OR_RETURN(json settings, read_json_object(path));

  // The subscript creates a missing member as null, which the next line turns into an object; an
  // explicit null in the file is treated the same way. `hooks` is a reference, so every change
  // below lands in `settings`.
  json& hooks = settings["hooks"];
  if (hooks.is_null()) hooks = json::object();
  if (!hooks.is_object()) return Error("Codex settings 'hooks' must be an object");
  const std::string quoted = agent_files::shell_quote(executable);
  // Needs `hooks` to be an object, so it comes after that check. The retired and the current event
  // names do not overlap, so the loop below does not bring a retired event back.
  codex_installer_drop_retired(hooks);
  for (const CodexInstallerEvent& event : kCodexInstallerEvents) {
    const std::string name(event.name);
    json& groups = hooks[name];
    if (groups.is_null()) groups = json::array();
    if (!groups.is_array()) {
      return Error(fmt::format("Codex hook event '{}' must be an array", event.name));
    }
    // The list is rebuilt without the program's earlier groups and without empty objects, and the
    // new group goes last. For example, [user's, own, {}] becomes [user's, new own], and a second
    // install gives the same list again. Anything else, even an element that is not an object, is
    // kept in its order.
    json kept = json::array();
    for (json& group : groups) {
      const bool empty_object = group.is_object() && group.empty();
      if (empty_object || agent_files::is_owned_group(group, kCodexInstallerHookMark)) continue;
      kept.push_back(std::move(group));
    }
    // The command is the quoted executable, the mark and the event's word, as in "<executable>
    // --codex-hook pre-compact". The quoting keeps a path with blanks together as one shell word.
    kept.push_back(agent_files::hook_group(
        fmt::format("{} {} {}", quoted, kCodexInstallerHookMark, event.argument), event.timeout));
    groups = std::move(kept);
  }
  KELVARIN_TRY_STATUS(write_json_object(path, settings));
  return path;
}

Result<fs::path> install_memory_policy(const fs::path& root) {
  KELVARIN_ASSIGN_OR_RETURN(const fs::path project, agent_files::canonical_project(root));
  const fs::path path = project / "AGENTS.md";
  Result<std::optional<std::string>> read = agent_files::read_file_if_present(path);
  if (!read.ok()) {
    return std::move(read).error().context(fmt::format("failed to read {}", path.string()));
  }
  // The optional is passed on as it is, so a missing AGENTS.md reaches splice_block as absent and
  // not as empty text.
  const std::string text = agent_files::splice_block(*read, agent_files::kMemoryPolicyBlock,
                                                     agent_files::kMemoryPolicyMarkers);
  Status status = agent_files::write_file(path, text);
  if (!status.ok()) {
    return std::move(status).error().context(fmt::format("failed to write {}", path.string()));
  }
  return path;
}

// Used for both the user's and the project's config. A missing file, a missing or unsuitable
// "mcp_servers" and a table without either server name all count as success, which makes a
// repeated removal harmless; a file that cannot be read or parsed is still an error.
Status remove_mcp_server(const fs::path& config_path) {
  if (!codex_installer_present(config_path)) return ok_status();
  Result<std::optional<std::string>> read = agent_files::read_file_if_present(config_path);
  if (!read.ok()) {
    return std::move(read).error().context(fmt::format("failed to read {}", config_path.string()));
  }
  if (!read->has_value()) return ok_status();
  const std::string& text = **read;
  Result<toml::value> tree = agent_files::parse_toml(text, config_path.string());
  if (!tree.ok()) {
    return std::move(tree).error().context(
        fmt::format("failed to parse Codex config {}", config_path.string()));
  }
  if (!tree->is_table()) return ok_status();
  const toml::table& root = tree->as_table();
  const auto servers = root.find(std::string(kCodexInstallerServers));
  if (servers == root.end() || !servers->second.is_table()) return ok_status();
  const toml::table& members = servers->second.as_table();
  // Without this return the file would be written again even though there is nothing to remove.
  // Either name alone is enough to go on.
  if (members.count(std::string(kCodexInstallerServer)) == 0 &&
      members.count(std::string(kCodexInstallerLegacyServer)) == 0) {
    return ok_status();
  }
  agent_files::TomlEdit edit = codex_installer_server_edit();
  // Set only for removal: an install puts its server back under the same parent, so there the
  // parent does not end up empty.
  edit.drop_emptied_parent = true;
  Status status = write_text_object(config_path, agent_files::edit_toml(text, *tree, edit));
  if (!status.ok()) {
    return std::move(status).error().context(
        fmt::format("failed to write {}", config_path.string()));
  }
  return ok_status();
}

// The result tells the caller whether the file has to be written at all.
bool remove_codex_hooks(json& settings) {
  if (!settings.is_object()) return false;
  const auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return false;
  const bool changed = agent_files::remove_owned_handlers(*hooks, kCodexInstallerHookMark);
  // "hooks" is dropped only when this removal emptied it; an empty object that was there before
  // stays.
  if (changed && hooks->empty()) settings.erase(hooks);
  return changed;
}

// Runs in a fixed order: user config, project config, hook settings, AGENTS.md. The first error
// stops it and earlier removals stay done; a new run passes over them and continues with the rest.
Status uninstall(const fs::path& root, const std::optional<fs::path>& config_path,
                 const std::optional<fs::path>& settings_path) {
  KELVARIN_ASSIGN_OR_RETURN(const fs::path project, agent_files::canonical_project(root));
  KELVARIN_ASSIGN_OR_RETURN(const fs::path config, codex_installer_config_path(config_path));
  KELVARIN_TRY_STATUS(remove_mcp_server(config));
  KELVARIN_TRY_STATUS(remove_mcp_server(project / ".codex" / "config.toml"));

  KELVARIN_ASSIGN_OR_RETURN(const fs::path hooks, codex_installer_settings_path(settings_path));
  if (codex_installer_present(hooks)) {
    KELVARIN_ASSIGN_OR_RETURN(json settings, read_json_object(hooks));
    if (remove_codex_hooks(settings)) KELVARIN_TRY_STATUS(write_json_object(hooks, settings));
  }

  const fs::path policy = project / "AGENTS.md";
  Result<std::optional<std::string>> read = agent_files::read_file_if_present(policy);
  if (!read.ok()) {
    return std::move(read).error().context(fmt::format("failed to read {}", policy.string()));
  }
  // The early returns from here on are right only because the policy is the last step. A step
  // added after it would be skipped whenever AGENTS.md is missing or has no block.
  if (!read->has_value()) return ok_status();
  const std::optional<std::string> rest =
      agent_files::cut_block(**read, agent_files::kMemoryPolicyMarkers);
  // No value means that no block was cut, so the file is not written.
  if (!rest) return ok_status();
  // If only white space is left beside the block, the file is deleted instead of being kept blank.
  // Any other text is the user's and is written back below.
  if (common::ascii::is_space_only(*rest)) {
    std::error_code ec;
    // Removing a file that has meanwhile disappeared sets no error, so that case still ends in
    // success.
    fs::remove(policy, ec);
    if (ec) {
      return Error::from_errno(ec.value())
          .context(fmt::format("failed to remove {}", policy.string()));
    }
    return ok_status();
  }
  Status status = agent_files::write_file(policy, *rest);
  if (!status.ok()) {
    return std::move(status).error().context(fmt::format("failed to update {}", policy.string()));
  }
  return ok_status();
}

}  // namespace kelvarin::integrations::codex
