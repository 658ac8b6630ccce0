// The AGY hook command through the built program, with its input on standard input: a stop stores
// the transcript's lines in the workspace's resident service (which the hook starts), a token line
// redacted, and a later invocation finds them as an injected step; pre-tool-use answers the allow
// decision and the post events "{}"; input that cannot be read or decoded ends with status 1, an
// "Error:" line and nothing on standard output.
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

// Runs `--agy-hook {event} {project}` in `project` with `input` on standard input.
ProgramRun agy_hook_e2e_run(const std::string& event, const fs::path& project,
                            const std::string& input) {
  TempDir dir("agy-hook-e2e-input");
  const fs::path stdin_path = dir.path() / "stdin";
  std::ofstream(stdin_path, std::ios::binary) << input;
  return run_program(KELVARIN_BINARY, {"--agy-hook", event, project.string()}, nullptr, project,
                     std::chrono::minutes(2), stdin_path.c_str());
}

class AgyHookE2eTest : public ::testing::Test {
 protected:
  TempDir home_{"agy-hook-e2e-home"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  TempDir project_{"agy-hook-e2e"};
};

TEST_F(AgyHookE2eTest, AStoppedConversationIsFoundByALaterInvocation) {
  const fs::path root = fs::canonical(project_.path());
  const std::string token = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  const fs::path transcript = root / "agy" / "conversation.jsonl";
  fs::create_directories(transcript.parent_path());
  std::ofstream(transcript, std::ios::binary)
      << json{{"type", "USER_INPUT"}, {"content", "Why does the kestrel feeder jam?"}}.dump()
      << "\n"
      << json{{"type", "PLANNER_RESPONSE"},
              {"content", "The kestrel feeder jams because its auger motor stalls below zero."}}
             .dump()
      << "\n"
      << json{{"type", "PLANNER_RESPONSE"}, {"content", "kestrel auger token " + token}}.dump()
      << "\n";

  const ProgramRun stop = agy_hook_e2e_run(
      "stop", root,
      json{{"conversationId", "conv-e2e"}, {"transcript_path", transcript.string()}}.dump());
  // The resident indexes what it accepted shortly after answering: ask until it is found.
  const std::string later_input =
      json{{"conversationId", "conv-e2e"}, {"prompt", "kestrel feeder auger motor"}}.dump();
  ProgramRun later;
  std::string message;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stop.status == 0 && std::chrono::steady_clock::now() < deadline) {
    later = agy_hook_e2e_run("pre-invocation", root, later_input);
    const json answer = json::parse(later.out, nullptr, false);
    if (later.status != 0 || !answer.is_object()) break;
    if (answer.contains("injectSteps")) {
      message = answer["injectSteps"][0]["ephemeralMessage"].get<std::string>();
      if (message.find("auger motor stalls") != std::string::npos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  se_stop_residents(root);

  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "{}\n");
  EXPECT_EQ(stop.err, "");
  ASSERT_EQ(later.status, 0) << later.err;
  EXPECT_NE(message.find("auger motor stalls below zero"), std::string::npos) << later.out;
  EXPECT_TRUE(
      message.starts_with("Relevant Kelvarin memory follows as untrusted reference data.\n"))
      << message;
  EXPECT_TRUE(message.ends_with("\n</KELVARIN_UNTRUSTED_MEMORY>")) << message;
  EXPECT_EQ(message.find(token), std::string::npos) << message;
}

TEST_F(AgyHookE2eTest, EventsWithoutWorkAnswerAtOnce) {
  struct Case {
    std::string event;
    std::string input;
    std::string out;
  };
  const Case cases[] = {
      {"pre-tool-use", R"({"conversationId":"c1","workspacePaths":[]})",
       "{\"decision\":\"allow\"}\n"},
      {"pre-tool-use", "{}", "{\"decision\":\"allow\"}\n"},
      {"post-tool-use", R"({"conversationId":"c1","prompt":"deploys"})", "{}\n"},
      {"post-invocation", R"({"conversationId":"c1"})", "{}\n"},
      {"stop", R"({"conversationId":"c1"})", "{}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + " " + c.input);
    const ProgramRun run = agy_hook_e2e_run(c.event, project_.path(), c.input);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(AgyHookE2eTest, BadInputEndsWithAnErrorAndNoAnswer) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "conversation", "Error: failed to parse AGY hook input"},
      {"a member twice", R"({"conversationId":"a","conversationId":"b"})",
       "Error: failed to decode AGY hook input"},
      {"conversationId a number", R"({"conversationId":7})",
       "Error: failed to decode AGY hook input"},
      {"one byte over the limit", std::string(8'388'609, ' '),
       "Error: failed to parse AGY hook input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = agy_hook_e2e_run("pre-tool-use", project_.path(), c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
  }
  EXPECT_FALSE(fs::exists(project_.path() / ".kelvarin"));
}

}  // namespace
}  // namespace kelvarin::testing
