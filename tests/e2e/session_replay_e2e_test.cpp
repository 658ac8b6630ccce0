// Replaying a recorded session with the built program, against stand-in `codex` and `claude`
// programs first on the search path: the agent's command lines, working folder and environment,
// the printed report, the progress lines on standard error, the archive and the workspace that is
// gone afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/program.hpp"
#include "integrations/session_recording.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
namespace recording = integrations::session_recording;
using nlohmann::json;
using nlohmann::ordered_json;

// Creates the parent folders first and replaces earlier content, so the same payload path can be
// reused for one event after another.
void replay_e2e_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Empty lines are kept as entries. The environment log depends on that: an unset variable still
// takes up its line, and the fixed indexes stay valid.
std::vector<std::string> replay_e2e_lines(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream in(read_whole_file(path));
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// A stand-in agent: logs its arguments, its working folder, its environment and what its home
// held, records the prompt through the hook recorder under the replay's session id, and answers.
void replay_e2e_install(const fs::path& bin, const std::string& program,
                        const std::string& provider_id, const fs::path& logs) {
  const std::string log = (logs / (program + ".log")).string();
  const std::string env_log = (logs / (program + ".env")).string();
  // The script sets its own PATH so that its tools do not depend on the one the replay hands over.
  // The C locale fixes the order in which `ls` lists names, which the test compares as one string.
  std::string script = "#!/bin/sh\nPATH=/usr/bin:/bin\nLC_ALL=C\nexport LC_ALL\n";
  script += "log='" + log + "'\n";
  // Brackets around each argument make the boundaries visible: a prompt with spaces shows as
  // "[exec][Explain lib.rs]". The newline that follows ends the run's line, so one log line is one
  // turn.
  script += "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$log\"; done\n";
  script += "printf '\\n' >> \"$log\"\n";
  // Writes ten lines per run: the working folder, seven variables and two folder listings. It must
  // come before the payload file is created in the home, or the first listing would show that file
  // too.
  script +=
      "{ printf '%s\\n' \"$(pwd)\" \"$HOME\" \"$CODEX_HOME\" \"$XDG_CONFIG_HOME\" "
      "\"$USERPROFILE\" \"$APPDATA\" \"$LOCALAPPDATA\" \"$KELVARIN_REPLAY_SESSION_ID\"; "
      "ls -A \"$HOME\" | tr '\\n' ' '; echo; ls -A | tr '\\n' ' '; echo; } >> '" +
      env_log + "'\n";
  script += "for a in \"$@\"; do last=$a; done\n";
  script += "printf '{\"prompt\":\"%s\"}' \"$last\" > \"$HOME/payload.json\"\n";
  // Exit status 9 turns a failed recording into a failed agent run, so it cannot pass unnoticed as
  // a turn that merely recorded nothing.
  script += std::string("'") + KELVARIN_RECORD_EVENT + "' " + provider_id +
            " \"$(pwd)\" \"$KELVARIN_REPLAY_SESSION_ID\" UserPromptSubmit \"$HOME/payload.json\""
            " || exit 9\n";
  // These two lines are the bytes that `output_bytes` counts. For "Add a test" the answer is 17
  // bytes with its newline, and the session line on standard error is 21; the id in it is what
  // later codex turns must resume.
  script += "echo \"done: $last\"\n";
  script += "echo 'session id: fake-123' >&2\n";
  script += "exit 0\n";
  replay_e2e_write(bin / program, script);
  // The file was created without execute permission, and the replay has to launch it as a program.
  fs::permissions(bin / program, fs::perms::owner_all);
}

// A project whose agent session was recorded by the hook recorder with the recording switched on.
class SessionReplayE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = work_.path() / "project";
    bin_ = work_.path() / "bin";
    logs_ = work_.path() / "logs";
    fs::create_directories(logs_);
    replay_e2e_write(root_ / "src" / "lib.rs", "pub fn answer() -> u32 { 42 }\n");
    replay_e2e_write(root_ / "node_modules" / "left" / "index.js", "module.exports = 1;\n");
    replay_e2e_write(root_ / ".kelvarin-replay-home" / "stale", "from the project\n");
    replay_e2e_install(bin_, "codex", "codex", logs_);
    replay_e2e_install(bin_, "claude", "claude", logs_);
  }

  // Records one SessionStart and then a UserPromptSubmit and a Stop for each prompt, so three
  // prompts give seven events. The recorder runs to its end before the shared payload file is
  // overwritten for the next event.
  void record_session(recording::RecordingProvider provider, const std::string& id,
                      const std::vector<std::string>& prompts) {
    ASSERT_TRUE(recording::set_recording_state(provider, root_, true).ok());
    const std::string provider_id(recording::as_str(provider));
    const fs::path payload = work_.path() / "payload.json";
    std::vector<std::pair<std::string, json>> events = {{"SessionStart", {{"source", "cli"}}}};
    for (const std::string& prompt : prompts) {
      events.push_back({"UserPromptSubmit", {{"prompt", prompt}}});
      events.push_back({"Stop", {{"last_assistant_message", "ok"}}});
    }
    for (const auto& [event, body] : events) {
      replay_e2e_write(payload, body.dump());
      const ProgramRun run = run_program(
          KELVARIN_RECORD_EVENT, {provider_id, root_.string(), id, event, payload.string()});
      ASSERT_EQ(run.status, 0) << event << ": " << run.err;
    }
  }

  // The built program with the stand-ins first on the search path.
  ProgramRun replay(const std::vector<std::string>& args) {
    std::vector<std::string> command = {
        "PATH=" + bin_.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""),
        KELVARIN_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    return run_program("/usr/bin/env", command);
  }

  // Accepts a missing parent folder as well as an empty one, so a replay may leave the parent
  // behind but no workspace in it.
  bool workspaces_gone() const {
    const fs::path parent = root_ / ".kelvarin" / "replay-workspaces";
    return !fs::exists(parent) || fs::is_empty(parent);
  }

  TempDir work_{"replay-e2e"};
  fs::path root_;
  fs::path bin_;
  fs::path logs_;
};

