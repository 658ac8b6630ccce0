// The hook commands of Gemini CLI, AGY, OpenClaw and Jix Runtime through the built program against
// the workspace's real resident service stopped with SIGSTOP, which still takes connections but
// never answers: each command ends at its budget with its agent's own fail-open answer and
// warning, although its worker still waits on the service. Recall, which reads the stores itself
// and leaves what the service owns alone, answers beside it. Slow: the budget cannot be set below
// 12 seconds, so the commands run at once.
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

TEST(StalledResidentHooksE2e,
     EachHookFailsOpenAtItsBudgetAndRecallAnswersWhileTheServiceIsStopped) {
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
  // Well past the budget: a command still waiting then has hung.
  const std::chrono::seconds limit(60);
  ProgramRun recall;
  ProgramRun recall_serve;
  const fs::path serve_input = inputs.path() / "serve";
  std::ofstream(serve_input, std::ios::binary) << "{\"query\":\"parser cache\"}\n";
  threads.emplace_back([&] {
    recall = run_program(KELVARIN_BINARY, {"recall", "parser cache", root.string()}, nullptr, root,
                         limit);
    recall_serve = run_program(KELVARIN_BINARY, {"recall", "serve", root.string()}, nullptr, root,
                               limit, serve_input.c_str());
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path stdin_path = inputs.path() / std::to_string(i);
    std::ofstream(stdin_path, std::ios::binary) << cases[i].input.dump();
    threads.emplace_back([&, i, stdin_path] {
      runs[i] =
          run_program(KELVARIN_BINARY, cases[i].args, nullptr, root, limit, stdin_path.c_str());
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

  EXPECT_FALSE(recall.hung);
  ASSERT_EQ(recall.status, 0) << recall.err;
  const json answer = json::parse(recall.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << recall.out;
  EXPECT_EQ(answer["query"], "parser cache");
  EXPECT_TRUE(answer["results"].is_array());
  EXPECT_FALSE(recall_serve.hung);
  ASSERT_EQ(recall_serve.status, 0) << recall_serve.err;
  ASSERT_TRUE(recall_serve.out.starts_with("{\"ready\":true}\n")) << recall_serve.out;
  const json served = json::parse(recall_serve.out.substr(15), nullptr, false);
  ASSERT_TRUE(served.is_object()) << recall_serve.out;
  EXPECT_EQ(served["query"], "parser cache");
}

}  // namespace
}  // namespace kelvarin::testing
