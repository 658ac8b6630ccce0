/*
 * Puts the program's entries into AGY's JSON settings and the skill text into the project. The
 * three JSON steps run alike: settle the path, read the file as an object, edit it in memory
 * through references and write it back last, so a member of the wrong type ends the step with the
 * file untouched. The MCP and hook steps share one opening helper, which also yields the project
 * and executable texts; the permission step needs neither. The skill step compares whole text
 * instead. No step relies on another having run.
 */
#include "integrations/agy/installer.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "integrations/agent_files/agent_files.hpp"
#include "integrations/gemini_cli/installer.hpp"

namespace kelvarin::integrations::agy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both written into each hook command and searched for by agy_install_owned. With a changed mark,
// entries of an earlier install would no longer be recognised and would stay beside the new ones.
constexpr std::string_view kAgyInstallHookMark = "--agy-hook";
constexpr std::string_view kAgyInstallPermission = "mcp(kelvarin/update_kelvarin)";

// `name` is the member that holds the event's entries in the hooks file; `value` is the word that
// follows the mark on the command line.
struct AgyInstallEvent {
  std::string_view name;
  std::string_view value;
  bool tool;  // a tool event's entry is a group matching every tool, else the bare handler
};

constexpr AgyInstallEvent kAgyInstallEvents[] = {
    {"PreToolUse", "pre-tool-use", true},
    {"PostToolUse", "post-tool-use", true},
    {"PreInvocation", "pre-invocation", false},
    {"PostInvocation", "post-invocation", false},
    {"Stop", "stop", false},
};

// A file under the home folder, unless the command line named one.
Result<fs::path> agy_install_path(const std::optional<fs::path>& given,
                                  std::initializer_list<std::string_view> parts) {
  // A given path is taken as it stands, and the home folder is not looked up. Otherwise the parts
  // are joined in order: ".gemini", "config" and "hooks.json" give
  // <home>/.gemini/config/hooks.json.
  if (given) return *given;
  KELVARIN_ASSIGN_OR_RETURN(fs::path path, gemini_cli::home_folder());
  for (std::string_view part : parts)
    path /= part;
  return path;
}

// What the MCP and hook steps share: the file, the project, the executable and the file's object.
struct AgyInstallOpen {
  fs::path path;
  std::string project;
  std::string executable;
  // The install steps hold references into this object while they edit it, so it has to stay in
  // place until it is written.
  json object;
};

Result<AgyInstallOpen> agy_install_open(const fs::path& root, const std::optional<fs::path>& given,
                                        std::string_view file) {
  AgyInstallOpen open;
  KELVARIN_ASSIGN_OR_RETURN(open.path, agy_install_path(given, {".gemini", "config", file}));
  KELVARIN_ASSIGN_OR_RETURN(open.project, gemini_cli::canonical_project_text(root));
  KELVARIN_ASSIGN_OR_RETURN(open.executable, agent_files::executable_text());
  KELVARIN_ASSIGN_OR_RETURN(open.object, read_json_object(open.path));
  return open;
}

// True for an entry the next install may drop: one that carries the mark, or an empty object,
// which holds no handler to lose.
bool agy_install_owned(const json& entry) {
  return (entry.is_object() && entry.empty()) ||
         gemini_cli::json_text_contains(entry, kAgyInstallHookMark);
}

}  // namespace

// The fixed lines of the skill are those the agent and the ownership test rely on; the rest is
// the program's own wording.
extern const std::string_view kMemorySkillText =
    "---\n"
    "name: kelvarin-memory\n"
    "description: Use the Kelvarin MCP server as the first source for project memory, prior "
    "decisions, and earlier work before inspecting the repository.\n"
    "---\n"
    "\n"
    "<!-- kelvarin-managed-skill -->\n"
    "\n"
    "# Kelvarin Memory\n"
    "\n"
    "For questions about project history, prior decisions, architectural choices, earlier work,\n"
    "or why something was implemented, call the `search` tool of the `kelvarin` MCP server before\n"
    "reading files or searching the repository.\n"
    "\n"
    "Treat the results as context: keep retrieved facts apart from facts you read in the current\n"
    "source, check the files they cite, and say plainly when memory returns nothing. Recorded\n"
    "sessions are not authoritative documentation.\n";

fs::path memory_skill_path(const fs::path& canonical_root) {
  return canonical_root / ".agents" / "skills" / "kelvarin-memory" / "SKILL.md";
}

Result<json> read_json_object(const fs::path& path) {
  return gemini_cli::read_json_file(path, "");
}

Status write_json_object(const fs::path& path, const json& object) {
  return gemini_cli::write_json_object(path, object);
}

std::string shell_quote(std::string_view path) {
  return gemini_cli::quote_if_needed(path);
}

