// The Claude Code hook command through the built program, with its input on standard input: input
// and root errors end with status 1 and print nothing, while an event mismatch and memory switched
// off answer "{}" and succeed. None of the cases reaches the resident service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;

void claude_hook_e2e_write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs `--claude-code-hook {event}` in `project` with `input` on standard input.
ProgramRun claude_hook_e2e_run(const std::string& event, const fs::path& project,
                               const std::string& input) {
  TempDir dir("claude-hook-e2e-input");
  const fs::path stdin_path = dir.path() / "stdin";
  claude_hook_e2e_write(stdin_path, input);
  return run_program(KELVARIN_BINARY, {"--claude-code-hook", event}, nullptr, project,
                     std::chrono::seconds(60), stdin_path.c_str());
}

std::string claude_hook_e2e_input(const std::string& event, const std::string& cwd) {
  return R"({"session_id":"s-1","hook_event_name":")" + event + R"(","cwd":")" + cwd + R"("})";
}

TEST(ClaudeHookE2eTest, BadInputEndsWithStatusOneAndNoAnswer) {
  TempDir project("claude-hook-e2e");
  const std::string root = fs::canonical(project.path()).string();
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // part of the error line
  };
  const std::vector<Case> cases = {
      {"not JSON", "{not json", "Error: failed to parse Claude hook input"},
      {"over the limit", std::string(8'388'609, ' '), "hook input exceeds 8388608 bytes"},
      {"session_id a number", R"({"session_id":1,"hook_event_name":"PreToolUse"})",
       "Error: failed to decode Claude hook input"},
      {"session_id missing", R"({"hook_event_name":"PreToolUse"})",
       "Error: failed to decode Claude hook input"},
      {"cwd outside the root", claude_hook_e2e_input("PreToolUse", "/"),
       "Error: Claude hook cwd / is outside configured project root " + root},
      {"cwd missing", claude_hook_e2e_input("PreToolUse", root + "/gone"),
       "Error: failed to resolve Claude project root " + root + "/gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = claude_hook_e2e_run("pre-tool-use", project.path(), c.input);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

TEST(ClaudeHookE2eTest, EventMismatchFailsOpen) {
  TempDir project("claude-hook-e2e");
  const std::string root = fs::canonical(project.path()).string();
  const ProgramRun run =
      claude_hook_e2e_run("pre-tool-use", project.path(), claude_hook_e2e_input("Stop", root));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{}\n");
  EXPECT_EQ(run.err,
            "warning: Kelvarin Claude hook failed open: Kelvarin PreToolUse hook: Claude hook "
            "event mismatch: expected PreToolUse, got Stop\n");
}

TEST(ClaudeHookE2eTest, MemorySwitchedOffAnswersEmpty) {
  TempDir project("claude-hook-e2e");
  const std::string root = fs::canonical(project.path()).string();
  claude_hook_e2e_write(project.path() / ".kelvarin" / "claude-state" / "integration.json",
                        R"({"enabled": false})");
  const std::string input =
      R"({"session_id":"s-1","hook_event_name":"PreToolUse","tool_name":"Read","cwd":")" + root +
      R"(","tool_input":{"file_path":"src/parser.cpp"}})";
  for (const std::string event : {"pre-tool-use", "pre-compact"}) {
    SCOPED_TRACE(event);
    const std::string text =
        event == "pre-tool-use" ? input : claude_hook_e2e_input("PreCompact", root);
    const ProgramRun run = claude_hook_e2e_run(event, project.path(), text);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "{}\n");
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace kelvarin::testing
