// Session replay against stand-in agent programs (small shell scripts first on the search path):
// the command lines of every provider, the bounded output reader, the project copy, the
// completeness check, and whole replays that stop early, refuse, record nothing, flood their
// output or carry a very long session id. Each replay leaves no workspace behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/args.hpp"
#include "integrations/session_recording.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::session_recording {
namespace {

namespace fs = std::filesystem;
using cli::SessionProvider;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

// Nineteen bytes: a newline and eighteen characters. The newline matters to the reader test, which
// finds the end of the kept output as the first byte that is not a filler letter.
constexpr std::string_view kReplayTestNotice = "\n[output truncated]";
// 8 MiB, that is 8,388,608 bytes. The cap counts kept output only; the notice comes on top of it.
constexpr size_t kReplayTestCap = size_t{8} << 20;

// Replaces an existing file. The stream is a temporary, so the file is flushed and closed when the
// statement ends, which lets install() make a script executable and run it straight away.
void rt_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, not as an error. The process check and
// the sleeper's pid check both rely on that.
std::string rt_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at "\n" and adds no empty entry for a final newline, so "a\nb\n" gives two lines. A file
// that does not exist gives no lines, which is how calls() reports that no agent ran.
std::vector<std::string> rt_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// ---- command lines ------------------------------------------------------------------------------

struct CommandCase {
  RecordingProvider provider;
  std::string prompt;
  // Counted from 1. It picks the resume form for codex and appears in the refusal text.
  std::uint64_t turn;
  // The id codex gave on its first turn. It is needed only from the second codex turn on; without
  // it that turn is refused.
  std::optional<std::string> codex_id;
  std::vector<std::string> argv;  // empty when refused
  std::string error;
};

TEST(SessionReplayCommandLine, EveryProviderTurnAndRefusal) {
  using P = RecordingProvider;
  // The table pairs command lines with refusals. Claude, gemini and agy use the same form on first
  // and later turns, while codex changes from "exec first" to "exec resume abc-1 next". A prompt
  // starting with "-" is refused because the program would read it as an option, but " x -y "
  // passes since its first character is a space.
  const std::vector<CommandCase> cases = {
      {P::Claude, "fix it", 1, {}, {"claude", "-p", "fix it", "--output-format", "json"}, ""},
      {P::Claude, "again", 3, {}, {"claude", "-p", "again", "--output-format", "json"}, ""},
      {P::Codex, "first", 1, {}, {"codex", "exec", "first"}, ""},
      {P::Codex, "next", 2, "abc-1", {"codex", "exec", "resume", "abc-1", "next"}, ""},
      {P::Codex,
       "next",
       2,
       {},
       {},
       "Codex replay could not find the provider session ID from the first turn"},
      {P::GeminiCli, "g", 1, {}, {"gemini", "-p", "g", "--output-format", "stream-json"}, ""},
      {P::Agy, "a b", 2, {}, {"agy", "-p", "a b", "--output-format", "stream-json"}, ""},
      // A prompt is one argument, passed unchanged, white space and all.
      {P::Claude, " x -y ", 1, {}, {"claude", "-p", " x -y ", "--output-format", "json"}, ""},
      {P::Dovi, "p", 1, {}, {}, "session replay is not yet supported for Dovi Code"},
      {P::OpenClaw, "p", 1, {}, {}, "session replay is not supported for the OpenClaw provider"},
      {P::Hermes, "p", 1, {}, {}, "session replay is not supported for the Hermes provider"},
      {P::QuorelRuntime,
       "p",
       1,
       {},
       {},
       "session replay is not supported for the Jix Runtime provider"},
      {P::Codex,
       "--yolo",
       1,
       {},
       {},
       "recorded prompt 1 begins with \"-\" and cannot be passed to codex safely"},
      {P::Claude,
       "-p",
       4,
       {},
       {},
       "recorded prompt 4 begins with \"-\" and cannot be passed to claude safely"},
      {P::GeminiCli,
       "-",
       2,
       {},
       {},
       "recorded prompt 2 begins with \"-\" and cannot be passed to gemini safely"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(std::string(as_str(c.provider)) + " turn " + std::to_string(c.turn) + " " +
                 c.prompt);
    Result<std::vector<std::string>> argv =
        replay_command_line(c.provider, c.prompt, c.turn, c.codex_id);
    // An empty error marks a case that must give a command line; otherwise the full error text is
    // compared, so a changed wording fails here.
    if (c.error.empty()) {
      ASSERT_TRUE(argv.ok()) << argv.error().to_string();
      EXPECT_EQ(*argv, c.argv);
    } else {
      ASSERT_FALSE(argv.ok());
      EXPECT_EQ(argv.error().to_string(), c.error);
    }
  }
}

// ---- the bounded reader -------------------------------------------------------------------------

TEST(SessionReplayBoundedReader, NoStreamGivesNothing) {
  // A negative descriptor stands for a stream that was never opened and reads as empty output, not
  // as an error.
  Result<std::string> read = bounded_reader(-1);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "");
}

// The reader gets the non-blocking end of a pipe, as a child's output is handed over; the writer
// on the other end blocks whenever the pipe is full, so it finishes only when everything is read.
TEST(SessionReplayBoundedReader, DrainsANonBlockingPipeAndKeepsTheCap) {
  struct Case {
    size_t bytes;
    bool truncated;
  };
  // The sizes cover an empty stream, 70,000 bytes (more than the usual 65,536 byte pipe buffer, so
  // the writer has to wait for the reader), exactly the cap, one byte over it, and 20 MiB. Exactly
  // the cap must not be marked as truncated; one byte more must be.
  for (const Case c : {Case{0, false}, Case{70'000, false}, Case{kReplayTestCap, false},
                       Case{kReplayTestCap + 1, true}, Case{size_t{20} << 20, true}}) {
    SCOPED_TRACE(c.bytes);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The two ends of a pipe have separate status flags, so only the reading end becomes
    // non-blocking and the writer still waits when the pipe is full. The old flags are read first
    // so that they are kept.
    ASSERT_EQ(::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK), 0);
    size_t written = 0;
    // The writer needs its own thread: on one thread, a write larger than the pipe buffer would
    // block before the reader ever started. It closes its end when done, which is what gives the
    // reader its end of file.
    std::thread writer([&written, fd = ends[1], bytes = c.bytes] {
      const std::string block(4096, 'z');
      while (written < bytes) {
        const size_t n = std::min(block.size(), bytes - written);
        const ssize_t got = ::write(fd, block.data(), n);
        if (got <= 0) break;
        written += static_cast<size_t>(got);
      }
      ::close(fd);
    });
    Result<std::string> read = bounded_reader(ends[0]);
    // Joining comes before the reading end is closed, because a write to a pipe without a reader
    // raises SIGPIPE and would end the test program. It also makes `written` safe to read on this
    // thread.
    writer.join();
    ::close(ends[0]);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    // Shows that the reader goes on reading past the cap and throws the rest away. In the 20 MiB
    // case all 20,971,520 bytes must leave the pipe though only 8,388,608 are kept; a reader that
    // stopped at the cap would leave the writer blocked and the join above waiting.
    EXPECT_EQ(written, c.bytes);
    const size_t kept = std::min(c.bytes, kReplayTestCap);
    // For one byte over the cap this is 8,388,608 + 19 = 8,388,627; at or below the cap it is just
    // the bytes written. It is an ASSERT because the checks below index by `kept`.
    ASSERT_EQ(read->size(), kept + (c.truncated ? kReplayTestNotice.size() : 0));
    // The kept part must be all filler. In a truncated result the first other byte is the notice's
    // newline, at index `kept`; in a whole or empty one there is none.
    EXPECT_EQ(read->find_first_not_of('z'), c.truncated ? kept : std::string::npos);
    if (c.truncated) {
      EXPECT_EQ(read->substr(kept), kReplayTestNotice);
    }
  }
}

// ---- the project copy ---------------------------------------------------------------------------

TEST(SessionReplayCopyTree, CopiesFilesAndFoldersButNotStateLinksOrBuildOutput) {
  TempDir dir("replay-copy");
  const fs::path source = dir.path() / "project";
  rt_write(source / "README.md", "read me");
  rt_write(source / "src" / "deep" / "main.rs", "fn main() {}");
  rt_write(source / "run.sh", "#!/bin/sh\n");
  fs::permissions(source / "run.sh", fs::perms::owner_all);
  // A skipped name counts at any depth, not just at the top: src/target is absent from the
  // expected list although src itself is copied.
  rt_write(source / "src" / "target" / "inner.txt", "nested build output");
  // Names are compared whole, so .gitignore is copied even though .git is skipped.
  rt_write(source / ".gitignore", "target\n");
  for (const char* skipped : {"node_modules", "target", ".git", ".kelvarin"})
    rt_write(source / skipped / "file", "never copied");
  rt_write(dir.path() / "outside.txt", "outside");
  // One link to a file and one to a folder. The folder link points at the parent of the project,
  // so a copy that followed it would enter the project again, and the destination as well.
  fs::create_symlink(dir.path() / "outside.txt", source / "link.txt");
  fs::create_directory_symlink(dir.path(), source / "linked-folder");

  const fs::path destination = dir.path() / "copy";
  fs::create_directories(destination);
  ASSERT_TRUE(copy_replay_tree(source, destination).ok());

  std::vector<std::string> copied;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(destination))
    copied.push_back(fs::relative(entry.path(), destination).string());
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{".gitignore", "README.md", "run.sh", "src",
                                              "src/deep", "src/deep/main.rs"}));
  EXPECT_EQ(rt_read(destination / "src" / "deep" / "main.rs"), "fn main() {}");
  // The execute bit must survive the copy, or a replayed agent could not run the project's
  // scripts. The mask leaves only the nine permission bits to compare.
  EXPECT_EQ(fs::status(destination / "run.sh").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST(SessionReplayCopyTree, AMissingSourceIsAnError) {
  TempDir dir("replay-copy-missing");
  EXPECT_FALSE(copy_replay_tree(dir.path() / "absent", dir.path()).ok());
}

// ---- the completeness check ---------------------------------------------------------------------

TEST(SessionReplayRecordingComplete, NeedsAnAgentEventAndAPromptWhenPromptsWereReplayed) {
  const std::string prompt = R"({"kind":"user_prompt","payload":{"prompt":"p"}})";
  const std::string tool = R"({"kind":"tool_call","payload":{}})";
  // The event a replay appends about itself. It is a "provider_event" with the replayed session's
  // id, and it must not count as a sign that the agent's hooks worked.
  const std::string marker =
      R"({"kind":"provider_event","payload":{"replay_of_session_id":"s","prompt_count":1}})";
  struct Case {
    std::optional<std::string> file;  // no file at all when absent
    std::uint64_t prompt_count;
    bool complete;
  };
  // With prompts replayed, at least one recorded prompt is needed, but not one for each: a tool
  // call and a single prompt satisfy a count of 2. With a count of 0 a tool call alone is enough.
  // Lines that are not JSON or not UTF-8 are passed over, and the last case shows that a prompt is
  // itself an agent event and that a final line needs no newline.
  const std::vector<Case> cases = {
      {std::nullopt, 1, false},
      {std::nullopt, 0, false},
      {"", 1, false},
      {marker + "\n", 0, false},
      {"not json\n" + marker + "\n", 1, false},
      {tool + "\n", 0, true},
      {tool + "\n", 2, false},
      {tool + "\n" + prompt + "\n", 2, true},
      {"\xff\xfe\n" + prompt, 1, true},
  };
  TempDir dir("replay-complete");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path events = dir.path() / std::to_string(i) / "events.jsonl";
    // In the first two cases neither the file nor its folder exists. That must read as incomplete,
    // not as an error.
    if (cases[i].file) rt_write(events, *cases[i].file);
    Result<bool> complete = replay_recording_complete(events, cases[i].prompt_count);
    ASSERT_TRUE(complete.ok()) << complete.error().to_string();
    EXPECT_EQ(*complete, cases[i].complete);
  }
}