TEST_F(SessionReplayE2e, CodexRunsEachPromptAndResumesTheFirstTurnsSession) {
  record_session(recording::RecordingProvider::Codex, "rec-1",
                 {"Explain lib.rs", "Add a test", "Run the tests"});
  const ProgramRun run =
      replay({"--replay-session", "rec-1", "--session-provider", "codex", root_.string()});
  ASSERT_EQ(run.status, 0) << run.err;

  EXPECT_EQ(
      replay_e2e_lines(logs_ / "codex.log"),
      (std::vector<std::string>{"[exec][Explain lib.rs]", "[exec][resume][fake-123][Add a test]",
                                "[exec][resume][fake-123][Run the tests]"}));

  // The report: ten members in order, two-space indented.
  const ordered_json report = ordered_json::parse(run.out);
  // `ordered_json` keeps the members as printed, whereas plain `json` would sort them; both this
  // list and the comparison with `dump(2)` need the printed order.
  std::vector<std::string> keys;
  for (const auto& item : report.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "baseline_session_id", "replay_session_id",
                                            "replay_archive", "kelvarin_enabled", "exit_code",
                                            "output_bytes", "prompt_count", "recorded_event_count",
                                            "recording_complete"}));
  EXPECT_EQ(run.out, report.dump(2) + "\n");
  EXPECT_EQ(report["provider"], "codex");
  EXPECT_EQ(report["baseline_session_id"], "rec-1");
  const std::string replay_id = report["replay_session_id"];
  EXPECT_TRUE(std::regex_match(replay_id, std::regex("replay-[0-9]+-rec-1"))) << replay_id;
  const fs::path sessions = recording::session_root(recording::RecordingProvider::Codex, root_);
  EXPECT_EQ(report["replay_archive"], (sessions / replay_id).string());
  EXPECT_EQ(report["kelvarin_enabled"], false);
  EXPECT_EQ(report["exit_code"], 0);
  // "done: <prompt>\n" three times, "session id: fake-123\n" three times.
  EXPECT_EQ(report["output_bytes"], 21 + 17 + 20 + 3 * 21);
  EXPECT_EQ(report["prompt_count"], 3);
  EXPECT_EQ(report["recorded_event_count"], 3);
  EXPECT_EQ(report["recording_complete"], true);

  // Each turn ran in the workspace with the isolated home, which started empty.
  const std::vector<std::string> env = replay_e2e_lines(logs_ / "codex.env");
  // Three turns of ten lines each. The indexes below cover the first turn, the one whose home has
  // not been used yet.
  ASSERT_EQ(env.size(), 30u);
  const fs::path workspace = env[0];
  EXPECT_EQ(workspace.parent_path(), root_ / ".kelvarin" / "replay-workspaces");
  EXPECT_TRUE(std::regex_match(workspace.filename().string(), std::regex("replay-[0-9]+-[0-9]+")));
  const fs::path home = workspace / ".kelvarin-replay-home";
  EXPECT_EQ(env[1], home.string());
  EXPECT_EQ(env[2], (home / ".codex").string());
  EXPECT_EQ(env[3], (home / ".config").string());
  EXPECT_EQ(env[4], home.string());
  EXPECT_EQ(env[5], (home / "AppData" / "Roaming").string());
  EXPECT_EQ(env[6], (home / "AppData" / "Local").string());
  EXPECT_EQ(env[7], replay_id);
  // The trailing space is the last newline turned into a space. `.config` is missing from the
  // listing although XDG_CONFIG_HOME names it, so that folder is not created beforehand.
  EXPECT_EQ(env[8], ".codex AppData ");
  // The copy holds the project's files but not its state, its modules or the old home.
  EXPECT_EQ(env[9], ".kelvarin .kelvarin-replay-home src ");

  // The archive: the manifest and the replayed events with the completion event last.
  const fs::path archive = sessions / replay_id;
  const json manifest = json::parse(read_whole_file(archive / "manifest.json"));
  EXPECT_EQ(manifest["status"], "replayed");
  EXPECT_EQ(manifest["replay_of_session_id"], "rec-1");
  // The three recorded prompts plus the completion event.
  EXPECT_EQ(manifest["event_count"], 4);
  const std::vector<std::string> events = replay_e2e_lines(archive / "events.jsonl");
  ASSERT_EQ(events.size(), 4u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(json::parse(events[i])["kind"], "user_prompt") << events[i];
  const json completion = json::parse(events[3]);
  EXPECT_EQ(completion["payload"]["prompt_count"], 3);
  // Holds the answers of the three turns joined in order, without the session lines from standard
  // error, although `output_bytes` counts those too.
  EXPECT_EQ(completion["payload"]["stdout"],
            "done: Explain lib.rs\ndone: Add a test\ndone: Run the tests\n");
  EXPECT_TRUE(workspaces_gone());

  // The progress lines.
  const std::vector<std::string> expected_starts = {"kelvarin replay: starting turn 1/3 (codex)",
                                                    "kelvarin replay: starting turn 2/3 (codex)",
                                                    "kelvarin replay: starting turn 3/3 (codex)"};
  std::vector<std::string> starts;
  size_t finishes = 0;
  std::istringstream err(run.err);
  for (std::string line; std::getline(err, line);) {
    // Start lines are collected and compared whole, in order. Finish lines contain a running time
    // that varies, so they are matched by pattern and counted.
    if (line.starts_with("kelvarin replay: starting")) starts.push_back(line);
    if (std::regex_match(line, std::regex("kelvarin replay: finished turn [123]/3 in "
                                          "[0-9]+\\.[0-9]s \\(ok\\)")))
      ++finishes;
  }
  EXPECT_EQ(starts, expected_starts) << run.err;
  EXPECT_EQ(finishes, 3u) << run.err;
}

