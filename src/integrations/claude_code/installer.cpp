/*
 * Installs and removes the Claude Code integration by editing files that also hold the user's own
 * entries: the user config gets an MCP server entry, the settings get hooks, a permission and a
 * status line, and the project gets a skill. The two JSON install steps read the file, change it
 * in memory and write it last, so a wrongly shaped member fails before anything is written. Hook
 * and status line entries are recognized by flags inside their command text, the skill by its
 * exact text, and the uninstall relies on these same marks.
 */
#include "integrations/claude_code/installer.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "integrations/agent_files/agent_files.hpp"

namespace kelvarin::integrations::claude_code {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These flags are both what the installed commands pass to the program and how later runs find
// those commands again. Changing one would leave entries of earlier installs unrecognized, so they
// would be neither replaced nor removed.
constexpr std::string_view kClaudeInstallHookMark = "--claude-code-hook";
constexpr std::string_view kClaudeInstallStatusLineMark = "--claude-code-statusline";
constexpr std::string_view kClaudeInstallPermission = "mcp__kelvarin__update_kelvarin";

// One hook to install: `name` is the key in the settings file, `value` the word after the hook
// flag on the command line, `timeout` the limit written with the command.
struct ClaudeInstallEvent {
  std::string_view name;
  std::string_view value;
  int timeout;
};

// The four events that capture the transcript get 60, the ones that retrieve get 45. The first row
// yields a command ending in "--claude-code-hook session-start" under the key "SessionStart".
constexpr ClaudeInstallEvent kClaudeInstallEvents[] = {
    {"SessionStart", "session-start", 45},
    {"UserPromptSubmit", "user-prompt-submit", 45},
    {"UserPromptExpansion", "user-prompt-expansion", 45},
    {"PreToolUse", "pre-tool-use", 45},
    {"PostToolUse", "post-tool-use", 45},
    {"PreCompact", "pre-compact", 60},
    {"Stop", "stop", 60},
    {"SessionEnd", "session-end", 60},
    {"SubagentStart", "subagent-start", 45},
    {"SubagentStop", "subagent-stop", 60},
};


// A given path wins and is used as it stands; HOME is consulted only without one, so a run with
// explicit paths works where HOME is unset.
Result<fs::path> claude_install_config_path(const std::optional<fs::path>& config_path) {
  if (config_path) return *config_path;
  return default_claude_config_path();
}

Result<fs::path> claude_install_settings_path(const std::optional<fs::path>& settings_path) {
  if (settings_path) return *settings_path;
  return default_claude_settings_path();
}

// The error_code overload does not throw, and a path whose status cannot be determined counts as
// absent, so the uninstall passes over it.
bool claude_install_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The file's "mcpServers" was not an object: the reader's own error, with its position.
Error claude_install_servers_type_error(const fs::path& path) {
  // The JSON value at hand no longer knows where it stood in the text, so the file is read and
  // parsed again with the parser that keeps positions. If that fails, or the file has changed
  // meanwhile, the plain error at the end is used.
  Result<std::optional<std::string>> text = agent_files::read_file_if_present(path);
  if (text.ok() && *text) {
    Result<common::json::Document> doc = common::json::Document::parse(std::move(**text));
    if (doc.ok() && doc->root().is_object()) {
      if (const common::json::Value* servers = doc->root().find("mcpServers")) {
        return common::json::invalid_type(*servers, "a map");
      }
    }
  }
  return Error("invalid type: expected a map");
}

// `text` with every line after the first indented by two more blanks. A pretty JSON text holds
// line feeds only between its lines: strings carry theirs escaped.
std::string claude_install_indent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += "  ";
  }
  return out;
}

