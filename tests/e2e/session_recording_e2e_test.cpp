// A recorded agent session end to end: each hook event is recorded by a separate process, as the
// agents' hook commands do, and the session's files are checked afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/program.hpp"
#include "integrations/session_recording.hpp"
#include "support/file_modes.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
namespace recording = integrations::session_recording;
using nlohmann::json;

// Returns the parsed records in file order. A newline at the end of the file adds no entry, so the
// size is the number of records, and `json::parse` throws on a blank or broken line, which fails
// the test.
std::vector<json> recording_e2e_lines(const fs::path& path) {
  std::vector<json> out;
  std::istringstream in(read_whole_file(path));
  for (std::string line; std::getline(in, line);)
    out.push_back(json::parse(line));
  return out;
}

// Runs the recorder once for the fixed session "e2e-session". The payload file is named after the
// event, so a second call with the same event overwrites the first one's file.
ProgramRun recording_e2e_record(const fs::path& dir, const fs::path& root, const std::string& event,
                                const json& payload) {
  const fs::path payload_file = dir / (event + ".json");
  // The temporary stream is closed at the end of this statement, so the payload is complete on
  // disk before the recorder starts.
  std::ofstream(payload_file, std::ios::binary) << payload.dump();
  return run_program(KELVARIN_RECORD_EVENT,
                     {"claude", root.string(), "e2e-session", event, payload_file.string()});
}

TEST(SessionRecordingE2e, SixHookProcessesRecordOneSession) {
  TempDir work("recording-e2e");
  const fs::path root = work.path() / "project";
  fs::create_directories(root);

  // Switched off: the events reach only the lifecycle telemetry.
  const ProgramRun off =
      recording_e2e_record(work.path(), root, "SessionStart", {{"source", "startup"}});
  ASSERT_EQ(off.status, 0) << off.err;
  const fs::path sessions = recording::session_root(recording::RecordingProvider::Claude, root);
  EXPECT_FALSE(fs::exists(sessions / "e2e-session"));
  EXPECT_TRUE(fs::exists(root / ".kelvarin" / "provider-telemetry" / "claude.json"));

  // Has to come before the loop: the same SessionStart event left no session folder while
  // recording was off.
  ASSERT_TRUE(
      recording::set_recording_state(recording::RecordingProvider::Claude, root, true).ok());
  const std::vector<std::pair<std::string, json>> hook_events = {
      {"SessionStart", {{"source", "startup"}}},
      {"UserPromptSubmit", {{"prompt", "run the tests"}}},
      {"PreToolUse", {{"tool_name", "Bash"}, {"api_key", "plain-value"}}},
      {"PostToolUse", {{"tool_name", "Bash"}, {"tool_response", {{"stdout", "ok"}}}}},
      {"Stop", {{"stop_hook_active", false}}},
      {"SessionEnd", {{"reason", "exit"}}},
  };
  // The recorder is a new process for every event, so the numbering checked below can continue
  // only through what earlier runs left behind.
  for (const auto& [event, payload] : hook_events) {
    const ProgramRun run = recording_e2e_record(work.path(), root, event, payload);
    ASSERT_EQ(run.status, 0) << event << ": " << run.err;
  }

  const fs::path folder = sessions / "e2e-session";
  const std::vector<json> lines = recording_e2e_lines(folder / "events.jsonl");
  // Fatal on a mismatch, because the loop and the fixed index 2 below read both lists by position.
  ASSERT_EQ(lines.size(), hook_events.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // Numbering starts at 1 and the event sent while recording was off took no number, so the ids
    // run from "e2e-session:SessionStart:1" to "e2e-session:SessionEnd:6".
    EXPECT_EQ(lines[i].at("sequence"), i + 1);
    EXPECT_EQ(lines[i].at("event_id"),
              "e2e-session:" + hook_events[i].first + ":" + std::to_string(i + 1));
    EXPECT_EQ(lines[i].at("provider"), "claude");
  }
  // Index 2 is PreToolUse, the event whose payload has an `api_key`. The member stays in the
  // record with its value replaced, and `redactions` gives its path from the top of the record.
  EXPECT_EQ(lines[2].at("redactions"), json::array({"payload.api_key"}));
  EXPECT_EQ(lines[2].at("payload").at("api_key"), "[REDACTED]");
  const json manifest = json::parse(read_whole_file(folder / "manifest.json"));
  EXPECT_EQ(manifest.at("status"), "completed");
  EXPECT_EQ(manifest.at("event_count"), 6);
  EXPECT_EQ(manifest.at("last_event"), "SessionEnd");
  EXPECT_EQ(mode_of(folder / "events.jsonl"), 0600u);
  EXPECT_EQ(mode_of(folder / "manifest.json"), 0600u);
  EXPECT_FALSE(fs::exists(folder / ".lock"));

  // The turn's usage from the transcript, as the Stop hook records it.
  const fs::path transcript = work.path() / "transcript.jsonl";
  std::ofstream(transcript, std::ios::binary)
      << R"({"message":{"usage":{"input_tokens":12,"output_tokens":3}}})"
      << "\n";
  const ProgramRun usage =
      run_program(KELVARIN_RECORD_EVENT, {"--transcript", "claude", root.string(), "e2e-session",
                                          transcript.string(), "claude-transcript"});
  ASSERT_EQ(usage.status, 0) << usage.err;
  EXPECT_EQ(usage.out, "true\n");
  // The usage goes to the same file as a seventh line, even though SessionEnd has already
  // completed the session.
  const std::vector<json> after = recording_e2e_lines(folder / "events.jsonl");
  ASSERT_EQ(after.size(), 7u);
  EXPECT_EQ(after.back().at("kind"), "turn_usage");
  // The transcript holds no total; 15 is its 12 input tokens plus 3 output tokens.
  EXPECT_EQ(after.back().at("usage").at("total_tokens"), 15);
  EXPECT_EQ(after.back().at("usage").at("source"), "claude-transcript");

  // A provider name the recorder does not know must end in status 1 with a message, not in a
  // silent success.
  const ProgramRun unknown =
      run_program(KELVARIN_RECORD_EVENT, {"nobody", root.string(), "s", "Stop", "/dev/null"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("unknown provider"), std::string::npos) << unknown.err;
}

}  // namespace
}  // namespace kelvarin::testing
