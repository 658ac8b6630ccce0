#include "integrations/agent_files/agent_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "common/unicode.hpp"

namespace kelvarin::integrations::agent_files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kAgentFilesNoExecutable =
    "failed to locate kelvarin executable; refusing PATH-based installation";
// The largest agent file read: far above any settings file, far below what would hurt.
constexpr std::size_t kAgentFilesMaxBytes = std::size_t{256} << 20;

// The test seam of executable_text: engaged while an override guard lives.
std::optional<std::optional<std::string>>& agent_files_executable_override() {
  static std::optional<std::optional<std::string>> answer;
  return answer;
}

Error agent_files_os_error(int errnum, const fs::path& path) {
  return Error::from_errno(errnum, path.string());
}

// The JSON text of the file, or std::nullopt when the path cannot be examined.
Result<std::optional<std::string>> agent_files_read_examinable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::optional<std::string>();
  return read_file_if_present(path);
}

// The tree of a JSON text whose top-level object names no member twice.
Result<json> agent_files_parse_object(std::string text, std::string_view expected,
                                      std::string_view not_object) {
  KELVARIN_ASSIGN_OR_RETURN(common::json::Document doc,
                            common::json::Document::parse(std::move(text)));
  const common::json::Value root = doc.root();
  if (!root.is_object()) {
    if (!not_object.empty()) return Error(std::string(not_object));
    return common::json::invalid_type(root, expected);
  }
  std::vector<std::string_view> seen;
  for (const common::json::Member& member : root.members()) {
    for (std::string_view name : seen) {
      if (name == member.key()) return common::json::duplicate_field(member);
    }
    seen.push_back(member.key());
  }
  return common::json_tree::to_tree(root);
}

Result<json> agent_files_read(const fs::path& path, std::string_view expected,
                              std::string_view not_object) {
  KELVARIN_ASSIGN_OR_RETURN(std::optional<std::string> text, agent_files_read_examinable(path));
  if (!text) return json::object();
  return agent_files_parse_object(std::move(*text), expected, not_object);
}

bool agent_files_bare_character(char32_t cp) {
  return common::unicode::is_alphanumeric(cp) || cp == U'+' || cp == U'-' || cp == U'.' ||
         cp == U'/' || cp == U'_';
}

// The path to replace: the final target of a symbolic link, else the path itself.
Result<fs::path> agent_files_target(const fs::path& path) {
  fs::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    if (ec || !fs::is_symlink(status)) return target;
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return agent_files_os_error(ec.value(), target);
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return agent_files_os_error(ELOOP, path);
}

Status agent_files_replace(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return agent_files_os_error(ec.value(), folder);

  struct stat existing {};
  std::optional<mode_t> mode;
  if (::stat(target.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode)) return agent_files_os_error(EINVAL, target);
    mode = existing.st_mode & 07777;
  }
  static std::atomic<unsigned> counter{0};
  const fs::path temp =
      folder / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter++);
  common::files::UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return agent_files_os_error(errno, temp);
  auto fail = [&temp](Error error) {
    ::unlink(temp.c_str());
    return error;
  };
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(agent_files_os_error(errno, temp));
  Status written = common::files::write_all(fd.get(), bytes);
  if (!written.ok()) return fail(written.error());
  Status synced = common::files::sync_fd(fd.get());
  if (!synced.ok()) return fail(synced.error());
  Status closed = fd.close();
  if (!closed.ok()) return fail(closed.error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(agent_files_os_error(errno, target));
  return common::files::sync_directory(folder.string());
}

}  // namespace

// ---- JSON files -------------------------------------------------------------------------------

Result<json> read_json_object(const fs::path& path, std::string_view not_object) {
  return agent_files_read(path, "", not_object);
}

Result<json> read_json_record(const fs::path& path, std::string_view expected) {
  return agent_files_read(path, expected, "");
}

std::string pretty_json(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

Status write_json_object(const fs::path& path, const json& object) {
  return write_file(path, pretty_json(object));
}

// ---- whole files ------------------------------------------------------------------------------

Status write_file(const fs::path& path, std::string_view bytes) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path target, agent_files_target(path));
  return agent_files_replace(target, bytes);
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
  common::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return agent_files_os_error(errno, path);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return agent_files_os_error(errno, path);
  if (!S_ISREG(status.st_mode))
    return agent_files_os_error(S_ISDIR(status.st_mode) ? EISDIR : EINVAL, path);
  Result<std::string> text = common::files::read_all(fd.get(), kAgentFilesMaxBytes);
  if (!text.ok()) return agent_files_os_error(text.error().os_error(), path);
  return std::optional<std::string>(std::move(*text));
}

// ---- the project ------------------------------------------------------------------------------

Result<fs::path> canonical_project(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) {
    return Error::from_errno(ec.value())
        .context(fmt::format("failed to canonicalize {}", root.string()));
  }
  return canonical;
}