// Writes exactly the given bytes, so the caller supplies the line feed.
void claude_install_warn(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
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
    "## MCP-first memory policy\n"
    "\n"
    "For questions about project history, prior decisions, architectural choices, earlier work,\n"
    "or why something was implemented, your first tool call must be `mcp__kelvarin__search`. Do\n"
    "not start with a shell command, file reading, repository search, or another memory system.\n"
    "\n"
    "1. Search with a concise query that describes the missing context.\n"
    "2. Use the results as context, and keep retrieved facts apart from facts you read in the\n"
    "   current source.\n"
    "3. Check cited files only after the search, and only when you need current source details.\n"
    "4. Prefer exact-revision or clearly relevant results, and state your uncertainty when the\n"
    "   results are incomplete.\n"
    "\n"
    "`mcp__kelvarin__info` only checks the status of the server's workspace; it is not a memory\n"
    "search.\n"
    "\n"
    "## Explicit session recording\n"
    "\n"
    "Session recording is off until the user enables Kelvarin; enabling Kelvarin also starts\n"
    "recording. The user can stop it: call `mcp__kelvarin__record_session` with the arguments\n"
    "`{\"action\": \"stop\"}`. Ask for `{\"action\": \"status\"}` only when the user asks whether\n"
    "recording is active. Recording only captures redacted lifecycle events locally and injects\n"
    "nothing into the conversation. Never start recording implicitly.\n"
    "\n"
    "## Kelvarin memory controls\n"
    "\n"
    "- Call `mcp__kelvarin__disable_kelvarin` or `mcp__kelvarin__enable_kelvarin` only when the\n"
    "  user explicitly asks for it, and `mcp__kelvarin__kelvarin_status` when the user asks about\n"
    "  the state. Enabling memory also starts recording; disabling memory leaves recording as it\n"
    "  is.\n"
    "- The status line may show `Kelvarin:ON | Record:OFF`. It is informational only. Preserve a\n"
    "  status line the user defined.\n"
    "- Replay is a separate command-line operation, run only on the user's explicit request:\n"
    "  `kelvarin session replay <session-id> --provider claude --enable-kelvarin`. It always\n"
    "  records, and it creates a new session ID without changing the baseline archive.\n"
    "- Questions purely about current file contents or command output may use repository tools\n"
    "  directly.\n"
    "- Never claim that the MCP server was searched when the call was unavailable or returned\n"
    "  nothing.\n";

// Expects an already canonical root; install and uninstall both canonicalize first, so they arrive
// at the same file even when called through different links.
fs::path memory_skill_path(const fs::path& canonical_root) {
  return canonical_root / ".claude" / "skills" / "kelvarin-memory" / "SKILL.md";
}

Result<fs::path> default_claude_config_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    return Error("unable to determine Claude Code config path; set --claude-code-config");
  }
  return fs::path(home) / ".claude.json";
}

Result<fs::path> default_claude_settings_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return Error("unable to determine Claude Code settings path");
  return fs::path(home) / ".claude" / "settings.json";
}

// ---- the user config file ----------------------------------------------------------------------

Result<ClaudeConfig> read_claude_config(const fs::path& path) {
  // Splits the file into the server map, which the install edits, and the remaining members, which
  // are carried along so that write_claude_config can put them back.
  KELVARIN_ASSIGN_OR_RETURN(json root, agent_files::read_json_record(path, "struct ClaudeConfig"));
  ClaudeConfig config;
  for (auto& [name, value] : root.items()) {
    if (name != "mcpServers") {
      config.other.emplace(name, std::move(value));
      continue;
    }
    // Null and arrays fail here as well. A file without the member is fine and gives an empty
    // server map.
    if (!value.is_object()) return claude_install_servers_type_error(path);
    for (auto& [server, entry] : value.items())
      config.mcpServers.emplace(server, std::move(entry));
  }
  return config;
}

// The text is put together by hand so that "mcpServers" comes first, which a plain JSON object,
// sorted by key, would not ensure. The member is written even when no server is left.
Status write_claude_config(const fs::path& path, const ClaudeConfig& config) {
  json servers = json::object();
  for (const auto& [name, entry] : config.mcpServers)
    servers[name] = entry;
  std::string text = "{\n  \"mcpServers\": ";
  text += claude_install_indent(agent_files::pretty_json(servers));
  for (const auto& [name, value] : config.other) {
    text += ",\n  ";
    // The name goes through the JSON writer too, so quotes and control characters in it are
    // escaped.
    text += agent_files::pretty_json(json(name));
    text += ": ";
    text += claude_install_indent(agent_files::pretty_json(value));
  }
  text += "\n}";
  return agent_files::write_file(path, text);
}