// ---- whole replays ------------------------------------------------------------------------------

// How a stand-in agent program behaves.
struct FakeAgent {
  std::string program;  // "codex", "claude", ...
  // The provider name handed to the recording program, which decides where the hook's event is
  // stored.
  std::string provider_id;
  // When false, the agent answers and exits normally but leaves no hook event behind.
  bool record = true;                                // records the prompt through its hook
  // Codex replay takes the id for later turns from this line. The default is 21 bytes long with
  // its newline, which the output count in the codex test relies on.
  std::string stderr_line = "session id: fake-123";  // printed on standard error
  // Calls are counted from 1, so 0 means that no call fails.
  int fail_on_call = 0;                              // the call that exits with fail_status
  int fail_status = 0;
  bool flood = false;  // 20 MiB on standard output
  // A call that starts a long sleep (its pid written to the file `sleeper`) after answering: the
  // agent waits for it, or, with `leave_sleeping`, exits and leaves it holding its outputs.
  int sleep_on_call = 0;
  std::string sleeper = {};
  bool leave_sleeping = false;
};

// A project with recorded sessions and a folder of stand-in agents first on the search path.
class SessionReplayTest : public ::testing::Test {
 protected:
  // The members are initialised in the order they are declared, so dir_ has to stay the first of
  // them: root_, bin_, log_ and path_ are all built from it.
  SessionReplayTest()
      : root_(dir_.path() / "project"),
        bin_(dir_.path() / "bin"),
        log_(dir_.path() / "calls.log"),
        path_("PATH", bin_.string()) {
    rt_write(root_ / "README.md", "a project");
    fs::create_directories(bin_);
  }

