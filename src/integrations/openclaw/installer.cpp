/*
 * Sets up the OpenClaw side of the integration: it writes a skill, a hook folder and a plugin
 * folder, and merges entries into OpenClaw's JSON configuration. Each step finds its target from
 * an explicit argument or from the user's environment and can run without the others. Generated
 * files are compared with what is on disk first: equal ones are left alone, and ones that do not
 * look like ours are refused unless forced. The configuration steps read the whole object, change
 * their own entries and write it back once at the end. An error ends the step at that point, and
 * files it has already written stay.
 */
#include "integrations/openclaw/installer.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/unicode.hpp"
#include "integrations/agent_files/agent_files.hpp"
#include "integrations/openclaw.hpp"
#include "integrations/openclaw/installer_scripts.hpp"
#include "local_ipc/paths.hpp"

namespace kelvarin::integrations::openclaw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kOcInstallNoHome = "HOME or USERPROFILE is not set";
// The resident service's default address, used when the project names no listener of its own.
constexpr std::string_view kOcInstallDefaultServerUrl = "http://127.0.0.1:8080";
constexpr std::string_view kOcInstallRootContext =
    "failed to canonicalize OpenClaw install root {}";

// HOME, else USERPROFILE (a variable set to the empty text counts as set).
Result<fs::path> oc_install_user_folder() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
  return Error(std::string(kOcInstallNoHome));
}

// The canonical project root, whose text goes into scripts and JSON files and so must be UTF-8:
// a path that is not is refused rather than written with replaced bytes that name another file.
Result<fs::path> oc_install_canonical_root(const fs::path& root, std::string_view context) {
  // The context is a run-time format string, so the compiler does not check it. It gets one
  // argument; a text with a second placeholder would throw.
  const std::string heading = fmt::format(fmt::runtime(context), root.string());
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return Error::from_errno(ec.value()).context(heading);
  if (!common::unicode::is_valid_utf8(canonical.string())) {
    return Error("path is not valid UTF-8").context(heading);
  }
  return canonical;
}

// The member `name` of `parent` (an object), inserted as an empty object when missing; a member
// that is not an object is `error`.
Result<json*> oc_install_object_member(json& parent, std::string_view name,
                                       std::string_view error) {
  // emplace leaves an existing member as it is and returns it, so the user's settings survive.
  // `parent` must already be an object, which is why callers descend one level at a time. An
  // explicit null is not an object and is refused. The returned pointer reaches into `parent` and
  // is good only while that member lives.
  json& member = parent.emplace(std::string(name), json::object()).first.value();
  if (!member.is_object()) return Error(std::string(error));
  return &member;
}

// The fallback is worked out first, so a user folder must be known even when a path is given.
Result<fs::path> oc_install_config_path(const std::optional<fs::path>& config_path) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path fallback, default_config_path());
  return config_path ? *config_path : fallback;
}

// The schema allows no other properties, so a setting that install_plugin_config writes must be
// listed here too.
std::string oc_install_manifest() {
  const auto string_property = [](std::string_view description) {
    return json{{"description", std::string(description)}, {"type", "string"}};
  };
  const json manifest = {
      {"activation", {{"onStartup", true}}},
      {"configSchema",
       {{"additionalProperties", false},
        {"properties",
         {{"projectRoot",
           string_property("The project root that Kelvarin captures OpenClaw sessions for.")},
          {"serverToken", string_property("Optional bearer token for the local Kelvarin server.")},
          {"serverUrl", string_property("URL of the local Kelvarin server.")}}},
        {"type", "object"}}},
      {"id", "kelvarin"},
      {"name", "Kelvarin memory"},
      {"version", KELVARIN_VERSION},
  };
  return manifest.dump() + "\n";
}

// "./index.js" must stay the name under which install_plugin writes the script; "module" makes
// Node load it as an ES module.
std::string oc_install_package() {
  const json package = {{"name", "kelvarin"},
                        {"openclaw", {{"extensions", json::array({"./index.js"})}}},
                        {"type", "module"},
                        {"version", KELVARIN_VERSION}};
  return agent_files::pretty_json(package) + "\n";
}

}  // namespace