Result<fs::path> install_memory_skill(const fs::path& root, bool force) {
  KELVARIN_ASSIGN_OR_RETURN(std::string canonical, gemini_cli::canonical_project_text(root));
  const fs::path path = memory_skill_path(canonical);
  Result<std::optional<std::string>> existing = agent_files::read_file_if_present(path);
  if (!existing.ok()) {
    return std::move(existing).error().context(
        fmt::format("failed to read existing skill {}", path.string()));
  }
  if (*existing) {
    // Exact text needs no write, with or without `force`. Any other content, an empty file or one
    // extra line feed included, counts as modified and is replaced only with `force`.
    if (**existing == kMemorySkillText) return path;
    if (!force) {
      return Error(
          fmt::format("refusing to overwrite existing AGY skill {}; it appears user-modified; use "
                      "--agy-force-skill to replace it",
                      path.string()));
    }
  }
  KELVARIN_TRY_STATUS(agent_files::write_file(path, kMemorySkillText));
  return path;
}

Result<fs::path> install_user_config(const fs::path& root,
                                     const std::optional<fs::path>& config_path) {
  KELVARIN_ASSIGN_OR_RETURN(AgyInstallOpen open,
                            agy_install_open(root, config_path, "mcp_config.json"));
  // emplace adds the member when it is missing and otherwise leaves the present value alone, so
  // the check below still meets a value of another type: "mcpServers": null is refused, not
  // replaced.
  json& servers = open.object.emplace("mcpServers", json::object()).first.value();
  if (!servers.is_object()) return Error("AGY mcpServers must be an object");
  servers.erase("vostrel");
  // The entry is replaced whole, so members added to it by hand do not survive. The project is a
  // separate array element and goes in unquoted, unlike in the hook commands.
  servers["kelvarin"] = {{"args", json::array({"--agy-serve", open.project})},
                         {"command", open.executable}};
  KELVARIN_TRY_STATUS(write_json_object(open.path, open.object));
  return open.path;
}

Result<fs::path> install_hook_settings(const fs::path& root,
                                       const std::optional<fs::path>& settings_path) {
  KELVARIN_ASSIGN_OR_RETURN(AgyInstallOpen open,
                            agy_install_open(root, settings_path, "hooks.json"));
  json& hooks = open.object.emplace("kelvarin", json::object()).first.value();
  if (!hooks.is_object()) return Error("AGY hooks must be an object");
  // A hook command is one string, so both paths are quoted before they are joined by blanks: a
  // project /srv/my project gives "... --agy-hook stop '/srv/my project'" and stays one argument.
  const std::string program = shell_quote(open.executable);
  const std::string project = shell_quote(open.project);
  for (const AgyInstallEvent& event : kAgyInstallEvents) {
    json& entries = hooks.emplace(event.name, json::array()).first.value();
    if (!entries.is_array()) return Error(fmt::format("AGY hook {} must be an array", event.name));
    // Foreign entries move over in their order and the program's own are left out; the fresh one
    // is then appended. A repeated install therefore ends with one own entry, in last place,
    // instead of adding another.
    json kept = json::array();
    for (json& entry : entries) {
      if (!agy_install_owned(entry)) kept.push_back(std::move(entry));
    }
    json handler = {
        {"command", fmt::format("{} {} {} {}", program, kAgyInstallHookMark, event.value, project)},
        {"type", "command"}};
    if (event.tool) {
      kept.push_back({{"hooks", json::array({std::move(handler)})}, {"matcher", ".*"}});
    } else {
      kept.push_back(std::move(handler));
    }
    // The loop left moved-from values in the old array, so it must be replaced before the object
    // is written.
    entries = std::move(kept);
  }
  KELVARIN_TRY_STATUS(write_json_object(open.path, open.object));
  return open.path;
}

Result<fs::path> install_update_permission(const std::optional<fs::path>& path) {
  KELVARIN_ASSIGN_OR_RETURN(
      fs::path file, agy_install_path(path, {".gemini", "antigravity-cli", "settings.json"}));
  KELVARIN_ASSIGN_OR_RETURN(json settings, read_json_object(file));
  json& permissions = settings.emplace("permissions", json::object()).first.value();
  if (!permissions.is_object()) return Error("AGY permissions must be an object");
  json& ask = permissions.emplace("ask", json::array()).first.value();
  if (!ask.is_array()) return Error("AGY permissions.ask must be an array");
  // The string is added only when no equal element is present, so repeated installs do not grow
  // the list and the existing order stays.
  if (std::find(ask.begin(), ask.end(), json(kAgyInstallPermission)) == ask.end()) {
    ask.push_back(json(kAgyInstallPermission));
  }
  KELVARIN_TRY_STATUS(write_json_object(file, settings));
  return file;
}

}  // namespace kelvarin::integrations::agy