  void install(const FakeAgent& agent) {
    // The script sets its own PATH because it needs wc, tr, head and sleep, whatever search path
    // it inherits from the test.
    std::string script = "#!/bin/sh\nPATH=/usr/bin:/bin\n";
    script += "log='" + log_.string() + "'\n";
    // Each argument is logged in its own brackets and each call on its own line, so "[exec][one]"
    // shows where arguments begin and end. An argument with a newline would break this count of
    // one line per call.
    script += "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$log\"; done\n";
    script += "printf '\\n' >> \"$log\"\n";
    // The call number is the number of lines logged so far. The line for this call is already
    // written, so the first call is number 1. Deleting the log starts the count again.
    script += "calls=$(wc -l < \"$log\" | tr -d ' ')\n";
    // The last argument goes into the hook payload: the prompt for codex, and the word json for
    // claude, whose command line ends with its output format.
    script += "for a in \"$@\"; do last=$a; done\n";
    if (agent.record) {
      // The prompt is put between JSON quotes without escaping, so prompts given to a recording
      // agent must not contain quotes or backslashes.
      script += "printf '{\"prompt\":\"%s\"}' \"$last\" > \"$HOME/payload.json\"\n";
      // Acts as the provider's own hook would: it records a prompt event under the session id that
      // the replay passes in the environment. If recording fails the script exits with 9, so the
      // test shows a wrong exit code and not just an event count that is too low.
      script += std::string("'") + KELVARIN_RECORD_EVENT + "' " + agent.provider_id +
                " \"$PWD\" \"$KELVARIN_REPLAY_SESSION_ID\" UserPromptSubmit"
                " \"$HOME/payload.json\" || exit 9\n";
    }
    script += "echo \"answer $calls\"\n";
    script += "echo '" + agent.stderr_line + "' >&2\n";
    // 20 MiB of the letter a, well over the reader's 8 MiB cap.
    if (agent.flood) script += "head -c 20971520 /dev/zero | tr '\\0' a\n";
    // The background sleep inherits standard output and error. So even when the agent exits at
    // once, both pipes stay open and their reader sees no end of file. Ten minutes is far beyond
    // the limit used by the test.
    if (agent.sleep_on_call > 0) {
      script += "if [ \"$calls\" = " + std::to_string(agent.sleep_on_call) +
                " ]; then sleep 600 & echo $! > '" + agent.sleeper + "'; " +
                (agent.leave_sleeping ? "exit 0" : "wait") + "; fi\n";
    }
    // Placed after the recording and the answer, so a failing call still leaves its hook event and
    // its output.
    if (agent.fail_on_call > 0) {
      script += "[ \"$calls\" = " + std::to_string(agent.fail_on_call) + " ] && exit " +
                std::to_string(agent.fail_status) + "\n";
    }
    // Needed for the calls that do not fail: the shell test above ends with status 1 for them, and
    // a script that stopped there would return it.
    script += "exit 0\n";
    const fs::path program = bin_ / agent.program;
    rt_write(program, script);
    fs::permissions(program, fs::perms::owner_all);
  }