// ---- the settings file -------------------------------------------------------------------------

Result<json> read_json_object(const fs::path& path) {
  return agent_files::read_json_object(path, "Claude settings must be a JSON object");
}

Status write_json_object(const fs::path& path, const json& object) {
  return agent_files::write_json_object(path, object);
}

std::string shell_quote(std::string_view text) {
  return agent_files::shell_quote(text);
}

// Tells whether a status line command runs the program under its former name, going by the file
// name before the flag. For '/opt/bin/vostrel' --claude-code-statusline the part before the flag
// is trimmed, loses its quotes and has the stem "vostrel", so the answer is true. Without the flag
// the answer is false whatever the program.
bool is_legacy_vostrel_status_line(std::string_view command) {
  const std::size_t mark = command.find(kClaudeInstallStatusLineMark);
  if (mark == std::string_view::npos) return false;
  std::string_view program = common::ascii::trim_space(command.substr(0, mark));
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  // Quotes are stripped singly from each end without being matched, as only the path between them
  // matters.
  while (!program.empty() && quote(program.front()))
    program.remove_prefix(1);
  while (!program.empty() && quote(program.back()))
    program.remove_suffix(1);
  // The last component, whatever separators follow it.
  while (program.size() > 1 && program.back() == '/')
    program.remove_suffix(1);
  const std::string stem = fs::path(program).stem().string();
  return common::ascii::equals_ignoring_case(stem, "vostrel");
}

// Takes out the hooks, status line and permission this program owns and returns whether anything
// changed, so the caller can leave an untouched file unwritten. Members of an unexpected type are
// passed over instead of failing, which keeps an uninstall possible with unusual settings.
bool remove_managed_settings(json& settings) {
  if (!settings.is_object()) return false;
  bool changed = false;

  const auto hooks = settings.find("hooks");
  if (hooks != settings.end() && hooks->is_object()) {
    if (agent_files::remove_owned_handlers(*hooks, kClaudeInstallHookMark)) {
      changed = true;
      // A container goes only when the removal itself emptied it; a "hooks" object that was empty
      // before stays.
      if (hooks->empty()) settings.erase("hooks");
    }
  }

  const auto status_line = settings.find("statusLine");
  if (status_line != settings.end() && status_line->is_object()) {
    const auto command = status_line->find("command");
    // Any command with the flag counts as owned, whatever program path stands before it, so
    // entries from an earlier install location are found too.
    if (command != status_line->end() && command->is_string() &&
        command->get_ref<const std::string&>().find(kClaudeInstallStatusLineMark) !=
            std::string::npos) {
      settings.erase("statusLine");
      changed = true;
    }
  }

  const auto permissions = settings.find("permissions");
  if (permissions != settings.end() && permissions->is_object()) {
    const auto ask = permissions->find("ask");
    if (ask != permissions->end() && ask->is_array()) {
      const std::size_t before = ask->size();
      // Entries are moved into a new array, which leaves the old ones hollow; the array must
      // therefore be put back even when nothing was dropped.
      json kept = json::array();
      for (json& entry : *ask) {
        if (!(entry.is_string() && entry.get_ref<const std::string&>() == kClaudeInstallPermission))
          kept.push_back(std::move(entry));
      }
      *ask = std::move(kept);
      // Equal sizes mean the permission was not there. With "ask" holding only that permission,
      // the array goes, and then "permissions" too if nothing else is in it.
      if (ask->size() != before) {
        changed = true;
        if (ask->empty()) {
          permissions->erase("ask");
          if (permissions->empty()) settings.erase("permissions");
        }
      }
    }
  }
  return changed;
}

