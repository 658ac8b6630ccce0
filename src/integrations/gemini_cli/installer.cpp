/*
 * Writes this program into the Gemini CLI's user settings, as an MCP server entry and as hook
 * commands. Both install functions start with gemini_install_open, which settles the file, the
 * project and the executable and reads the present settings; they then edit that tree in memory
 * and write it back whole as their last step. An error on the way therefore leaves the file as it
 * was. The program's own hook groups are known by a mark in their command, which lets a repeated
 * install replace them instead of adding more.
 */
#include "integrations/gemini_cli/installer.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "common/unicode.hpp"
#include "integrations/agent_files/agent_files.hpp"

namespace kelvarin::integrations::gemini_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Written into each hook command and searched for at the next install, so the two uses must agree:
// with another mark, groups written earlier would no longer be recognised and would stay beside
// the new ones.
constexpr std::string_view kGeminiInstallHookMark = "--gemini-cli-hook";

// `name` is the member under "hooks" in the settings; `value` is the argument that follows the
// mark in the command and tells the program which event it was started for.
struct GeminiInstallEvent {
  std::string_view name;
  std::string_view value;
  bool tool;  // a tool event's group matches every tool
};

constexpr GeminiInstallEvent kGeminiInstallEvents[] = {
    {"SessionStart", "session-start", false},
    {"BeforeAgent", "before-agent", false},
    {"AfterAgent", "after-agent", false},
    {"BeforeModel", "before-model", false},
    {"BeforeToolSelection", "before-tool-selection", false},
    {"BeforeTool", "before-tool", true},
    {"AfterTool", "after-tool", true},
    {"PreCompress", "pre-compress", false},
    {"SessionEnd", "session-end", false},
};

const char* gemini_install_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Plain ranges instead of the library's character classes keep the answer independent of the
// locale, and bytes outside ASCII are refused.
bool gemini_install_bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_';
}

// The tree of a JSON text whose top-level object names no member twice.
Result<json> gemini_install_parse(std::string text, std::string_view not_object) {
  KELVARIN_ASSIGN_OR_RETURN(common::json::Document doc,
                            common::json::Document::parse(std::move(text)));
  const common::json::Value root = doc.root();
  if (!root.is_object()) {
    if (not_object.empty()) return common::json::invalid_type(root, "a map");
    return Error(std::string(not_object));
  }
  // The check must come before the tree is built, since a JSON object there holds one value per
  // name and the other would be lost at the next write. Only the top level is compared; the views
  // point into `doc`, which lives until the return.
  std::vector<std::string_view> seen;
  for (const common::json::Member& member : root.members()) {
    for (std::string_view name : seen) {
      if (name == member.key()) return common::json::duplicate_field(member);
    }
    seen.push_back(member.key());
  }
  return common::json_tree::to_tree(root);
}

// What both steps share: the file, the executable and the settings read from the file.
struct GeminiInstallOpen {
  fs::path path;
  std::string project;
  std::string executable;
  json settings;
};

Result<GeminiInstallOpen> gemini_install_open(const fs::path& root,
                                              const std::optional<fs::path>& path) {
  GeminiInstallOpen open;
  // With a path given, the home folder is not needed and may be unset.
  if (path) {
    open.path = *path;
  } else {
    KELVARIN_ASSIGN_OR_RETURN(open.path, default_settings_path());
  }
  KELVARIN_ASSIGN_OR_RETURN(open.project, canonical_project_text(root));
  KELVARIN_ASSIGN_OR_RETURN(open.executable, agent_files::executable_text());
  KELVARIN_ASSIGN_OR_RETURN(open.settings, read_json_object(open.path));
  return open;
}

}  // namespace

Result<fs::path> home_folder() {
  if (const char* home = gemini_install_env("HOME")) return fs::path(home);
  if (const char* profile = gemini_install_env("USERPROFILE")) return fs::path(profile);
  return Error("HOME or USERPROFILE is not set");
}

Result<fs::path> default_settings_path() {
  KELVARIN_ASSIGN_OR_RETURN(fs::path home, home_folder());
  return home / ".gemini" / "settings.json";
}