  // Writes the recorded session `id` of `provider` with the user prompts given, among other
  // events and lines that are not events.
  void record(RecordingProvider provider, const std::string& id,
              const std::vector<std::string>& prompts) {
    std::string text = R"({"kind":"session_start","payload":{}})"
                       "\n";
    // Neither a torn line nor bytes that are not UTF-8 may stop the reading of the prompts after
    // them.
    text += "torn {\n\xff\xfe not UTF-8\n";
    // A prompt of white space only is not replayed: a session holding nothing else is refused, and
    // in the others the first call carries the first prompt of the list.
    text += R"({"kind":"user_prompt","payload":{"prompt":"  \t "}})"
            "\n";
    for (const std::string& prompt : prompts) {
      // Ends in "\r\n" so that carriage returns in a recording are covered too; the expected
      // command lines show that none reaches the prompt.
      text += json{{"kind", "user_prompt"}, {"payload", {{"prompt", prompt}}}}.dump() + "\r\n";
      text += R"({"kind":"tool_call","payload":{"tool_name":"Bash"}})"
              "\n";
    }
    rt_write(session_root(provider, root_) / safe_component(id) / "events.jsonl", text);
  }

  // The replays' workspaces still there.
  std::vector<fs::path> workspaces() const {
    std::vector<fs::path> found;
    const fs::path parent = root_ / ".kelvarin" / "replay-workspaces";
    // A folder that was never created means no workspaces. The check is needed because iterating a
    // folder that does not exist throws.
    if (!fs::exists(parent)) return found;
    for (const fs::directory_entry& entry : fs::directory_iterator(parent))
      found.push_back(entry.path());
    return found;
  }