// ---- locations ----------------------------------------------------------------------------------

Result<fs::path> openclaw_home() {
  // An empty OPENCLAW_STATE_DIR counts as unset, unlike an empty HOME. The value is used as the
  // folder itself, with no ".openclaw" added.
  const char* state = std::getenv("OPENCLAW_STATE_DIR");
  if (state != nullptr && *state != '\0') return fs::path(state);
  KELVARIN_ASSIGN_OR_RETURN(fs::path user, oc_install_user_folder());
  return user / ".openclaw";
}

// Built from the user folder directly, so OPENCLAW_STATE_DIR moves the hooks and extensions but
// not this default.
Result<fs::path> default_config_path() {
  KELVARIN_ASSIGN_OR_RETURN(fs::path user, oc_install_user_folder());
  return user / ".openclaw" / "openclaw.json";
}

// ---- generated files ----------------------------------------------------------------------------

Status write_install_asset(const fs::path& path, std::string_view contents, bool force) {
  std::error_code ec;
  // Only a regular file is compared; when there is none, the contents go straight to write_file.
  if (fs::is_regular_file(path, ec)) {
    std::string existing;
    Result<std::optional<std::string>> text = agent_files::read_file_if_present(path);
    // A file that cannot be read or is not UTF-8 is treated as empty text. It then holds no
    // marker, so it is refused unless `force` is set.
    if (text.ok() && *text && common::unicode::is_valid_utf8(**text)) existing = std::move(**text);
    // Comes before the marker test, so installing again over equal contents succeeds without a
    // write, marker or not.
    if (existing == contents) return ok_status();
    // The marker alone tells our files from others: a file that still holds it is replaced even if
    // it was edited by hand.
    if (!force && existing.find(kInstallMarker) == std::string::npos) {
      return Error(fmt::format(
          "refusing to overwrite existing {}; it does not look like a kelvarin install; rerun "
          "with --openclaw-force-skill to replace it",
          path.string()));
    }
  }
  return agent_files::write_file(path, contents);
}

// The result includes its quotes, so it goes where an expression stands, not inside quotes: a"b
// becomes "a\"b". Bytes of multi-byte characters are copied unchanged, so the literal is valid
// UTF-8 only if the input is.
std::string js_string_literal(std::string_view text) {
  std::string literal = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the control
    // character test below; the cast prevents that.
    const auto c = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end a line in older JavaScript string literals.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      literal += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // With the loop's own step this passes all three bytes of the character.
      i += 2;
      continue;
    }
    switch (c) {
      case '"':
        literal += "\\\"";
        break;
      case '\\':
        literal += "\\\\";
        break;
      case '\b':
        literal += "\\b";
        break;
      case '\f':
        literal += "\\f";
        break;
      case '\n':
        literal += "\\n";
        break;
      case '\r':
        literal += "\\r";
        break;
      case '\t':
        literal += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          literal += fmt::format("\\u{:04x}", c);
        } else {
          literal.push_back(static_cast<char>(c));
        }
    }
  }
  literal.push_back('"');
  return literal;
}

// Goes through the template once and never searches the inserted text, so a root whose name
// happens to contain a placeholder is not filled in a second time.
std::string fill_handler_template(std::string_view root, std::string_view server_url) {
  const std::string root_literal = js_string_literal(root);
  const std::string url_literal = js_string_literal(server_url);
  std::string script;
  std::size_t from = 0;
  while (true) {
    const std::size_t at_root = kHandlerTemplate.find(kRootPlaceholder, from);
    const std::size_t at_url = kHandlerTemplate.find(kServerUrlPlaceholder, from);
    // npos is the largest value, so the smaller position is the next placeholder of either sort,
    // and npos remains only when neither is left.
    const std::size_t at = std::min(at_root, at_url);
    if (at == std::string_view::npos) break;
    script.append(kHandlerTemplate.substr(from, at - from));
    if (at == at_root) {
      script += root_literal;
      from = at + kRootPlaceholder.size();
    } else {
      script += url_literal;
      from = at + kServerUrlPlaceholder.size();
    }
  }
  script.append(kHandlerTemplate.substr(from));
  return script;
}

