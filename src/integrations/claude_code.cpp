#include "integrations/claude_code.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "integrations/hook_input.hpp"
#include "integrations/mcp_front_end.hpp"
#include "integrations/session_recording.hpp"

namespace kelvarin::integrations::claude_code {

namespace {

// The project folder the agent names: "workspace" -> "current_dir", else "cwd", else ".".
std::filesystem::path csl_project_folder(const nlohmann::json& input) {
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

Status csl_print(const std::string& line) {
  if (std::fputs(line.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
    return Error::from_errno(errno, "failed to write the status line");
  }
  return Unit{};
}

}  // namespace

Status run_status_line() {
  using session_recording::RecordingProvider;
  KELVARIN_ASSIGN_OR_RETURN(std::string text, read_bounded_stdin());
  nlohmann::json input = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (input.is_discarded()) input = nullptr;
  const std::filesystem::path project = csl_project_folder(input);

  Result<bool> memory = session_recording::kelvarin_enabled(RecordingProvider::Claude, project);
  if (!memory.ok()) return csl_print("Kelvarin:CHECK | Record:CHECK\n");
  Result<nlohmann::json> recording =
      session_recording::recording_state(RecordingProvider::Claude, project);
  bool recording_on = false;
  if (recording.ok() && recording->is_object()) {
    const auto enabled = recording->find("enabled");
    recording_on = enabled != recording->end() && enabled->is_boolean() && enabled->get<bool>();
  }
  return csl_print(fmt::format("Kelvarin:{} | Record:{}\n", *memory ? "ON" : "OFF",
                               recording_on ? "ON" : "OFF"));
}

ClaudeMcp::ClaudeMcp(std::filesystem::path root)
    : mcp_front_end::AgentMcp(mcp_front_end::kClaudeFrontEnd, std::move(root)) {}

Status run_server(const std::filesystem::path& root, const CorpusWalkLimits& /*limits*/) {
  return mcp_front_end::run_front_end(mcp_front_end::kClaudeFrontEnd, root);
}

Result<std::filesystem::path> install_memory_skill(const std::filesystem::path& /*root*/) {
  return Error("command not available yet: install claude");
}

Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*config_path*/) {
  return Error("command not available yet: install claude");
}

Result<std::filesystem::path> install_hook_settings(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*settings_path*/) {
  return Error("command not available yet: install claude");
}

Status uninstall(const std::filesystem::path& /*root*/,
                 const std::optional<std::filesystem::path>& /*config_path*/,
                 const std::optional<std::filesystem::path>& /*settings_path*/) {
  return Error("command not available yet: uninstall claude");
}

}  // namespace kelvarin::integrations::claude_code