  // The archive folder of the one replay of `provider`'s session `id`.
  fs::path archive_of(RecordingProvider provider, const std::string& id) const {
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(session_root(provider, root_))) {
      if (entry.path().filename().string().starts_with("replay-")) found.push_back(entry.path());
    }
    // EXPECT and not ASSERT, since ASSERT can be used only in functions that return void. With no
    // archive an empty path is returned, because front() on an empty vector is undefined.
    EXPECT_EQ(found.size(), 1u) << id;
    return found.empty() ? fs::path() : found.front();
  }

  // The parse throws when the manifest is absent or torn, which fails the calling test.
  json manifest_of(const fs::path& archive) const {
    return json::parse(rt_read(archive / "manifest.json"));
  }

  std::vector<std::string> calls() const { return rt_lines(log_); }

  TempDir dir_{"replay"};
  fs::path root_;
  fs::path bin_;
  fs::path log_;
  ScopedEnv path_;
};

TEST_F(SessionReplayTest, CodexResumesTheFirstTurnsSessionAndTheManifestEndsReplayed) {
  install({.program = "codex", .provider_id = "codex"});
  record(RecordingProvider::Codex, "c-1", {"one", "two", "three"});
  Result<ReplayReport> report =
      replay_recorded_session(SessionProvider::Codex, root_, std::nullopt, "c-1", true);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // The first turn starts a session; the later ones resume it with fake-123, taken from the first
  // turn's standard error.
  EXPECT_EQ(calls(), (std::vector<std::string>{"[exec][one]", "[exec][resume][fake-123][two]",
                                               "[exec][resume][fake-123][three]"}));
  EXPECT_EQ(report->provider, "codex");
  EXPECT_EQ(report->baseline_session_id, "c-1");
  EXPECT_TRUE(report->replay_session_id.starts_with("replay-"));
  EXPECT_TRUE(report->replay_session_id.ends_with("-c-1"));
  EXPECT_EQ(report->exit_code, 0);
  EXPECT_EQ(report->prompt_count, 3u);
  // One hook event for each turn. The completion event the replay adds is not counted here, though
  // it makes the archive's file four lines long.
  EXPECT_EQ(report->recorded_event_count, 3u);
  EXPECT_TRUE(report->recording_complete);
  EXPECT_TRUE(report->kelvarin_enabled);
  // "answer N\n" three times and the id line three times.
  EXPECT_EQ(report->output_bytes, 3 * 9 + 3 * 21);

  const fs::path archive = archive_of(RecordingProvider::Codex, "c-1");
  EXPECT_EQ(report->replay_archive, archive.string());
  const json manifest = manifest_of(archive);
  EXPECT_EQ(manifest["status"], "replayed");
  EXPECT_EQ(manifest["session_id"], report->replay_session_id);
  EXPECT_EQ(manifest["replay_of_session_id"], "c-1");
  EXPECT_EQ(manifest["run_type"], "replay");
  EXPECT_EQ(manifest["recording_mode"], "replay");
  EXPECT_EQ(manifest["prompt_count"], 3);
  EXPECT_EQ(manifest["kelvarin_enabled"], true);
  EXPECT_EQ(manifest["project_root"], root_.string());
  EXPECT_TRUE(manifest["ended_at"].is_string());
  EXPECT_FALSE(manifest.contains("recording_error"));
  const std::vector<std::string> events = rt_lines(archive / "events.jsonl");
  ASSERT_EQ(events.size(), 4u);
  const json completion = json::parse(events.back());
  EXPECT_EQ(completion["kind"], "provider_event");
  EXPECT_EQ(completion["payload"]["replay_of_session_id"], "c-1");
  EXPECT_EQ(completion["payload"]["exit_code"], 0);
  // The completion event joins the standard output of all turns in order.
  EXPECT_EQ(completion["payload"]["stdout"], "answer 1\nanswer 2\nanswer 3\n");
  EXPECT_TRUE(workspaces().empty());
}

// One replay that goes wrong, and what is left of it.
struct ReplayFailureCase {
  std::string name;
  FakeAgent agent;
  SessionProvider provider;
  RecordingProvider recording;  // the same provider, as the recordings name it
  std::vector<std::string> prompts;
  // An error means the replay gives no report, so the report fields below are then not compared.
  std::string error = {};                                // empty when a report is expected
  std::vector<std::string> calls = {};                   // the agent's command lines
  std::optional<std::int32_t> exit_code = std::nullopt;  // of the report
  std::uint64_t recorded_event_count = 0;
  bool recording_complete = false;
  std::optional<std::string> recording_error = std::nullopt;  // of the final manifest
};