// Leaves the emptiness test to rmdir, which refuses a directory with content, so a file added in
// the meantime cannot be lost.
Status remove_dir_if_empty(const fs::path& path) {
  if (::rmdir(path.c_str()) == 0) return ok_status();
  // Saved at once, since later calls may overwrite errno.
  const int error = errno;
  // Already gone and not empty both count as success. POSIX lets a system report a non-empty
  // directory as either ENOTEMPTY or EEXIST.
  if (error == ENOENT || error == ENOTEMPTY || error == EEXIST) return ok_status();
  return Error::from_errno(error).context(fmt::format("failed to remove {}", path.string()));
}

// ---- the install steps -------------------------------------------------------------------------

Result<fs::path> install_memory_skill(const fs::path& root) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path canonical, agent_files::canonical_project(root));
  const fs::path path = memory_skill_path(canonical);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error::from_errno(ec.value(), path.parent_path().string());
  Result<std::optional<std::string>> existing = agent_files::read_file_if_present(path);
  if (!existing.ok()) {
    return std::move(existing).error().context(
        fmt::format("failed to read existing skill {}", path.string()));
  }
  // An up-to-date skill is not rewritten, so repeated installs leave the file alone. Any other
  // content is replaced.
  if (*existing && **existing == kMemorySkillText) return path;
  KELVARIN_TRY_STATUS(agent_files::write_file(path, kMemorySkillText));
  return path;
}

Result<fs::path> install_user_config(const fs::path& root,
                                     const std::optional<fs::path>& config_path) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path path, claude_install_config_path(config_path));
  // Only the check matters here: a root that cannot be resolved fails before the config is read or
  // written.
  KELVARIN_TRY_STATUS(agent_files::canonical_project(root));
  KELVARIN_ASSIGN_OR_RETURN(std::string executable, agent_files::executable_text());
  KELVARIN_ASSIGN_OR_RETURN(ClaudeConfig config, read_claude_config(path));
  // Drops the entry under the former name, so the same server is not listed twice after an
  // upgrade.
  config.mcpServers.erase("vostrel");
  // try_emplace keeps an existing entry, so members the user added to it survive; only "command"
  // and "args" are overwritten.
  json& entry = config.mcpServers.try_emplace("kelvarin", json::object()).first->second;
  if (!entry.is_object()) return Error("Claude MCP server entry must be a JSON object");
  entry["command"] = executable;
  entry["args"] = json::array({"--claude-code-serve", root.string()});
  KELVARIN_TRY_STATUS(write_claude_config(path, config));
  return path;
}

// Merges hooks, permission and status line into the settings. Running it again gives the same
// result, because each part is either looked up before it is added or replaced.
Result<fs::path> install_hook_settings(const fs::path& root,
                                       const std::optional<fs::path>& settings_path) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path path, claude_install_settings_path(settings_path));
  KELVARIN_TRY_STATUS(agent_files::canonical_project(root));
  KELVARIN_ASSIGN_OR_RETURN(std::string executable, agent_files::executable_text());
  KELVARIN_ASSIGN_OR_RETURN(json settings, read_json_object(path));
  const std::string program = shell_quote(executable);

  // emplace inserts only when the key is missing and otherwise gives the present value, so the
  // type check that follows is about what the user's file held.
  json& permissions = settings.emplace("permissions", json::object()).first.value();
  if (!permissions.is_object()) return Error("Claude settings 'permissions' must be an object");
  json& ask = permissions.emplace("ask", json::array()).first.value();
  if (!ask.is_array()) return Error("Claude settings 'permissions.ask' must be an array");
  // Added once only; the user's other entries keep their order.
  if (std::find(ask.begin(), ask.end(), json(kClaudeInstallPermission)) == ask.end()) {
    ask.push_back(json(kClaudeInstallPermission));
  }

  json& hooks = settings.emplace("hooks", json::object()).first.value();
  if (!hooks.is_object()) return Error("Claude settings 'hooks' must be an object");
  for (const ClaudeInstallEvent& event : kClaudeInstallEvents) {
    json& groups = hooks.emplace(event.name, json::array()).first.value();
    if (!groups.is_array()) {
      return Error(fmt::format("Claude hook event '{}' must be an array", event.name));
    }
    json kept = json::array();
    // Drops the groups of earlier installs and bare {} groups, then appends one fresh group. With
    // a user group and an old owned one, the result is the user group followed by the new one, so
    // the hook does not run twice.
    for (json& group : groups) {
      const bool empty_object = group.is_object() && group.empty();
      if (!empty_object && !agent_files::is_owned_group(group, kClaudeInstallHookMark)) {
        kept.push_back(std::move(group));
      }
    }
    kept.push_back(agent_files::hook_group(
        fmt::format("{} {} {}", program, kClaudeInstallHookMark, event.value), event.timeout));
    groups = std::move(kept);
  }

  // The program is already shell-quoted, so a path with blanks stays one word when the command is
  // run.
  const std::string status_command = fmt::format("{} {}", program, kClaudeInstallStatusLineMark);
  const auto status_line = settings.find("statusLine");
  if (status_line == settings.end()) {
    // Each inner pair starts with a string, which makes the JSON library read the list as an
    // object and not as an array of arrays.
    settings["statusLine"] = {
        {"command", status_command}, {"refreshInterval", 2}, {"type", "command"}};
  } else if (status_line->is_object()) {
    const auto command = status_line->find("command");
    // An existing status line is touched only when it runs the program under its former name, and
    // then only its command changes; the user's own one stays.
    if (command != status_line->end() && command->is_string() &&
        is_legacy_vostrel_status_line(command->get_ref<const std::string&>())) {
      *command = status_command;
    }
  }

  // The single write comes after all checks, so an error above leaves the file as it was.
  KELVARIN_TRY_STATUS(write_json_object(path, settings));
  return path;
}

