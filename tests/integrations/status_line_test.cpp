// The agents' status lines: which project folder the agent's input names, how the memory and
// recording switches show, and how each agent's command treats a switch it cannot read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "integrations/claude_code.hpp"
#include "integrations/codex.hpp"
#include "integrations/session_recording.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations {
namespace {

namespace fs = std::filesystem;
using session_recording::RecordingProvider;
using testing::TempDir;

void status_line_write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs the rest of the scope in `dir`.
class StatusLineInDirectory {
 public:
  explicit StatusLineInDirectory(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~StatusLineInDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

struct StatusLineRun {
  std::string out;
  std::optional<std::string> error;  // none: success
};

// Runs `command` with `input` as standard input and collects what it prints.
StatusLineRun status_line_run(const std::function<Status()>& command, const std::string& input) {
  TempDir dir("status-line-input");
  status_line_write(dir.path() / "stdin", input);
  const int saved = ::dup(STDIN_FILENO);
  const int fd = ::open((dir.path() / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ::dup2(fd, STDIN_FILENO);
  ::close(fd);
  ::testing::internal::CaptureStdout();
  const Status status = command();
  StatusLineRun run;
  run.out = ::testing::internal::GetCapturedStdout();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  if (!status.ok()) run.error = status.error().to_string();
  return run;
}

fs::path memory_switch(RecordingProvider provider, const fs::path& root) {
  return session_recording::provider_state_dir(provider, root) / "integration.json";
}

fs::path recording_switch(RecordingProvider provider, const fs::path& root) {
  return session_recording::session_root(provider, root) / "recording.json";
}

TEST(StatusLineTest, ShowsTheSwitchesOfTheFolderTheAgentNames) {
  // Folders: "p" and "q" under the working folder; `input` refers to them as {p} and {q}.
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::string> p_memory;     // integration.json of p
    std::optional<std::string> p_recording;  // recording.json of p
    std::string out;
  };
  const Case cases[] = {
      {"empty input: the working folder", "", std::nullopt, std::nullopt,
       "Kelvarin:ON | Record:OFF\n"},
      {"not JSON: the working folder", "{oops", std::nullopt, std::nullopt,
       "Kelvarin:ON | Record:OFF\n"},
      {"current_dir wins over cwd", R"({"workspace": {"current_dir": "{p}"}, "cwd": "{q}"})",
       R"({"enabled": false})", R"({"enabled": true})", "Kelvarin:OFF | Record:ON\n"},
      {"cwd when current_dir is not text", R"({"workspace": {"current_dir": 5}, "cwd": "{p}"})",
       R"({"enabled": false})", std::nullopt, "Kelvarin:OFF | Record:OFF\n"},
      {"cwd alone", R"({"cwd": "{p}"})", R"({"enabled": true})", R"({"enabled": true})",
       "Kelvarin:ON | Record:ON\n"},
      {"enabled as text is not on", R"({"cwd": "{p}"})", std::nullopt, R"({"enabled": "true"})",
       "Kelvarin:ON | Record:OFF\n"},
      {"a memory switch that is not a boolean counts as on", R"({"cwd": "{p}"})",
       R"({"enabled": 0})", std::nullopt, "Kelvarin:ON | Record:OFF\n"},
  };
  for (const auto provider : {RecordingProvider::Claude, RecordingProvider::Codex}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(session_recording::as_str(provider)) + ": " + c.name);
      TempDir dir("status-line");
      StatusLineInDirectory in(dir.path());
      const fs::path p = dir.path() / "p";
      const fs::path q = dir.path() / "q";
      fs::create_directories(p);
      fs::create_directories(q);
      // q says the opposite of everything, so that reading the wrong folder shows.
      status_line_write(memory_switch(provider, q), R"({"enabled": true})");
      status_line_write(recording_switch(provider, q), R"({"enabled": false})");
      if (c.p_memory) status_line_write(memory_switch(provider, p), *c.p_memory);
      if (c.p_recording) status_line_write(recording_switch(provider, p), *c.p_recording);
      std::string input = c.input;
      for (auto [mark, folder] : {std::pair{"{p}", p}, std::pair{"{q}", q}}) {
        const auto at = input.find(mark);
        if (at != std::string::npos) input.replace(at, 3, folder.string());
      }
      const StatusLineRun run =
          status_line_run(provider == RecordingProvider::Claude ? claude_code::run_status_line
                                                                : codex::run_status_line,
                          input);
      EXPECT_FALSE(run.error.has_value()) << *run.error;
      EXPECT_EQ(run.out, c.out);
    }
  }
}

TEST(StatusLineTest, AnUnreadableSwitchShowsAsCheckForClaudeAndFailsForCodex) {
  struct Case {
    std::string name;
    bool broken_memory;
    bool broken_recording;
    std::string claude_out;
  };
  const Case cases[] = {
      {"memory switch", true, false, "Kelvarin:CHECK | Record:CHECK\n"},
      {"both switches", true, true, "Kelvarin:CHECK | Record:CHECK\n"},
      {"recording switch", false, true, "Kelvarin:OFF | Record:OFF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("status-line");
    const std::string input = R"({"cwd": ")" + dir.path().string() + R"("})";
    for (const auto provider : {RecordingProvider::Claude, RecordingProvider::Codex}) {
      status_line_write(memory_switch(provider, dir.path()),
                        c.broken_memory ? "{not json" : R"({"enabled": false})");
      status_line_write(recording_switch(provider, dir.path()),
                        c.broken_recording ? "[1," : R"({"enabled": true})");
    }
    const StatusLineRun claude = status_line_run(claude_code::run_status_line, input);
    EXPECT_FALSE(claude.error.has_value()) << *claude.error;
    EXPECT_EQ(claude.out, c.claude_out);

    const StatusLineRun codex = status_line_run(codex::run_status_line, input);
    EXPECT_TRUE(codex.error.has_value());
    EXPECT_EQ(codex.out, "");
  }
}

TEST(StatusLineTest, InputBeyondTheLimitIsRefusedBeforeAnyOutput) {
  TempDir dir("status-line");
  StatusLineInDirectory in(dir.path());
  std::string input = "{}";
  input.resize(8'388'608, ' ');
  for (const auto command : {claude_code::run_status_line, codex::run_status_line}) {
    const StatusLineRun accepted = status_line_run(command, input);
    EXPECT_FALSE(accepted.error.has_value()) << *accepted.error;
    EXPECT_EQ(accepted.out, "Kelvarin:ON | Record:OFF\n");

    const StatusLineRun refused = status_line_run(command, input + " ");
    EXPECT_EQ(refused.error, "hook input exceeds 8388608 bytes");
    EXPECT_EQ(refused.out, "");

    const StatusLineRun not_text = status_line_run(command, "{\"cwd\": \"\xff\"}");
    EXPECT_TRUE(not_text.error.has_value());
    EXPECT_EQ(not_text.out, "");
  }
}

}  // namespace
}  // namespace kelvarin::integrations
