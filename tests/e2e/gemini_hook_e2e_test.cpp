// The Gemini CLI hook command through the built program, with its input on standard input: input
// and root errors end with status 1 and print nothing on standard output; an event mismatch warns,
// answers "{}" and is recorded under the command-line event; memory switched off answers "{}"
// without a resident while session end still ends the session; and against the real resident
// service two captures of one session leave one outcome document, the later one, which a later
// prompt gets back as context.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "integrations/session_recording.hpp"
#include "pipeline/config.hpp"
#include "services/memory_service.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
namespace recording = integrations::session_recording;
using nlohmann::json;

// Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes as
// given, and the temporary stream closes at the end of its statement, so the content is written
// out before a program is started on it.
void gemini_e2e_write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs `--gemini-cli-hook {event} {root}` in `root` with `input` on standard input.
ProgramRun gemini_e2e_run(const std::string& event, const fs::path& root,
                          const std::string& input) {
  // The input gets a folder of its own, so no extra file appears in the project under test. The
  // folder object lives until run_program has returned.
  TempDir dir("gemini-hook-e2e-input");
  const fs::path stdin_path = dir.path() / "stdin";
  gemini_e2e_write(stdin_path, input);
  return run_program(KELVARIN_BINARY, {"--gemini-cli-hook", event, root.string()}, nullptr, root,
                     std::chrono::minutes(2), stdin_path.c_str());
}

// The fixed session id puts the calls of one test into one session. Events are spelled
// "BeforeAgent" here but "before-agent" on the command line; callers add a prompt or a transcript
// path.
json gemini_e2e_input(const std::string& event, const fs::path& cwd) {
  return json{{"session_id", "s1"}, {"hook_event_name", event}, {"cwd", cwd.string()}};
}

TEST(GeminiHookE2eTest, BadInputEndsWithStatusOneAndNoAnswer) {
  TempDir project("gemini-hook-e2e");
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // the start of the error report
  };
  // The duplicate member is written as raw text because a json object cannot hold a key twice. The
  // long input is 8 * 1024 * 1024 + 1 = 8388609 bytes, one over the limit; being all spaces it is
  // not JSON either, so the reported cause shows that the limit was met first. The last case uses
  // "/", which lies above the project.
  const std::vector<Case> cases = {
      {"not JSON", "{not json", "Error: failed to parse Gemini hook input\n"},
      {"a member twice", R"({"session_id":"a","session_id":"b","hook_event_name":"BeforeAgent"})",
       "Error: failed to decode Gemini hook input\n\nCaused by:\n    duplicate field "
       "`session_id`"},
      {"session_id a number", R"({"session_id":1,"hook_event_name":"BeforeAgent"})",
       "Error: failed to decode Gemini hook input\n\nCaused by:\n    invalid type: integer `1`, "
       "expected a string"},
      {"over the limit", std::string(8'388'609, ' '),
       "Error: failed to parse Gemini hook input\n\nCaused by:\n    hook input exceeds 8388608 "
       "bytes\n"},
      {"cwd outside the root", gemini_e2e_input("BeforeAgent", "/").dump(),
       "Error: Gemini hook cwd is outside configured project root\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = gemini_e2e_run("before-agent", project.path(), c.input);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the rest of the report may vary.
    EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
  }
}

TEST(GeminiHookE2eTest, EventMismatchWarnsAndIsRecordedUnderTheCommandLineEvent) {
  TempDir project("gemini-hook-e2e");
  // Resolves symbolic links in the temporary path, so the test looks up recordings under the
  // resolved name of the project.
  const fs::path root = fs::canonical(project.path());
  ASSERT_TRUE(
      recording::set_recording_state(recording::RecordingProvider::GeminiCli, root, true).ok());
  // The input claims AfterAgent while the command line below says before-agent, which makes the
  // mismatch.
  json input = gemini_e2e_input("AfterAgent", root);
  input["prompt"] = "why the parser";
  const ProgramRun run = gemini_e2e_run("before-agent", root, input.dump());
  // A mismatch is no failure for the caller: status 0 and an empty JSON object let the agent go
  // on, and only standard error tells of it.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{}\n");
  EXPECT_EQ(run.err, "warning: Kelvarin Gemini hook failed open: Gemini hook event mismatch\n");
  // The session's folder is named after the session id in the input, here "s1".
  const std::string events =
      read_whole_file(recording::session_root(recording::RecordingProvider::GeminiCli, root) /
                      "s1" / "events.jsonl");
  std::istringstream lines(events);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line)) << events;
  const json event = json::parse(line);
  // The id joins session, event and a number. BeforeAgent in the middle comes from the command
  // line; the input's own event would have given s1:AfterAgent:1.
  EXPECT_EQ(event.at("event_id"), "s1:BeforeAgent:1");
  EXPECT_EQ(event.at("payload").at("prompt"), "why the parser");
  // The warning path answers without starting a resident for the project.
  EXPECT_TRUE(se_residents_in(root).empty());
}

