// The agents' status-line commands through the built program: both spellings of each, the folder
// the agent's input names, and a memory switch file that cannot be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;

void status_line_e2e_write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs the program in `cwd` with `input` on standard input.
ProgramRun status_line_e2e_run(const std::vector<std::string>& args, const fs::path& cwd,
                               const std::string& input) {
  TempDir dir("status-line-e2e-input");
  const fs::path stdin_path = dir.path() / "stdin";
  status_line_e2e_write(stdin_path, input);
  return run_program(KELVARIN_BINARY, args, nullptr, cwd, std::chrono::seconds(60),
                     stdin_path.c_str());
}

const std::vector<std::vector<std::string>> kClaudeForms = {{"--claude-code-statusline"},
                                                            {"statusline", "claude"}};
const std::vector<std::vector<std::string>> kCodexForms = {{"--codex-statusline"},
                                                           {"statusline", "codex"}};

TEST(StatusLineE2eTest, EmptyInputShowsTheWorkingFoldersDefaults) {
  TempDir cwd("status-line-e2e");
  for (const auto& forms : {kClaudeForms, kCodexForms}) {
    for (const auto& args : forms) {
      SCOPED_TRACE(args.back());
      const ProgramRun run = status_line_e2e_run(args, cwd.path(), "");
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, "Kelvarin:ON | Record:OFF\n");
      EXPECT_EQ(run.err, "");
    }
  }
  EXPECT_FALSE(fs::exists(cwd.path() / ".kelvarin"));
}

TEST(StatusLineE2eTest, TheWorkspaceFolderWinsOverCwd) {
  TempDir cwd("status-line-e2e");
  const fs::path p = cwd.path() / "p";
  const fs::path q = cwd.path() / "q";
  for (const char* provider : {"claude", "codex"}) {
    const std::string state = std::string(".kelvarin/") + provider;
    status_line_e2e_write(p / (state + "-state") / "integration.json", R"({"enabled": false})");
    status_line_e2e_write(p / (state + "-sessions") / "recording.json", R"({"enabled": true})");
    fs::create_directories(q);
  }
  const std::string input =
      R"({"workspace": {"current_dir": ")" + p.string() + R"("}, "cwd": ")" + q.string() + R"("})";
  for (const auto& forms : {kClaudeForms, kCodexForms}) {
    for (const auto& args : forms) {
      SCOPED_TRACE(args.back());
      const ProgramRun run = status_line_e2e_run(args, cwd.path(), input);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, "Kelvarin:OFF | Record:ON\n");
    }
  }
}

TEST(StatusLineE2eTest, AnUnparsableMemorySwitchShowsCheckForClaudeAndFailsCodex) {
  TempDir cwd("status-line-e2e");
  status_line_e2e_write(cwd.path() / ".kelvarin" / "claude-state" / "integration.json", "junk{");
  status_line_e2e_write(cwd.path() / ".kelvarin" / "codex-state" / "integration.json", "junk{");
  for (const auto& args : kClaudeForms) {
    SCOPED_TRACE(args.back());
    const ProgramRun run = status_line_e2e_run(args, cwd.path(), "{}");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Kelvarin:CHECK | Record:CHECK\n");
    EXPECT_EQ(run.err, "");
  }
  for (const auto& args : kCodexForms) {
    SCOPED_TRACE(args.back());
    const ProgramRun run = status_line_e2e_run(args, cwd.path(), "{}");
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
  }
}

TEST(StatusLineE2eTest, InputBeyondTheLimitFailsWithNothingPrinted) {
  TempDir cwd("status-line-e2e");
  std::string input = "{}";
  input.resize(8'388'609, ' ');
  for (const auto& forms : {kClaudeForms, kCodexForms}) {
    const ProgramRun run = status_line_e2e_run(forms.front(), cwd.path(), input);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("hook input exceeds 8388608 bytes"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kelvarin::testing
