// The session of a front end's server process: where the memory and board tools of an agent that
// names no session, in a workspace whose hooks have marked none active, write and read.
#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/clock.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/hook_paths.hpp"
#include "integrations/mcp_tools.hpp"
#include "services/memory_read_view.hpp"

namespace kelvarin::integrations::mcp_tools {

namespace {

namespace fs = std::filesystem;

// The tools that cannot work without a session: a memory is written into one, and a board tool
// without board_id means the session's own board.
constexpr std::array<std::string_view, 8> kSessionsNeedingTools = {
    "add_memory", "board_open", "board_list", "board_info",
    "board_post", "board_read", "board_get",  "board_search"};

}  // namespace

std::string front_end_session_id(std::string_view provider) {
  // Taken once: every call of one server process lands in the same session, and a later
  // process with the same id (a reused pid) starts at another time.
  static const uint64_t started_ms = common::clock::now_unix_millis_unsigned();
  static const long pid = static_cast<long>(::getpid());
  return fmt::format("{}-mcp-server-{}-{}", provider, pid, started_ms);
}

nlohmann::json with_front_end_session(const fs::path& workspace_root, std::string_view provider,
                                      std::string_view tool, nlohmann::json arguments) {
  if (!arguments.is_object() ||
      std::find(kSessionsNeedingTools.begin(), kSessionsNeedingTools.end(), tool) ==
          kSessionsNeedingTools.end()) {
    return arguments;
  }
  // A session the agent named is the service's to check.
  const auto given = arguments.find("session_id");
  if (given != arguments.end() && !given->is_null()) return arguments;
  // The root as the hooks settle it; an unresolvable one finds no shared memory either.
  std::error_code error;
  fs::path root = fs::canonical(workspace_root, error);
  if (error) root = workspace_root;
  if (services::MemoryReadView::current_session_id_at_path(hook_paths::shared_memory_root(root),
                                                           provider)) {
    return arguments;
  }
  arguments["session_id"] = front_end_session_id(provider);
  return arguments;
}

}  // namespace kelvarin::integrations::mcp_tools