Result<std::string> canonical_project_text(const fs::path& root) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path canonical, agent_files::canonical_project(root));
  std::string text = canonical.string();
  // The text becomes a JSON string in the settings, and JSON text has to be UTF-8.
  if (!common::unicode::is_valid_utf8(text)) {
    return Error("path is not valid UTF-8")
        .context(fmt::format("failed to canonicalize {}", root.string()));
  }
  return text;
}

Result<json> read_json_file(const fs::path& path, std::string_view not_object) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return json::object();
  KELVARIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                            agent_files::read_file_if_present(path));
  // No text here means that the file went away between the check above and the read, which is
  // treated like a missing file.
  if (!text || common::ascii::is_space_only(*text)) return json::object();
  return gemini_install_parse(std::move(*text), not_object);
}

Result<json> read_json_object(const fs::path& path) {
  return read_json_file(path, "Gemini settings must contain a JSON object");
}

Status write_json_object(const fs::path& path, const json& object) {
  return agent_files::write_file(path, agent_files::pretty_json(object) + "\n");
}

std::string quote_if_needed(std::string_view path) {
  for (char c : path) {
    if (!gemini_install_bare(c)) return agent_files::shell_quote(path);
  }
  return std::string(path);
}

// Searches the written form, in which quotes and backslashes are escaped, so a mark must be free
// of such characters. Member names are searched as well as values. Writing throws on a string that
// is not UTF-8, hence the catch.
bool json_text_contains(const json& value, std::string_view mark) {
  try {
    return value.dump().find(mark) != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

bool contains_kelvarin_hook(const json& value) {
  return json_text_contains(value, kGeminiInstallHookMark);
}

Result<fs::path> install_user_config(const fs::path& root,
                                     const std::optional<fs::path>& config_path) {
  KELVARIN_ASSIGN_OR_RETURN(GeminiInstallOpen open, gemini_install_open(root, config_path));
  // Inserts the empty object only when the member is missing; an existing one, with its other
  // servers, is kept and edited in place.
  json& servers = open.settings.emplace("mcpServers", json::object()).first.value();
  if (!servers.is_object()) return Error("Gemini mcpServers must be an object");
  servers.erase("vostrel");
  // Replaces the whole entry. The project path is an argument of its own in the array, so it needs
  // no quoting, unlike the executable in a hook command.
  servers["kelvarin"] = {{"args", json::array({"--gemini-cli-serve", open.project})},
                         {"command", open.executable}};
  KELVARIN_TRY_STATUS(write_json_object(open.path, open.settings));
  return open.path;
}

Result<fs::path> install_hook_settings(const fs::path& root,
                                       const std::optional<fs::path>& settings_path) {
  KELVARIN_ASSIGN_OR_RETURN(GeminiInstallOpen open, gemini_install_open(root, settings_path));
  json& hooks = open.settings.emplace("hooks", json::object()).first.value();
  if (!hooks.is_object()) return Error("Gemini hooks must be an object");
  // A hook command is a single string, so a blank in the path would split it: /opt/my app/k
  // becomes '/opt/my app/k' --gemini-cli-hook before-tool.
  const std::string program = quote_if_needed(open.executable);
  for (const GeminiInstallEvent& event : kGeminiInstallEvents) {
    json& groups = hooks.emplace(event.name, json::array()).first.value();
    // Events handled earlier in the loop are changed only in memory at this point, so the file is
    // still untouched.
    if (!groups.is_array())
      return Error(fmt::format("Gemini hook {} must be an array", event.name));
    json kept = json::array();
    for (json& group : groups) {
      // Moving out of the old array is fine because it is replaced as a whole after the loop.
      if (!contains_kelvarin_hook(group)) kept.push_back(std::move(group));
    }
    json handler = {
        {"command", fmt::format("{} {} {}", program, kGeminiInstallHookMark, event.value)},
        {"type", "command"}};
    json group = {{"hooks", json::array({std::move(handler)})}};
    if (event.tool) group["matcher"] = ".*";
    // The program's group goes last, whatever its former place: [A, own, B] becomes [A, B, own].
    kept.push_back(std::move(group));
    groups = std::move(kept);
  }
  KELVARIN_TRY_STATUS(write_json_object(open.path, open.settings));
  return open.path;
}

}  // namespace kelvarin::integrations::gemini_cli
