// Promoting a session recorded by the hooks' recorder (tests/tools/record_event) with the built
// program: the report it prints, the promoted events found by a memory search of the resident
// service, and a resident started by the promotion itself when none is running.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "integrations/session_recording.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSpToolCall = "/provider-memory/mcp/tools/call";

// The hook events of the session "sp-1", as Claude Code's hooks hand them to the recorder.
const std::vector<std::pair<std::string, json>>& sp_hook_events() {
  static const std::vector<std::pair<std::string, json>> events = {
      {"SessionStart", {{"source", "startup"}}},
      {"UserPromptSubmit",
       {{"prompt", "Why does the kestrel scheduler drop the nightly backfill?"}}},
      {"PreToolUse",
       {{"tool_input", {{"command", "grep -rn backfill jobs/"}}}, {"tool_name", "Bash"}}},
      {"PostToolUse", {{"tool_name", "Bash"}, {"tool_response", "jobs/nightly.cfg: backfill=off"}}},
      {"Stop", {{"last_assistant_message", "The nightly config switches backfill off."}}},
      {"SessionEnd", {{"reason", "exit"}}},
  };
  return events;
}

// A workspace with one page and the recorded session "sp-1" of Claude Code.
class SpWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(workspace_.path());
    se_write(root_ / "notes.md", "# Notes\n\nNothing about schedulers here.\n");
    // Recording on, then each event recorded by a process of its own, as the hooks do.
    ASSERT_TRUE(integrations::session_recording::set_recording_state(
                    integrations::session_recording::RecordingProvider::Claude, root_, true)
                    .ok());
    const fs::path payload = root_.parent_path() / (root_.filename().string() + "-payload.json");
    for (const auto& [event, body] : sp_hook_events()) {
      se_write(payload, body.dump());
      const ProgramRun run = run_program(
          KELVARIN_RECORD_EVENT, {"claude", root_.string(), "sp-1", event, payload.string()});
      ASSERT_EQ(run.status, 0) << event << ": " << run.err;
    }
    fs::remove(payload);
  }

  ProgramRun promote() {
    return kelvarin({"--promote-session", "sp-1", "--session-provider", "claude", root_.string()});
  }

  // The printed report: four documents, the start and the end skipped.
  void expect_report(const ProgramRun& run) {
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "{\n"
              "  \"session_id\": \"sp-1\",\n"
              "  \"group_id\": \"claude-session:sp-1\",\n"
              "  \"imported_document_ids\": [\n"
              "    \"session-recording:claude:sp-1:2\",\n"
              "    \"session-recording:claude:sp-1:3\",\n"
              "    \"session-recording:claude:sp-1:4\",\n"
              "    \"session-recording:claude:sp-1:5\"\n"
              "  ],\n"
              "  \"skipped_events\": 2\n"
              "}\n");
  }

  TempDir workspace_{"sp"};
  fs::path root_;
};

TEST_F(SpWorkspace, PromotedEventsAreFoundByTheResidentsSearch) {
  ServerProcess resident({"--resident-server"}, KELVARIN_BINARY, root_);
  ASSERT_TRUE(resident.wait_for(".sock\n")) << resident.err();
  const fs::path socket = se_resident_socket(root_);
  ASSERT_FALSE(socket.empty());

  expect_report(promote());

  const auto post = [&](const std::string& path, const json& body) {
    return se_curl_url("POST", "http://localhost" + path,
                       {"--unix-socket", socket.string(), "-H", "content-type: application/json",
                        "--data-binary", body.dump()});
  };
  // The upsert answers once journaled; the flush waits for its publication.
  ASSERT_EQ(post("/flush", json()).status, 204);
  const CurlAnswer answer = post(kSpToolCall, {{"workspace", root_.string()},
                                               {"provider", "claude"},
                                               {"user_id", "mcp"},
                                               {"tool", "search"},
                                               {"arguments", {{"query", "kestrel scheduler"}}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json found = json::parse(answer.body, nullptr, false);
  ASSERT_TRUE(found.contains("results")) << answer.body;
  ASSERT_FALSE(found.at("results").empty()) << answer.body;
  const json& hit = found.at("results").at(0);
  EXPECT_EQ(hit.at("id"), "session-recording:claude:sp-1:2") << answer.body;
  EXPECT_EQ(hit.at("source"), "kelvarin://claude/session/sp-1/2");
  EXPECT_NE(hit.at("content").get<std::string>().find(
                "Why does the kestrel scheduler drop the nightly backfill?"),
            std::string::npos)
      << answer.body;

  EXPECT_EQ(resident.finish(true), 0) << resident.err();
}

TEST_F(SpWorkspace, PromotionStartsTheResidentWhenNoneRuns) {
  ASSERT_TRUE(se_residents_in(root_).empty());
  const ProgramRun run = promote();
  EXPECT_FALSE(se_residents_in(root_).empty());
  se_stop_residents(root_);
  expect_report(run);
}

}  // namespace
}  // namespace kelvarin::testing