TEST_F(SessionReplayTest, FailuresEndTheManifestFailedAndRemoveTheWorkspace) {
  // The manifest error for an agent that exits with 0 but leaves no hook event. This case still
  // returns a report.
  const std::string no_hooks =
      "provider process completed without recording any provider hook events";
  // An agent's failing exit is not an error of the replay: when turn 2 exits with 2 the report
  // carries that status, turn 3 is not run, and the two events already recorded still count as
  // complete. A prompt is checked only when its turn comes, so {"fine", "-rf"} runs one call
  // before it is refused. For the absent program only codex is installed while gemini is asked
  // for.
  const std::vector<ReplayFailureCase> cases = {
      {"no codex session id line",
       {.program = "codex", .provider_id = "codex", .stderr_line = "no id here"},
       SessionProvider::Codex,
       RecordingProvider::Codex,
       {"one", "two"},
       "Codex replay could not find the provider session ID from the first turn",
       {"[exec][one]"}},
      {"a codex session id that is an option",
       {.program = "codex", .provider_id = "codex", .stderr_line = "session id: --yolo"},
       SessionProvider::Codex,
       RecordingProvider::Codex,
       {"one", "two"},
       "Codex replay could not find the provider session ID from the first turn",
       {"[exec][one]"}},
      {"second turn exits 2",
       {.program = "codex", .provider_id = "codex", .fail_on_call = 2, .fail_status = 2},
       SessionProvider::Codex,
       RecordingProvider::Codex,
       {"one", "two", "three"},
       "",
       {"[exec][one]", "[exec][resume][fake-123][two]"},
       2,
       2,
       true,
       std::nullopt},
      {"hooks record nothing",
       {.program = "claude", .provider_id = "claude", .record = false},
       SessionProvider::Claude,
       RecordingProvider::Claude,
       {"hello"},
       "",
       {"[-p][hello][--output-format][json]"},
       0,
       0,
       false,
       no_hooks},
      {"a prompt that is an option",
       {.program = "codex", .provider_id = "codex"},
       SessionProvider::Codex,
       RecordingProvider::Codex,
       {"--yolo"},
       "recorded prompt 1 begins with \"-\" and cannot be passed to codex safely",
       {}},
      {"a later prompt that is an option",
       {.program = "claude", .provider_id = "claude"},
       SessionProvider::Claude,
       RecordingProvider::Claude,
       {"fine", "-rf"},
       "recorded prompt 2 begins with \"-\" and cannot be passed to claude safely",
       {"[-p][fine][--output-format][json]"}},
      {"program missing",
       {.program = "codex", .provider_id = "codex"},
       SessionProvider::Gemini,
       RecordingProvider::GeminiCli,
       {"hi"},
       "failed to launch gemini-cli replay process: No such file or directory",
       {}},
      {"dovi",
       {.program = "dovi", .provider_id = "dovi"},
       SessionProvider::Dovi,
       RecordingProvider::Dovi,
       {"hi"},
       "session replay is not yet supported for Dovi Code",
       {}},
      {"openclaw",
       {.program = "openclaw", .provider_id = "openclaw"},
       SessionProvider::OpenClaw,
       RecordingProvider::OpenClaw,
       {"hi"},
       "session replay is not supported for the OpenClaw provider",
       {}},
      {"hermes",
       {.program = "hermes", .provider_id = "hermes"},
       SessionProvider::Hermes,
       RecordingProvider::Hermes,
       {"hi"},
       "session replay is not supported for the Hermes provider",
       {}},
  };
  for (const ReplayFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch("replay-case");
    const fs::path saved_root = root_;
    // Each case gets a project of its own, since archive_of() expects exactly one archive under
    // the session root. The old root is put back at the end, because the scratch folder goes away
    // with the case.
    root_ = scratch.path() / "project";
    rt_write(root_ / "README.md", "a project");
    // Restarts the script's call count, which fail_on_call depends on, and keeps earlier calls out
    // of this case's list.
    fs::remove(log_);
    install(c.agent);
    const RecordingProvider provider = c.recording;
    record(provider, "s-1", c.prompts);

    Result<ReplayReport> report =
        replay_recorded_session(c.provider, root_, std::nullopt, "s-1", false);
    EXPECT_EQ(calls(), c.calls);
    const fs::path archive = archive_of(provider, "s-1");
    // The archive and its manifest exist even where the replay was refused or could not launch, so
    // the reason is kept on disk.
    const json manifest = manifest_of(archive);
    EXPECT_EQ(manifest["status"], "failed");
    EXPECT_TRUE(manifest["ended_at"].is_string());
    if (c.error.empty()) {
      ASSERT_TRUE(report.ok()) << report.error().to_string();
      EXPECT_EQ(report->exit_code, c.exit_code);
      EXPECT_EQ(report->recorded_event_count, c.recorded_event_count);
      EXPECT_EQ(report->recording_complete, c.recording_complete);
      EXPECT_FALSE(report->kelvarin_enabled);
      if (c.recording_error) {
        EXPECT_EQ(manifest["recording_error"], *c.recording_error);
      } else {
        EXPECT_FALSE(manifest.contains("recording_error"));
      }
    } else {
      ASSERT_FALSE(report.ok());
      EXPECT_EQ(report.error().to_string(), c.error);
      // The same text goes to the caller and into the manifest.
      EXPECT_EQ(manifest["recording_error"], c.error);
    }
    EXPECT_TRUE(workspaces().empty());
    root_ = saved_root;
  }
}

