// The Jix Runtime hook command through the built program against the workspace's real resident
// service (which the hook starts): a tool result handed over as a payload file is stored in pieces
// (its first and last pieces found by later searches) and previewed, a finished turn is stored with
// its credential line redacted, and the start of a later turn recalls both; a workspace without a
// `.kelvarin` folder and refused invocations answer "{}" without starting anything.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/hash.hpp"
#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs `--jix-runtime-hook {event}` in `cwd` with `input` on standard input.
ProgramRun jix_hook_e2e_run(const std::string& event, const fs::path& cwd,
                            const std::string& input) {
  TempDir dir("jix-hook-e2e-input");
  const fs::path stdin_path = dir.path() / "stdin";
  std::ofstream(stdin_path, std::ios::binary) << input;
  return run_program(KELVARIN_BINARY, {"--jix-runtime-hook", event}, nullptr, cwd,
                     std::chrono::minutes(2), stdin_path.c_str());
}

std::string jix_hook_e2e_invocation(const std::string& event, const json& payload) {
  return json{{"schemaVersion", 1}, {"event", event}, {"runId", "run-e2e"}, {"payload", payload}}
      .dump();
}

class JixHookE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / ".kelvarin");
    std::ofstream(root_ / "README.md") << "# Feeder\n\nThe bird feeder project.\n";
  }
  void TearDown() override { se_stop_residents(root_); }

  // Asks at the start of a turn until the context holds `expected` (the resident indexes what it
  // accepted shortly after answering); the last context.
  std::string recall_until(const std::string& message, const std::string& expected) {
    const std::string input = jix_hook_e2e_invocation(
        "agent_turn_start", {{"workspaceRoot", root_.string()}, {"userMessage", message}});
    std::string context;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const ProgramRun run = jix_hook_e2e_run("agent-turn-start", root_, input);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      const json answer = json::parse(run.out, nullptr, false);
      if (run.status != 0 || !answer.is_object()) break;
      if (answer.contains("additionalContext")) {
        context = answer["additionalContext"].get<std::string>();
        if (context.find(expected) != std::string::npos) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return context;
  }

  TempDir home_{"jix-hook-e2e-home"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  TempDir project_{"jix-hook-e2e"};
  fs::path root_ = fs::canonical(project_.path());
};

TEST_F(JixHookE2eTest, AReferencedToolResultIsStoredAndRecalled) {
  const std::string prefix =
      "Jix Runtime tool result\nTool: Read\nInput: {\"file\":\"feeder.log\"}\nResult: ";
  std::string text = "The kestrel feeder auger stalls below zero degrees. ";
  text.resize(70'000 - prefix.size() - 2, 'q');
  // A sentence in the third piece (from byte 65,536 of the content).
  const std::string late = " The osprey perch wobbles in the wind. ";
  text.replace(68'000, late.size(), late);
  const std::string result = json(text).dump();
  const fs::path file = root_ / ".jix" / "hook-payloads" / "result-1.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << result;
  const json payload = {{"workspaceRoot", root_.string()},
                        {"toolName", "Read"},
                        {"toolUseId", "use-1"},
                        {"sessionId", "session-e2e"},
                        {"toolInput", {{"file", "feeder.log"}}},
                        {"payloadReferences",
                         {{"toolResponse",
                           {{"path", file.string()},
                            {"sizeBytes", result.size()},
                            {"encoding", "json"},
                            {"sha256", common::hash::sha256_hex(result)}}}}}};

  const ProgramRun hook =
      jix_hook_e2e_run("post-tool-use", root_, jix_hook_e2e_invocation("post_tool_use", payload));
  ASSERT_EQ(hook.status, 0) << hook.err;
  EXPECT_EQ(hook.err, "");
  ASSERT_FALSE(hook.out.ends_with("\n"));
  const json answer = json::parse(hook.out);
  const std::string context = answer["additionalContext"].get<std::string>();
  const std::string head =
      "Tool evidence from Kelvarin (partial preview). Tool: Read; call: use-1.\n";
  const std::string tail =
      "\nAdditional evidence is searchable in workspace memory; this preview is not an "
      "exhaustive dataset.";
  ASSERT_TRUE(context.starts_with(head));
  ASSERT_TRUE(context.ends_with(tail));
  EXPECT_EQ(context.size() - head.size() - tail.size(), 7'488u);

  const std::string recalled = recall_until("why does the kestrel auger stall", "auger stalls");
  EXPECT_TRUE(recalled.starts_with("Relevant project memory from Kelvarin:\n")) << recalled;
  EXPECT_NE(recalled.find("The kestrel feeder auger stalls below zero"), std::string::npos)
      << recalled;
  const std::string third = recall_until("osprey perch wobbles", "osprey perch wobbles");
  EXPECT_NE(third.find("The osprey perch wobbles in the wind."), std::string::npos) << third;
}

TEST_F(JixHookE2eTest, AFinishedTurnIsStoredRedactedAndRecalled) {
  const std::string token = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  const ProgramRun end = jix_hook_e2e_run(
      "agent-turn-end", root_,
      jix_hook_e2e_invocation("agent_turn_end", {{"workspaceRoot", root_.string()},
                                                 {"userMessage", "Where does the heron nest?"},
                                                 {"assistantResponse",
                                                  "The heron nests by the old mill.\nkey " + token},
                                                 {"turnId", "t1"},
                                                 {"status", "completed"}}));
  ASSERT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "{}");
  EXPECT_EQ(end.err, "");

  // A long message: only its first 4,000 bytes are searched, and the answer stays bounded.
  std::string message = "heron nest mill ";
  message.resize(5'000, 'z');
  const std::string recalled = recall_until(message, "nests by the old mill");
  EXPECT_TRUE(recalled.starts_with("Relevant project memory from Kelvarin:\n")) << recalled;
  EXPECT_NE(recalled.find("nests by the old mill"), std::string::npos) << recalled;
  EXPECT_LE(recalled.size(), 8'000u);
  EXPECT_EQ(recalled.find(token), std::string::npos) << recalled;
}

TEST_F(JixHookE2eTest, UnusableInvocationsAnswerEmptyAndStartNothing) {
  TempDir bare("jix-hook-e2e-bare");
  const ProgramRun outside = jix_hook_e2e_run(
      "agent-turn-start", bare.path(),
      jix_hook_e2e_invocation("agent_turn_start",
                              {{"workspaceRoot", bare.path().string()}, {"userMessage", "heron"}}));
  EXPECT_EQ(outside.status, 0);
  EXPECT_EQ(outside.out, "{}");
  EXPECT_EQ(outside.err, "");
  EXPECT_FALSE(fs::exists(bare.path() / ".kelvarin"));

  const ProgramRun old_schema = jix_hook_e2e_run(
      "run-start", root_,
      json{{"schemaVersion", 0}, {"event", "run_start"}, {"payload", json::object()}}.dump());
  EXPECT_EQ(old_schema.status, 0);
  EXPECT_EQ(old_schema.out, "{}");
  EXPECT_EQ(old_schema.err,
            "warning: Jix Runtime Kelvarin hook failed open: unsupported Jix Runtime hook schema "
            "version 0\n");

  const ProgramRun not_json = jix_hook_e2e_run("run-end", root_, "run");
  EXPECT_EQ(not_json.status, 0);
  EXPECT_EQ(not_json.out, "{}");
  EXPECT_TRUE(not_json.err.starts_with(
      "warning: Jix Runtime Kelvarin hook failed open: failed to parse Jix Runtime hook input: "))
      << not_json.err;
  EXPECT_TRUE(se_residents_in(root_).empty());
}

}  // namespace
}  // namespace kelvarin::testing