TEST_F(SessionReplayE2e, TheSessionCommandReplaysClaudeWithMemoryOn) {
  record_session(recording::RecordingProvider::Claude, "rec-2", {"Summarise the project"});
  const ProgramRun run = replay(
      {"session", "replay", "rec-2", "--provider", "claude", "--enable-kelvarin", root_.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // Compares the whole command line, so an extra or reordered argument fails the test; memory
  // being on must not show up in it.
  EXPECT_EQ(replay_e2e_lines(logs_ / "claude.log"),
            (std::vector<std::string>{"[-p][Summarise the project][--output-format][json]"}));
  const json report = json::parse(run.out);
  EXPECT_EQ(report["provider"], "claude");
  EXPECT_EQ(report["kelvarin_enabled"], true);
  EXPECT_EQ(report["recording_complete"], true);
  // Opens the manifest through the path in the report, which also proves that `replay_archive`
  // points at a real archive.
  const json manifest = json::parse(
      read_whole_file(fs::path(report["replay_archive"].get<std::string>()) / "manifest.json"));
  EXPECT_EQ(manifest["kelvarin_enabled"], true);
  EXPECT_EQ(manifest["status"], "replayed");
  EXPECT_TRUE(workspaces_gone());
}

// Recording works without the agent's program, since the recorder is separate. The replay must
// then fail at launch, which requires that no `agy` is found on the rest of the search path.
TEST_F(SessionReplayE2e, AMissingProgramFailsTheReplay) {
  record_session(recording::RecordingProvider::Agy, "rec-3", {"hello"});
  const ProgramRun run =
      replay({"--replay-session", "rec-3", "--session-provider", "agy", root_.string()});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("failed to launch agy replay process"), std::string::npos) << run.err;
  // The start line is printed before the launch is tried, so it appears even though the turn never
  // ran.
  EXPECT_NE(run.err.find("kelvarin replay: starting turn 1/1 (agy)"), std::string::npos);
  // The workspace has to be removed on the failure path as well.
  EXPECT_TRUE(workspaces_gone());
}

}  // namespace
}  // namespace kelvarin::testing