// No result means no usable listener is configured. The callers differ in what they do then:
// install_hooks takes the default address, install_plugin_config leaves the setting out.
std::optional<std::string> resident_server_url(const fs::path& canonical_root) {
  const std::optional<std::string> bind = local_ipc::configured_http_bind(canonical_root);
  if (!bind) return std::nullopt;
  const auto parts = local_ipc::split_bind(*bind);
  // The port must be digits only. The test for empty is needed because all_of is true for an empty
  // text.
  if (!parts || parts->second.empty() ||
      !std::all_of(parts->second.begin(), parts->second.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (parts->first.find(':') != std::string::npos) {
    return fmt::format("http://[{}]:{}", parts->first, parts->second);
  }
  return fmt::format("http://{}:{}", parts->first, parts->second);
}

// ---- the configuration file ---------------------------------------------------------------------

Result<json> read_json_object(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Starting from an empty object lets a first install create the configuration.
  if (ec || !fs::exists(status)) return json::object();
  KELVARIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                            agent_files::read_file_if_present(path));
  // A blank file is not valid JSON, so it is answered here before the parser would refuse it.
  if (!text || common::ascii::is_space_only(*text)) return json::object();
  Result<json> object = agent_files::read_json_record(path, "a map");
  // The callers return on this error before they write, so a configuration with comments stays as
  // the user left it.
  if (!object.ok()) {
    return std::move(object).error().context(fmt::format(
        "could not parse {} as JSON (it may use JSON5 features like comments); add the server "
        "manually instead:\n"
        "  openclaw mcp add kelvarin --command <kelvarin-binary> --arg --openclaw-serve --arg "
        "<project-root>\n"
        "  openclaw mcp doctor kelvarin --probe",
        path.string()));
  }
  return object;
}

// The file is printed from the parsed object, so its former spacing and member order are not
// carried over.
Status write_json_object(const fs::path& path, const json& object) {
  return agent_files::write_file(path, agent_files::pretty_json(object) + "\n");
}

// ---- the install steps --------------------------------------------------------------------------

Result<fs::path> install_memory_skill(const std::optional<fs::path>& skills_dir, bool force) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path user, oc_install_user_folder());
  const fs::path folder = skills_dir ? *skills_dir : user / ".openclaw" / "skills";
  const fs::path path = folder / "kelvarin-memory" / "SKILL.md";
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error::from_errno(ec.value(), path.parent_path().string());

  Result<std::optional<std::string>> existing = agent_files::read_file_if_present(path);
  // Stricter than write_install_asset: no marker is looked for, so any difference from the current
  // text, be it an edit or an older skill, needs `force`.
  if (existing.ok() && *existing) {
    if (**existing == kSkillText) return path;
    if (!force) {
      return Error(fmt::format(
          "refusing to overwrite existing OpenClaw skill {}; it appears user-modified; use "
          "--openclaw-force-skill to replace it",
          path.string()));
    }
  }
  KELVARIN_TRY_STATUS(agent_files::write_file(path, kSkillText));
  return path;
}

Result<fs::path> install_hooks(const std::optional<fs::path>& hooks_dir, const fs::path& root,
                               bool force) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path home, openclaw_home());
  const fs::path folder = (hooks_dir ? *hooks_dir : home / "hooks") / "kelvarin";
  // Settled before the first write, so a bad root leaves the hook folder untouched.
  KELVARIN_ASSIGN_OR_RETURN(fs::path canonical,
                            oc_install_canonical_root(root, kOcInstallRootContext));
  KELVARIN_TRY_STATUS(write_install_asset(folder / "HOOK.md", kHookDescription, force));
  // The address is fixed in handler.js at install time. After the project's listener changes, the
  // hook keeps the old address until it is installed again.
  const std::string server_url =
      resident_server_url(canonical).value_or(std::string(kOcInstallDefaultServerUrl));
  KELVARIN_TRY_STATUS(write_install_asset(
      folder / "handler.js", fill_handler_template(canonical.string(), server_url), force));
  return folder;
}

