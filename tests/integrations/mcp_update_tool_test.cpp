// The update tool with a stubbed installer: argument checks and their replies, the version
// handed to the installer, installer outcomes as text results, and the tool definition.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/mcp_transport.hpp"

namespace kelvarin::integrations::mcp_tools {
namespace update_tool_testing {
namespace {

using mcp_transport::JsonRpcResponse;
using nlohmann::json;

const std::string kUpdMissingVersion =
    "update_kelvarin requires the version shown in the update notice";

TEST(McpUpdateToolTest, ChecksArgumentsBeforeInstalling) {
  struct Case {
    json arguments;
    std::optional<std::string> installed;  // the version handed to the installer
    std::string reply;
  };
  const std::vector<Case> cases = {
      {json{{"version", " 0.7.0 "}}, "0.7.0",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"Updated Kelvarin from 0.6.0 to )"
       R"(0.7.0.","type":"text"}]}})"},
      {json{{"version", "0.7.0"}, {"force", true}}, std::nullopt,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"unknown update_kelvarin )"
       R"(argument: force"}})"},
      {json{{"zz", 1}, {"aa", 2}, {"version", "0.7.0"}}, std::nullopt,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"unknown update_kelvarin )"
       R"(argument: aa"}})"},
      {json::object(), std::nullopt,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":")" + kUpdMissingVersion +
           R"("}})"},
      {json{{"version", 7}}, std::nullopt,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":")" + kUpdMissingVersion +
           R"("}})"},
      {json{{"version", " \t "}}, std::nullopt,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":")" + kUpdMissingVersion +
           R"("}})"},
      {json{{"version", nullptr}}, std::nullopt,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":")" + kUpdMissingVersion +
           R"("}})"},
      {json("0.7.0"), std::nullopt,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":")" + kUpdMissingVersion +
           R"("}})"},
      {json::array({json{{"version", "0.7.0"}}}), std::nullopt,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":")" + kUpdMissingVersion +
           R"("}})"},
      {nullptr, std::nullopt,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":")" + kUpdMissingVersion +
           R"("}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    std::vector<std::string> asked;
    const UpdateInstaller install = [&asked](std::string_view version) -> Result<std::string> {
      asked.emplace_back(version);
      return std::string("Updated Kelvarin from 0.6.0 to 0.7.0.");
    };
    const JsonRpcResponse reply = call_update_tool(json(5), c.arguments, install);
    EXPECT_EQ(mcp_transport::to_json(reply), c.reply);
    if (c.installed) {
      EXPECT_EQ(asked, std::vector<std::string>{*c.installed});
    } else {
      EXPECT_TRUE(asked.empty());
    }
  }
}

TEST(McpUpdateToolTest, AnInstallerFailureIsATextResultWithTheWholeChain) {
  const UpdateInstaller install = [](std::string_view) -> Result<std::string> {
    return Error("npm exited with status 1").context("npm update command failed with exit 1");
  };
  const JsonRpcResponse reply = call_update_tool(json("u-1"), json{{"version", "0.7.1"}}, install);
  EXPECT_FALSE(reply.error.has_value());
  EXPECT_EQ(mcp_transport::to_json(reply),
            R"({"jsonrpc":"2.0","id":"u-1","result":{"content":[{"text":"Kelvarin update was )"
            R"(not installed: npm update command failed with exit 1: npm exited with status )"
            R"(1","type":"text"}]}})");

  const UpdateInstaller refuses = [](std::string_view) -> Result<std::string> {
    return Error("cached update changed; refresh the notice before installing");
  };
  const JsonRpcResponse refused = call_update_tool(std::nullopt, json{{"version", "9"}}, refuses);
  EXPECT_EQ(refused.id, std::nullopt);
  ASSERT_TRUE(refused.result.has_value());
  EXPECT_EQ(refused.result->at("content").at(0).at("text"),
            "Kelvarin update was not installed: cached update changed; refresh the notice before "
            "installing");
}

TEST(McpUpdateToolTest, ArgumentErrorResponseCarriesNoResult) {
  const JsonRpcResponse reply = argument_error_response(json{{"n", 1}}, "unknown tool");
  EXPECT_EQ(mcp_transport::to_json(reply),
            R"({"jsonrpc":"2.0","id":{"n":1},"error":{"code":-32602,"message":"unknown tool"}})");
  EXPECT_EQ(mcp_transport::to_json(argument_error_response(std::nullopt, "x")),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"x"}})");
}

TEST(McpUpdateToolTest, DefinitionIsExact) {
  const std::string expected =
      R"({"description":"Update Kelvarin to the version shown in its update notice. Ask the )"
      R"(user for approval before calling this tool; it runs the package manager or replaces )"
      R"(the managed Kelvarin binary.","inputSchema":{"additionalProperties":false,)"
      R"("properties":{"version":{"description":"The exact available version shown in the )"
      R"(Kelvarin update notice.","type":"string"}},"required":["version"],"type":"object"},)"
      R"("name":"update_kelvarin"})";
  EXPECT_EQ(mcp_transport::to_value(update_tool_definition()).dump(), expected);
}

}  // namespace
}  // namespace update_tool_testing
}  // namespace kelvarin::integrations::mcp_tools
