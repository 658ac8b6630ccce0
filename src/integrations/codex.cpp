#include "integrations/codex.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "integrations/hook_input.hpp"
#include "integrations/mcp_front_end.hpp"
#include "integrations/session_recording.hpp"

namespace kelvarin::integrations::codex {

namespace {

// The project folder the agent names: "workspace" -> "current_dir", else "cwd", else ".".
std::filesystem::path xsl_project_folder(const nlohmann::json& input) {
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

}  // namespace

Status run_status_line() {
  using session_recording::RecordingProvider;
  KELVARIN_ASSIGN_OR_RETURN(std::string text, read_bounded_stdin());
  nlohmann::json input = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (input.is_discarded()) input = nullptr;
  const std::filesystem::path project = xsl_project_folder(input);

  KELVARIN_ASSIGN_OR_RETURN(bool memory_on,
                            session_recording::kelvarin_enabled(RecordingProvider::Codex, project));
  KELVARIN_ASSIGN_OR_RETURN(nlohmann::json recording,
                            session_recording::recording_state(RecordingProvider::Codex, project));
  bool recording_on = false;
  if (recording.is_object()) {
    const auto enabled = recording.find("enabled");
    recording_on = enabled != recording.end() && enabled->is_boolean() && enabled->get<bool>();
  }
  const std::string line = fmt::format("Kelvarin:{} | Record:{}\n", memory_on ? "ON" : "OFF",
                                       recording_on ? "ON" : "OFF");
  if (std::fputs(line.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
    return Error::from_errno(errno, "failed to write the status line");
  }
  return Unit{};
}

CodexMcp::CodexMcp(std::filesystem::path root)
    : mcp_front_end::AgentMcp(mcp_front_end::kCodexFrontEnd, std::move(root)) {}

Status run_server(const std::filesystem::path& root, const CorpusWalkLimits& /*limits*/) {
  return mcp_front_end::run_front_end(mcp_front_end::kCodexFrontEnd, root);
}

Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*config_path*/) {
  return Error("command not available yet: install codex");
}

Result<std::filesystem::path> install_project_config(const std::filesystem::path& /*root*/) {
  return Error("command not available yet: install codex");
}

Result<std::filesystem::path> install_hook_settings(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*settings_path*/) {
  return Error("command not available yet: install codex");
}

Result<std::filesystem::path> install_memory_policy(const std::filesystem::path& /*root*/) {
  return Error("command not available yet: install codex");
}

Status uninstall(const std::filesystem::path& /*root*/,
                 const std::optional<std::filesystem::path>& /*config_path*/,
                 const std::optional<std::filesystem::path>& /*settings_path*/) {
  return Error("command not available yet: uninstall codex");
}

}  // namespace kelvarin::integrations::codex
