// The Dovi Code hook: the record it decodes, the payload it records and the runs that record one
// event, record nothing while recording is off, or fail open with a warning.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "integrations/dovi_code/hooks.hpp"
#include "integrations/session_recording.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::dovi_code::hooks {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;
using nlohmann::json;
using session_recording::RecordingProvider;

// Checks the hook at two levels. Decoding and payload building are called directly on JSON values,
// while the runs go through `run_hook_text` with raw text, a root folder and a temporary stream. A
// run is judged by what it leaves behind: the warning text in that stream and the lines of the
// session's `events.jsonl`. Recording is a state kept per canonical root, so a test that expects
// an event switches it on before the run. The stream reader rewinds first, because writing left
// the position at the end, and closes the stream, so a stream can be read once.
std::string dovi_hook_test_read(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    text.append(buffer, n);
  std::fclose(file);
  return text;
}

// A session that recorded nothing gives an empty list: the stream does not open and the first
// `getline` fails. Tests can therefore count events without checking for the file first. A line
// that is not valid JSON makes `json::parse` throw, which fails the test.
std::vector<json> dovi_hook_test_events(const fs::path& root, const std::string& session) {
  std::vector<json> events;
  std::ifstream in(session_recording::session_root(RecordingProvider::Dovi, root) / session /
                   "events.jsonl");
  for (std::string line; std::getline(in, line);)
    events.push_back(json::parse(line));
  return events;
}

