// The hook commands of Gemini CLI, AGY, OpenClaw and Jix Runtime through the built program against
// the workspace's real resident service stopped with SIGSTOP, which still takes connections but
// never answers: each command ends at its budget with its agent's own fail-open answer and
// warning, although its worker still waits on the service. Slow: the budget cannot be set below
// 12 seconds, so the four commands run at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One hook command and what it answers when the budget runs out.
struct StalledHookCase {
  std::string name;
  std::vector<std::string> args;
  json input;
  std::string out;
  std::string err;
};

TEST(StalledResidentHooksE2e, EachHookFailsOpenAtItsBudgetWhileTheServiceIsStopped) {
  TempDir home("stalled-hooks-home");
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv config_env("XDG_CONFIG_HOME", (home.path() / ".config").string());
  TempDir project("stalled-hooks");
  const fs::path root = fs::canonical(project.path());
  se_write(root / "README.md", "# Feeder\n\nThe parser cache rebuilds on schema changes.\n");
  se_write(root / ".kelvarin" / "settings.toml", "[hooks]\ntimeout_ms = 12000\n");

  ServerProcess resident({"--resident-server"}, KELVARIN_BINARY, root);
  ASSERT_TRUE(resident.wait_for(".sock\n")) << resident.err();
  ASSERT_EQ(::kill(resident.pid(), SIGSTOP), 0);

  const std::string budget = "hook operation exceeded 12000ms budget\n";
  const json soul = {{"content", "soul"}, {"name", "SOUL.md"}};
  const std::vector<StalledHookCase> cases = {
      {"gemini",
       {"--gemini-cli-hook", "before-agent"},
       {{"session_id", "s1"},
        {"cwd", root.string()},
        {"hook_event_name", "BeforeAgent"},
        {"prompt", "parser cache"}},
       "{}\n",
       "warning: Kelvarin Gemini hook failed open: " + budget},
      {"agy",
       {"--agy-hook", "pre-invocation", root.string()},
       {{"conversationId", "c1"}, {"prompt", "parser cache"}},
       "{}\n",
       "warning: Kelvarin AGY hook failed open: " + budget},
      {"openclaw",
       {"--openclaw-hook", "bootstrap", root.string()},
       {{"event", {{"context", {{"bootstrapFiles", {soul}}}}}}, {"query", "parser cache"}},
       json{{"bootstrapFiles", {soul}}}.dump() + "\n",
       "warning: Kelvarin OpenClaw hook failed open: " + budget},
      {"jix runtime",
       {"--jix-runtime-hook", "agent-turn-start"},
       {{"schemaVersion", 1},
        {"event", "agent_turn_start"},
        {"runId", "r1"},
        {"payload", {{"workspaceRoot", root.string()}, {"userMessage", "parser cache"}}}},
       "{}",
       "warning: Jix Runtime Kelvarin hook failed open: " + budget},
  };

  TempDir inputs("stalled-hooks-input");
  std::vector<ProgramRun> runs(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path stdin_path = inputs.path() / std::to_string(i);
    std::ofstream(stdin_path, std::ios::binary) << cases[i].input.dump();
    threads.emplace_back([&, i, stdin_path] {
      // Well past the budget: a command still waiting then has hung.
      runs[i] = run_program(KELVARIN_BINARY, cases[i].args, nullptr, root,
                            std::chrono::seconds(60), stdin_path.c_str());
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  ::kill(resident.pid(), SIGCONT);
  EXPECT_EQ(resident.finish(true), 0) << resident.err();
  se_stop_residents(root);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_FALSE(runs[i].hung);
    EXPECT_EQ(runs[i].status, 0) << runs[i].err;
    EXPECT_EQ(runs[i].out, cases[i].out);
    EXPECT_EQ(runs[i].err, cases[i].err);
  }
}

}  // namespace
}  // namespace kelvarin::testing