// ---- the uninstall -----------------------------------------------------------------------------

Status uninstall(const fs::path& root, const std::optional<fs::path>& config_path,
                 const std::optional<fs::path>& settings_path) {
  // The parts are undone in turn, config, settings, skill, and the first error ends the run,
  // leaving finished parts removed. Missing files are skipped, so the uninstall can simply be run
  // again.
  KELVARIN_ASSIGN_OR_RETURN(fs::path canonical, agent_files::canonical_project(root));

  KELVARIN_ASSIGN_OR_RETURN(fs::path config_file, claude_install_config_path(config_path));
  if (claude_install_exists(config_file)) {
    KELVARIN_ASSIGN_OR_RETURN(ClaudeConfig config, read_claude_config(config_file));
    // Adding the two counts makes both erasures run. Zero means no entry was there, and the file
    // keeps its own formatting.
    const std::size_t removed =
        config.mcpServers.erase("kelvarin") + config.mcpServers.erase("vostrel");
    if (removed > 0) KELVARIN_TRY_STATUS(write_claude_config(config_file, config));
  }

  KELVARIN_ASSIGN_OR_RETURN(fs::path settings_file, claude_install_settings_path(settings_path));
  if (claude_install_exists(settings_file)) {
    KELVARIN_ASSIGN_OR_RETURN(json settings, read_json_object(settings_file));
    if (remove_managed_settings(settings)) {
      KELVARIN_TRY_STATUS(write_json_object(settings_file, settings));
    }
  }

  const fs::path skill = memory_skill_path(canonical);
  if (claude_install_exists(skill)) {
    Result<std::optional<std::string>> text = agent_files::read_file_if_present(skill);
    if (!text.ok()) {
      return std::move(text).error().context(fmt::format("failed to read {}", skill.string()));
    }
    // Only a skill identical to the installed text is deleted. One the user has edited stays, with
    // a warning, and does not fail the uninstall.
    if (*text && **text == kMemorySkillText) {
      std::error_code ec;
      fs::remove(skill, ec);
      if (ec) {
        return Error::from_errno(ec.value())
            .context(fmt::format("failed to remove {}", skill.string()));
      }
      // Only the skill's own directory is tried; the "skills" and ".claude" directories above it
      // remain.
      KELVARIN_TRY_STATUS(remove_dir_if_empty(skill.parent_path()));
    } else if (*text) {
      claude_install_warn(fmt::format(
          "leaving {} in place because it has no Kelvarin ownership marker\n", skill.string()));
    }
  }
  return ok_status();
}

}  // namespace kelvarin::integrations::claude_code