TEST(GeminiHookE2eTest, MemoryOffAnswersEmptyAndSessionEndStillEndsTheSession) {
  TempDir project("gemini-hook-e2e");
  const fs::path root = fs::canonical(project.path());
  const fs::path shared = root / ".kelvarin" / "memory";
  fs::create_directories(shared);
  // Switches Kelvarin off for this provider in this project only; the session is still tracked, as
  // the checks below show.
  ASSERT_TRUE(
      recording::set_kelvarin_state(recording::RecordingProvider::GeminiCli, root, false).ok());
  gemini_e2e_write(root / "chat.txt", "a transcript line\n");

  json prompt = gemini_e2e_input("BeforeAgent", root);
  prompt["prompt"] = "parser";
  ProgramRun run = gemini_e2e_run("before-agent", root, prompt.dump());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{}\n");
  EXPECT_EQ(run.err, "");
  {
    // The block ends this service before the next hook runs, so the test holds no open store while
    // another process changes it.
    auto service = services::MemoryService::at_path(shared, pipeline::config::PipelineOptions{});
    ASSERT_TRUE(service.ok()) << service.error().to_string();
    // The prompt hook marked s1 as the current session although it returned no context.
    EXPECT_EQ(service->reads().current_session_id("gemini-cli"), "s1");
  }

  json end = gemini_e2e_input("SessionEnd", root);
  end["transcript_path"] = (root / "chat.txt").string();
  run = gemini_e2e_run("session-end", root, end.dump());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{}\n");
  EXPECT_EQ(run.err, "");
  // Opened anew after the hook has exited, so the answer comes from what session end stored and
  // not from the earlier object.
  auto service = services::MemoryService::at_path(shared, pipeline::config::PipelineOptions{});
  ASSERT_TRUE(service.ok());
  EXPECT_EQ(service->reads().current_session_id("gemini-cli"), std::nullopt);
  EXPECT_TRUE(se_residents_in(root).empty());
}

// Stops the residents started in the project when the test ends, however it ends.
struct GeminiE2eResidents {
  fs::path root;
  // A failed ASSERT returns from the test early, and the destructor still runs then; a stop call
  // on the test's last line would be skipped.
  ~GeminiE2eResidents() { se_stop_residents(root); }
};

TEST(GeminiHookE2eTest, TwoCapturesLeaveTheLaterOutcomeWhichAPromptGetsBack) {
  TempDir project("gemini-hook-e2e");
  const fs::path root = fs::canonical(project.path());
  // Declared after the project folder and so destroyed before it: the residents are stopped while
  // their root still exists.
  GeminiE2eResidents residents{root};
  // Says nothing about herons, so the facts checked below can come only from the captures.
  gemini_e2e_write(root / "notes.md", "# Notes\n\nNothing about birds here.\n");
  const fs::path transcript = root / "chat.json";
  // One input serves both captures. Session and path stay the same and only the transcript's
  // content changes between the runs, so the second must replace the first's document.
  json capture = gemini_e2e_input("AfterAgent", root);
  capture["transcript_path"] = transcript.string();

  // "quarry" occurs in this transcript alone and marks the earlier capture in the last check.
  gemini_e2e_write(transcript, R"([{"content":"The heron was first seen by the quarry"}])");
  ProgramRun run = gemini_e2e_run("after-agent", root, capture.dump());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{}\n");
  EXPECT_EQ(run.err, "");
  gemini_e2e_write(transcript, R"([{"content":"The heron nests by the old mill every spring"}])");
  run = gemini_e2e_run("after-agent", root, capture.dump());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  // Wait until the resident has published what it accepted.
  const CurlAnswer flushed =
      se_curl_url("POST", "http://localhost/flush",
                  {"--unix-socket", se_resident_socket(root).string(), "-H",
                   "content-type: application/json", "--data-binary", "null"});
  // The prompt below is worth asking only once the captures are published; a failed flush ends the
  // test here, before it can look like a wrong answer.
  ASSERT_EQ(flushed.status, 204) << flushed.headers << flushed.body;

  json prompt = gemini_e2e_input("BeforeAgent", root);
  // Both captures mention the heron, so an earlier document that had survived could match this
  // prompt as well.
  prompt["prompt"] = "where does the heron nest";
  run = gemini_e2e_run("before-agent", root, prompt.dump());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const json answer = json::parse(run.out);
  // Must stop the test on failure: the json is const, and operator[] on a const object requires
  // the key to exist.
  ASSERT_TRUE(answer.contains("hookSpecificOutput")) << run.out;
  EXPECT_EQ(answer["hookSpecificOutput"]["hookEventName"], "BeforeAgent");
  const std::string context = answer["hookSpecificOutput"]["additionalContext"];
  // One document, the later capture's (the service stores it with its session date line).
  EXPECT_EQ(context.rfind("\n- Source: gemini-cli://s1/outcome\n", 0), 0u) << context;
  // The context begins with a newline, so its first "- Source:" is at index 1. Searching from 2
  // passes over it, and finding none after that means there is exactly one document.
  EXPECT_EQ(context.find("- Source:", 2), std::string::npos) << context;
  // The newlines on both sides require the sentence to stand as a line of its own, without the
  // JSON of the transcript around it.
  EXPECT_NE(context.find("\nThe heron nests by the old mill every spring\n"), std::string::npos)
      << context;
  EXPECT_EQ(context.find("quarry"), std::string::npos) << context;
}

}  // namespace
}  // namespace kelvarin::testing