// Whether process `pid` has ended (gone, or a zombie its new parent has not reaped yet).
bool rt_process_ended(pid_t pid) {
  // Reads the Linux process table; an empty read means that the process is gone.
  const std::string stat = rt_read(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return true;
  // The state letter follows the program name, which stands in parentheses and may itself hold
  // spaces or parentheses, so the last ")" is searched. In "42 (sleep) Z 1" it is at index 9 and
  // the state is at index 11.
  const std::size_t state = stat.rfind(')');
  return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] == 'Z';
}

// A turn still running at its limit is killed with everything it started, whether the agent
// itself waits or has exited leaving a process that holds its outputs; the replay ends with an
// error naming the turn, the manifest "failed", and no workspace left.
TEST_F(SessionReplayTest, ATurnPastItsLimitIsKilledWithWhatItStartedAndFailsTheReplay) {
  struct Case {
    std::string name;
    bool leave_sleeping;
  };
  const std::vector<Case> cases = {{"the agent waits", false},
                                   {"the agent leaves a process behind", true}};
  // "2/3" is the turn that ran out of time and the number of prompts in the recording.
  const std::string error =
      "replay turn 2/3 (claude) did not finish within its limit of 3s; the agent and the "
      "processes it started were killed";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch("replay-limit");
    const fs::path saved_root = root_;
    root_ = scratch.path() / "project";
    rt_write(root_ / "README.md", "a project");
    fs::remove(log_);
    const fs::path sleeper = scratch.path() / "sleeper.pid";
    install({.program = "claude",
             .provider_id = "claude",
             .sleep_on_call = 2,
             .sleeper = sleeper.string(),
             .leave_sleeping = c.leave_sleeping});
    record(RecordingProvider::Claude, "s-1", {"one", "two", "three"});

    // The limit is given as 3 seconds for a turn. The first turn answers at once, and the second
    // sleeps far longer than that.
    Result<ReplayReport> report = replay_recorded_session(
        SessionProvider::Claude, root_, std::nullopt, "s-1", true, std::chrono::seconds(3));
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().code(), ErrorCode::kTimedOut);
    EXPECT_EQ(report.error().to_string(), error);
    EXPECT_EQ(calls(), (std::vector<std::string>{"[-p][one][--output-format][json]",
                                                 "[-p][two][--output-format][json]"}));
    // Written before the agent waits or exits, so it must be there once the replay has returned.
    // The text ends in a newline, which std::stol ignores.
    const std::string pid = rt_read(sleeper);
    ASSERT_FALSE(pid.empty());
    bool ended = false;
    // A killed process can take a moment to disappear, so the test looks up to 500 times at 10 ms
    // intervals, about 5 seconds, before it gives up.
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = rt_process_ended(static_cast<pid_t>(std::stol(pid)));
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "sleeper " << pid;
    const json manifest = manifest_of(archive_of(RecordingProvider::Claude, "s-1"));
    EXPECT_EQ(manifest["status"], "failed");
    EXPECT_EQ(manifest["recording_error"], error);
    EXPECT_TRUE(workspaces().empty());
    root_ = saved_root;
  }
}