// ---- command lines ----------------------------------------------------------------------------

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::string shell_quote_if_needed(std::string_view text) {
  bool bare = !text.empty();
  for (const common::unicode::CodePoint& cp : common::unicode::CodePointRange(text)) {
    if (!cp.valid || !agent_files_bare_character(cp.code_point)) {
      bare = false;
      break;
    }
  }
  return bare ? std::string(text) : shell_quote(text);
}

Result<std::string> executable_text() {
  const auto& seam = agent_files_executable_override();
  if (seam) {
    if (*seam) return **seam;
    return Error("no executable path").context(std::string(kAgentFilesNoExecutable));
  }
  std::error_code ec;
  const fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::from_errno(ec.value()).context(std::string(kAgentFilesNoExecutable));
  std::string text = path.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) {
    return Error(fmt::format("{} no longer exists", text.substr(0, text.size() - kDeleted.size())))
        .context(std::string(kAgentFilesNoExecutable));
  }
  if (!common::unicode::is_valid_utf8(text)) {
    return Error("the executable's path is not valid UTF-8")
        .context(std::string(kAgentFilesNoExecutable));
  }
  return text;
}

ExecutableOverride::ExecutableOverride(std::optional<std::string> answer)
    : previous_(std::exchange(agent_files_executable_override(), std::move(answer))) {}

ExecutableOverride::~ExecutableOverride() {
  agent_files_executable_override() = std::move(previous_);
}

// ---- marked Markdown blocks -------------------------------------------------------------------

std::optional<std::pair<std::size_t, std::size_t>> find_block(std::string_view text,
                                                              const Markers& markers) {
  const std::size_t start = text.find(markers.start);
  const std::size_t end = text.find(markers.end);
  if (start == std::string_view::npos || end == std::string_view::npos || end <= start) {
    return std::nullopt;
  }
  return std::pair{start, end + markers.end.size()};
}

std::string splice_block(const std::optional<std::string>& text, std::string_view block,
                         const Markers& markers) {
  block = common::ascii::trim_end_space(block);
  if (!text || common::ascii::is_space_only(*text)) return fmt::format("{}\n", block);
  if (const auto found = find_block(*text, markers)) {
    return fmt::format("{}{}{}", std::string_view(*text).substr(0, found->first), block,
                       std::string_view(*text).substr(found->second));
  }
  return fmt::format("{}\n\n{}\n", common::ascii::trim_end_space(*text), block);
}

std::optional<std::string> cut_block(std::string_view text, const Markers& markers) {
  const auto found = find_block(text, markers);
  if (!found) return std::nullopt;
  return fmt::format("{}{}", text.substr(0, found->first), text.substr(found->second));
}

// ---- hook groups ------------------------------------------------------------------------------

json hook_group(std::string_view command, int timeout, std::optional<std::string_view> matcher) {
  json handler = {{"command", command}, {"timeout", timeout}, {"type", "command"}};
  json group = {{"hooks", json::array({std::move(handler)})}};
  if (matcher) group["matcher"] = *matcher;
  return group;
}

namespace {

bool agent_files_owned_handler(const json& handler, std::string_view mark) {
  if (!handler.is_object()) return false;
  const auto command = handler.find("command");
  return command != handler.end() && command->is_string() &&
         command->get_ref<const std::string&>().find(mark) != std::string::npos;
}

}  // namespace

bool is_owned_group(const json& group, std::string_view mark) {
  if (!group.is_object()) return false;
  const auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  for (const json& handler : *hooks) {
    if (agent_files_owned_handler(handler, mark)) return true;
  }
  return false;
}

bool remove_owned_handlers(json& hooks, std::string_view mark) {
  if (!hooks.is_object()) return false;
  bool changed = false;
  std::vector<std::string> names;
  for (const auto& [name, value] : hooks.items())
    names.push_back(name);
  for (const std::string& name : names) {
    json& groups = hooks[name];
    if (!groups.is_array()) continue;
    bool member_changed = false;
    json kept = json::array();
    for (const json& group : groups) {
      const auto handlers = group.is_object() ? group.find("hooks") : group.end();
      if (!group.is_object() || handlers == group.end() || !handlers->is_array()) {
        kept.push_back(group);
        continue;
      }
      json rest = json::array();
      for (const json& handler : *handlers) {
        if (!agent_files_owned_handler(handler, mark)) rest.push_back(handler);
      }
      const bool lost = rest.size() != handlers->size();
      member_changed = member_changed || lost;
      if (lost && rest.empty()) continue;
      json reduced = group;
      reduced["hooks"] = std::move(rest);
      kept.push_back(std::move(reduced));
    }
    if (!member_changed) continue;
    changed = true;
    if (kept.empty()) {
      hooks.erase(name);
    } else {
      groups = std::move(kept);
    }
  }
  return changed;
}

}  // namespace kelvarin::integrations::agent_files