TEST(DoviHookProtocol, DecodesTheRecordOrSaysWhatIsWrong) {
  struct Case {
    const char* name;
    json input;
    std::string error;  // empty: decodes
  };
  // Optional members may be null, but a value of the wrong type is refused by name. The -1 is held
  // by the JSON library as a signed integer, so it fails the unsigned check although it is a whole
  // number.
  const std::vector<Case> cases = {
      {"the two required members", {{"session_id", "s"}, {"hook_event_name", "Stop"}}, ""},
      {"no session_id", {{"hook_event_name", "Stop"}}, "missing member `session_id`"},
      {"no hook_event_name", {{"session_id", "s"}}, "missing member `hook_event_name`"},
      {"session_id a number",
       {{"session_id", 1}, {"hook_event_name", "Stop"}},
       "member `session_id` is not a string"},
      {"nulls count as absent",
       {{"session_id", "s"},
        {"hook_event_name", "Stop"},
        {"model", nullptr},
        {"stop_hook_active", nullptr},
        {"duration_ms", nullptr}},
       ""},
      {"a negative duration",
       {{"session_id", "s"}, {"hook_event_name", "Stop"}, {"duration_ms", -1}},
       "member `duration_ms` is not an unsigned integer"},
      {"stop_hook_active a text",
       {{"session_id", "s"}, {"hook_event_name", "Stop"}, {"stop_hook_active", "yes"}},
       "member `stop_hook_active` is not a boolean"},
      {"not an object", json::array(), "hook input is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DoviHookInput> input = protocol::decode_input(c.input);
    // Success is mapped to the empty text, so one comparison covers both outcomes, and a mismatch
    // prints the actual error.
    EXPECT_EQ(input.ok() ? "" : input.error().to_string(), c.error);
  }
}

TEST(DoviHookProtocol, ThePayloadHoldsEveryKnownMemberAndTheRestInExtra) {
  // Leaves out several known members, such as `prompt` and `turn_id`, to show what the payload
  // puts in their place. `foo` is the one member the decoder does not know.
  const json input = {{"session_id", "s"},   {"transcript_path", "/t.jsonl"},
                      {"cwd", "/w"},         {"hook_event_name", "PostToolUseFailure"},
                      {"model", "m"},        {"tool_input", {{"cmd", "ls"}}},
                      {"tool_use_id", "t1"}, {"is_interrupt", false},
                      {"duration_ms", 12},   {"foo", {1, 2}}};
  Result<DoviHookInput> decoded = protocol::decode_input(input);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  // Absent members appear as null, except `stop_hook_active`, which becomes false. `session_id`,
  // `transcript_path` and `cwd` are known but not part of the payload, so they must not turn up in
  // `extra` either.
  const json expected = {{"duration_ms", 12},
                         {"extra", {{"foo", {1, 2}}}},
                         {"hook_event_name", "PostToolUseFailure"},
                         {"is_interrupt", false},
                         {"last_assistant_message", nullptr},
                         {"model", "m"},
                         {"permission_mode", nullptr},
                         {"prompt", nullptr},
                         {"reason", nullptr},
                         {"source", nullptr},
                         {"stop_hook_active", false},
                         {"tool_input", {{"cmd", "ls"}}},
                         {"tool_response", nullptr},
                         {"tool_use_id", "t1"},
                         {"turn_id", nullptr}};
  EXPECT_EQ(protocol::recorded_payload(*decoded), expected);
}

TEST(DoviHookRun, RecordsOneEventWhenRecordingIsOn) {
  TempDir root("dovi-hook");
  // State and events are looked up under the resolved path, while the run below gets the path as
  // the temporary folder reports it. The two must meet even where the temporary folder lies behind
  // a link.
  const fs::path canonical = fs::canonical(root.path());
  ASSERT_TRUE(
      session_recording::set_recording_state(RecordingProvider::Dovi, canonical, true).ok());
  // The event named here is Stop, but the run is started for PostToolUseFailure. That name occurs
  // nowhere in the input, so finding it in the recorded line proves it came from the argument.
  const json input = {{"session_id", "s-1"},
                      {"hook_event_name", "Stop"},
                      {"last_assistant_message", "done"},
                      {"foo", "bar"}};
  std::FILE* err = std::tmpfile();
  run_hook_text(cli::DoviHook::PostToolUseFailure, input.dump(), root.path(), err);
  EXPECT_EQ(dovi_hook_test_read(err), "");
  const std::vector<json> events = dovi_hook_test_events(canonical, "s-1");
  ASSERT_EQ(events.size(), 1u);
  // `dump` without an indent writes no spaces, which the search for the `extra` text below relies
  // on.
  const std::string line = events[0].dump();
  EXPECT_NE(line.find("PostToolUseFailure"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("extra":{"foo":"bar"})"), std::string::npos) << line;
  EXPECT_NE(line.find("done"), std::string::npos) << line;
}

TEST(DoviHookRun, TheWorkingDirectoryOfTheInputIsTheRoot) {
  TempDir configured("dovi-hook-configured");
  TempDir cwd("dovi-hook-cwd");
  const fs::path canonical = fs::canonical(cwd.path());
  ASSERT_TRUE(
      session_recording::set_recording_state(RecordingProvider::Dovi, canonical, true).ok());
  // `cwd` names a different folder from the root passed to the run, and recording is on only for
  // `cwd`.
  const json input = {
      {"session_id", "s-2"}, {"hook_event_name", "Stop"}, {"cwd", cwd.path().string()}};
  std::FILE* err = std::tmpfile();
  run_hook_text(cli::DoviHook::Stop, input.dump(), configured.path(), err);
  EXPECT_EQ(dovi_hook_test_read(err), "");
  EXPECT_EQ(dovi_hook_test_events(canonical, "s-2").size(), 1u);
  // Not even the session folder may be created under the root that was passed over.
  EXPECT_FALSE(fs::exists(
      session_recording::session_root(RecordingProvider::Dovi, fs::canonical(configured.path()))));
}

TEST(DoviHookRun, RecordsNothingWhileRecordingIsOff) {
  TempDir root("dovi-hook-off");
  // No recording state is set for this root, so this also covers the default. Being off is not a
  // failure, hence the empty warning stream.
  const json input = {{"session_id", "s-3"}, {"hook_event_name", "Stop"}};
  std::FILE* err = std::tmpfile();
  run_hook_text(cli::DoviHook::Stop, input.dump(), root.path(), err);
  EXPECT_EQ(dovi_hook_test_read(err), "");
  EXPECT_TRUE(dovi_hook_test_events(fs::canonical(root.path()), "s-3").empty());
}

TEST(DoviHookRun, FailuresAreWarnings) {
  TempDir root("dovi-hook-fail");
  // Kept unresolved, because the expected message quotes the path just as the input gave it.
  const std::string missing = (root.path() / "gone").string();
  struct Case {
    const char* name;
    std::string input;
    std::string warning;
  };
  // The three cases fail at successive steps: parsing, decoding, then resolving the root. In
  // `{nope` the brace is column 1, so the `n` standing where a quoted key must begin is column 2.
  const std::vector<Case> cases = {
      {"not JSON", "{nope",
       "failed to parse Dovi hook input: key must be a string at line 1 column 2"},
      {"no session_id", R"({"hook_event_name":"Stop"})",
       "failed to decode Dovi hook input: missing member `session_id`"},
      {"a cwd that is gone",
       R"({"session_id":"s","hook_event_name":"Stop","cwd":")" + missing + R"("})",
       "failed to canonicalize " + missing + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stream per case, since reading it closes it.
    std::FILE* err = std::tmpfile();
    run_hook_text(cli::DoviHook::Stop, c.input, root.path(), err);
    // Compares the whole stream, so a failure has to give exactly one warning line, and the run
    // has to return normally instead of throwing.
    EXPECT_EQ(dovi_hook_test_read(err),
              "warning: Kelvarin Dovi hook failed open: " + c.warning + "\n");
  }
}

// These names are keys under `hooks` in the settings file; the hook command there spells the same
// event differently, as in `session-start`.
TEST(DoviHookRun, EventNamesAreTheSettingsMembers) {
  EXPECT_EQ(event_name(cli::DoviHook::SessionStart), "SessionStart");
  EXPECT_EQ(event_name(cli::DoviHook::PostToolUseFailure), "PostToolUseFailure");
  EXPECT_EQ(event_name(cli::DoviHook::SessionEnd), "SessionEnd");
}

}  // namespace
}  // namespace kelvarin::integrations::dovi_code::hooks