TEST_F(SessionReplayTest, ASessionWithoutAPromptIsRefusedAndLeavesNothing) {
  install({.program = "claude", .provider_id = "claude"});
  // Even with no prompts given, the recording holds the blank prompt, a session start and
  // unreadable lines, so the refusal is about the prompts and not about an empty file.
  record(RecordingProvider::Claude, "quiet", {});
  Result<ReplayReport> report =
      replay_recorded_session(SessionProvider::Claude, root_, std::nullopt, "quiet", true);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().to_string(), "recorded session contains no replayable user prompt");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(workspaces().empty());
  // Unlike the failures during a replay, this refusal comes before an archive is made.
  for (const fs::directory_entry& entry :
       fs::directory_iterator(session_root(RecordingProvider::Claude, root_))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("replay-")) << entry.path();
  }
}

TEST_F(SessionReplayTest, AMissingRecordingIsAnError) {
  install({.program = "claude", .provider_id = "claude"});
  Result<ReplayReport> report =
      replay_recorded_session(SessionProvider::Claude, root_, std::nullopt, "absent", true);
  ASSERT_FALSE(report.ok());
  EXPECT_TRUE(workspaces().empty());
}

TEST_F(SessionReplayTest, AFloodOfOutputIsCutInTheCaptureAndInTheCompletionEvent) {
  // The short error line keeps the byte count simple: "e\n" adds 2 bytes. Claude needs no session
  // id line, since its turns do not resume by id.
  install({.program = "claude", .provider_id = "claude", .stderr_line = "e", .flood = true});
  record(RecordingProvider::Claude, "big", {"write a lot"});
  Result<ReplayReport> report =
      replay_recorded_session(SessionProvider::Claude, root_, std::nullopt, "big", true);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // "answer 1\n" and the flood: the first 8 MiB, then the notice; "e\n" on standard error.
  EXPECT_EQ(report->output_bytes, kReplayTestCap + kReplayTestNotice.size() + 2);
  const fs::path archive = archive_of(RecordingProvider::Claude, "big");
  const json completion = json::parse(rt_lines(archive / "events.jsonl").back());
  // The completion event has a much smaller cap of its own: 8192 bytes, here 9 for the answer and
  // 8183 letters, followed by the three UTF-8 bytes of an ellipsis. The notice of the first cut
  // lies beyond this point and so does not appear.
  const std::string expected = "answer 1\n" + std::string(8192 - 9, 'a') + "\xE2\x80\xA6";
  EXPECT_EQ(completion["payload"]["stdout"], expected);
  EXPECT_EQ(completion["payload"]["stderr"], "e\n");
  // Cut output does not make a replay fail.
  EXPECT_EQ(manifest_of(archive)["status"], "replayed");
  EXPECT_TRUE(workspaces().empty());
}

TEST_F(SessionReplayTest, ALongSessionIdNamesAnArchiveCutTo120Characters) {
  install({.program = "claude", .provider_id = "claude"});
  const std::string id(200, 'x');
  record(RecordingProvider::Claude, id, {"hello"});
  Result<ReplayReport> report =
      replay_recorded_session(SessionProvider::Claude, root_, std::nullopt, id, true);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // The report keeps the full id; only the folder name is shortened. The hook is given the full id
  // too and must shorten it the same way, or its event would land in another folder and the count
  // below would be 0.
  EXPECT_GT(report->replay_session_id.size(), 120u);
  const fs::path archive = archive_of(RecordingProvider::Claude, id);
  EXPECT_EQ(archive.filename().string(), report->replay_session_id.substr(0, 120));
  // The replayed hook recorded into the same folder.
  EXPECT_EQ(report->recorded_event_count, 1u);
  EXPECT_TRUE(report->recording_complete);
  EXPECT_EQ(manifest_of(archive)["status"], "replayed");
}

TEST_F(SessionReplayTest, AnotherSessionRootIsReadAndHoldsTheArchive) {
  install({.program = "claude", .provider_id = "claude"});
  const fs::path elsewhere = dir_.path() / "sessions";
  const fs::path events = elsewhere / "s-2" / "events.jsonl";
  // Written by hand because record() stores sessions only under the project's own session root.
  rt_write(events, R"({"kind":"user_prompt","payload":{"prompt":"hi"}})"
                   "\n");
  Result<ReplayReport> report =
      replay_recorded_session(SessionProvider::Claude, root_, elsewhere, "s-2", true);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(fs::path(report->replay_archive).parent_path(), elsewhere);
  EXPECT_TRUE(fs::exists(fs::path(report->replay_archive) / "manifest.json"));
  // With another root given, the project's default session folder must not even be created.
  EXPECT_FALSE(fs::exists(session_root(RecordingProvider::Claude, root_)));
}

}  // namespace
}  // namespace kelvarin::integrations::session_recording
