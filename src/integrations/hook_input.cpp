#include "integrations/hook_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

}  // namespace kelvarin::integrations