// Takes no project root because these files are the same for each project; the root reaches the
// plugin through install_plugin_config. A refusal at one file leaves those before it written.
Result<fs::path> install_plugin(const std::optional<fs::path>& plugin_dir, bool force) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path home, openclaw_home());
  const fs::path folder = (plugin_dir ? *plugin_dir : home / "extensions") / "kelvarin";
  KELVARIN_TRY_STATUS(
      write_install_asset(folder / "openclaw.plugin.json", oc_install_manifest(), force));
  KELVARIN_TRY_STATUS(write_install_asset(folder / "package.json", oc_install_package(), force));
  KELVARIN_TRY_STATUS(write_install_asset(folder / "index.js", kPluginScript, force));
  return folder;
}

Result<fs::path> install_plugin_config(const fs::path& root,
                                       const std::optional<fs::path>& config_path) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path path, oc_install_config_path(config_path));
  KELVARIN_ASSIGN_OR_RETURN(fs::path canonical,
                            oc_install_canonical_root(root, kOcInstallRootContext));
  KELVARIN_ASSIGN_OR_RETURN(json config, read_json_object(path));
  // From here on the pointers reach into `config`, so it must neither be moved nor reassigned
  // before it is written.
  KELVARIN_ASSIGN_OR_RETURN(
      json * plugins,
      oc_install_object_member(config, "plugins", "OpenClaw plugins must be an object"));
  KELVARIN_ASSIGN_OR_RETURN(
      json * entries,
      oc_install_object_member(*plugins, "entries", "OpenClaw plugins.entries must be an object"));
  // Removes an entry under this other id; erasing by key does nothing when there is none.
  entries->erase("vostrel");
  KELVARIN_ASSIGN_OR_RETURN(
      json * entry,
      oc_install_object_member(*entries, "kelvarin",
                               "OpenClaw plugins.entries.kelvarin must be an object"));
  // projectRoot below is set on each run, while serverUrl is only filled in when absent.
  // Installing for a second project therefore points the one plugin entry at that project but
  // keeps the address already there.
  KELVARIN_ASSIGN_OR_RETURN(
      json * settings,
      oc_install_object_member(*entry, "config",
                               "OpenClaw plugins.entries.kelvarin.config must be an object"));
  (*settings)["projectRoot"] = canonical.string();
  // The plugin reaches the workspace's own resident listener; an address the user chose stays.
  if (!settings->contains("serverUrl")) {
    if (std::optional<std::string> url = resident_server_url(canonical)) {
      (*settings)["serverUrl"] = *url;
    }
  }
  // The only write of this step, after the checks on each level, so a member of the wrong type
  // leaves the file as it was.
  KELVARIN_TRY_STATUS(write_json_object(path, config));
  return path;
}

Result<fs::path> install_user_config(const fs::path& root,
                                     const std::optional<fs::path>& config_path) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path path, oc_install_config_path(config_path));
  KELVARIN_ASSIGN_OR_RETURN(fs::path canonical,
                            oc_install_canonical_root(root, "failed to canonicalize {}"));
  KELVARIN_ASSIGN_OR_RETURN(std::string executable, agent_files::executable_text());
  KELVARIN_ASSIGN_OR_RETURN(json config, read_json_object(path));
  KELVARIN_ASSIGN_OR_RETURN(
      json * mcp, oc_install_object_member(config, "mcp", "OpenClaw mcp must be an object"));
  // Other servers are kept, but the "kelvarin" entry is replaced as a whole, including members a
  // user added to it. Installing for another root thus redirects that single entry.
  KELVARIN_ASSIGN_OR_RETURN(
      json * servers,
      oc_install_object_member(*mcp, "servers", "OpenClaw mcp.servers must be an object"));
  (*servers)["kelvarin"] = {{"args", json::array({"--openclaw-serve", canonical.string()})},
                            {"command", executable}};
  KELVARIN_TRY_STATUS(write_json_object(path, config));
  return path;
}

}  // namespace kelvarin::integrations::openclaw
