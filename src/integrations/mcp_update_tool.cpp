// The "update_kelvarin" tool: an agent installs, after the user approved it, the release that the
// update notice named. It runs inside the MCP front end, not in the resident service.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/mcp_transport.hpp"
#include "services/updater/install.hpp"

namespace kelvarin::integrations::mcp_tools {

namespace {

using mcp_transport::JsonRpcResponse;
using nlohmann::json;

// The JSON-RPC 2.0 code for invalid params; it marks a call refused for its arguments, before the
// installer runs.
constexpr int64_t kUpdateToolInvalidParamsCode = -32602;

}  // namespace

// Builds a protocol error with `result` left empty, so the reply carries "error" and never both.
// The id is moved into the reply, which lets the client match the refusal to its call.
JsonRpcResponse argument_error_response(std::optional<json> id, std::string message) {
  JsonRpcResponse response;
  response.id = std::move(id);
  response.error = mcp_transport::JsonRpcError{kUpdateToolInvalidParamsCode, std::move(message)};
  return response;
}

// Binds the real installer and leaves all checks to the overload below, which takes the installer
// as a parameter and so can run with another one. The static is built once, on the first call, and
// shared by later calls.
JsonRpcResponse call_update_tool(std::optional<json> id, const json& arguments) {
  static const UpdateInstaller installer = [](std::string_view version) {
    return services::updater::install_cached_update(version);
  };
  return call_update_tool(std::move(id), arguments, installer);
}

// Checks run before `install`, so a refused call changes nothing. For example, {"version":
// "1.2.0", "force": true} is answered with -32602 and names `force`, even though the version is
// present. Every branch that moves `id` returns at once, so it is never used after the move.
JsonRpcResponse call_update_tool(std::optional<json> id, const json& arguments,
                                 const UpdateInstaller& install) {
  if (std::optional<std::string> unknown = first_unknown_argument(arguments, {"version"})) {
    return argument_error_response(std::move(id),
                                   fmt::format("unknown update_kelvarin argument: {}", *unknown));
  }
  const std::optional<std::string> version = trimmed_string(arguments, "version");
  if (!version) {
    return argument_error_response(std::move(id),
                                   "update_kelvarin requires the version shown in the update "
                                   "notice");
  }
  // The installer itself refuses any version other than the one the notice named.
  Result<std::string> installed = install(*version);
  // A failed install is an ordinary text result, not a JSON-RPC error: the arguments were valid,
  // and the agent can read the reason and pass it on to the user.
  if (!installed.ok()) {
    return mcp_transport::text_response(
        std::move(id),
        fmt::format("Kelvarin update was not installed: {}", installed.error().to_string()));
  }
  return mcp_transport::text_response(std::move(id), std::move(installed).value());
}

// The schema mirrors the checks in call_update_tool: `version` is required and
// additionalProperties is false, just as unknown arguments are refused there. Change both
// together, or clients will be told of a shape that the call rejects.
ToolDefinition update_tool_definition() {
  json version = json::object();
  version["type"] = "string";
  version["description"] = "The exact available version shown in the Kelvarin update notice.";
  json properties = json::object();
  properties["version"] = std::move(version);
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = json::array({"version"});
  schema["additionalProperties"] = false;
  return ToolDefinition{
      "update_kelvarin",
      "Update Kelvarin to the version shown in its update notice. Ask the user for approval "
      "before calling this tool; it runs the package manager or replaces the managed Kelvarin "
      "binary.",
      std::move(schema)};
}

}  // namespace kelvarin::integrations::mcp_tools
