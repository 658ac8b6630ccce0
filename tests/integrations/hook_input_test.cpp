// What every hook command shares: the bounded reader of its input, the hook settings with the
// budget and the timing log, the budget runner and the timing line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/files.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/hook_settings.hpp"
#include "support/file_modes.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The parent folders are made first, since an output stream does not create them and a fresh root
// is empty.
void hook_input_write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as an empty text here, so tests that care about the difference ask
// fs::exists.
std::string hook_input_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file holding `content`, opened for reading as a hook's standard input would be.
class InputFile {
 public:
  // The content is written and closed before the file is opened again, so the reader starts at
  // offset 0 and meets the end of file right after it. The check is an EXPECT because the ASSERT
  // macros cannot be used in a constructor.
  explicit InputFile(const std::string& content) {
    hook_input_write(dir_.path() / "input", content);
    fd_.reset(::open((dir_.path() / "input").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd_.valid());
  }
  // The descriptor is only lent: it is usable while the InputFile lives, so tests keep the object
  // in a local variable during the read.
  int fd() const { return fd_.get(); }

 private:
  // Declared before the descriptor, the folder is destroyed after it.
  TempDir dir_{"hook-input"};
  common::files::UniqueFd fd_;
};

// A JSON string padded with blanks to exactly `size` bytes.
std::string padded_json(std::size_t size) {
  // The quoted word takes 6 bytes, so a smaller size would cut it off. Blanks after a JSON value
  // are allowed, so the text decodes to "hook" at any larger size and only its length varies.
  std::string text = "\"hook\"";
  text.resize(size, ' ');
  return text;
}

// ---- bounded reader ------------------------------------------------------------------------

TEST(HookInputReadTest, TheLimitIsInclusiveAndOneByteMoreIsRefusedWhateverTheContent) {
  {
    InputFile input(padded_json(kHookInputLimit));
    auto value = read_bounded_json<nlohmann::json>(input.fd());
    ASSERT_TRUE(value.ok()) << value.error().to_string();
    EXPECT_EQ(*value, "hook");
  }
  {
    // One more blank leaves the JSON valid, so nothing but the length can be the reason for the
    // refusal.
    InputFile input(padded_json(kHookInputLimit + 1));
    auto value = read_bounded_json<nlohmann::json>(input.fd());
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().to_string(), "hook input exceeds 8388608 bytes");
  }
  {
    // Not JSON at all, and far longer: refused for its length, and the rest is left unread.
    InputFile input(std::string(kHookInputLimit + 1000, 'x'));
    auto text = read_bounded_stdin(input.fd());
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().to_string(), "hook input exceeds 8388608 bytes");
    // Seeking by 0 only asks for the position. The reader has to take one byte beyond the limit to
    // know that the input is too long, and it stops there: 999 of the 1000 extra bytes are left.
    EXPECT_EQ(::lseek(input.fd(), 0, SEEK_CUR), static_cast<off_t>(kHookInputLimit + 1));
  }
}

TEST(HookInputReadTest, DecodesOneJsonDocumentOrGivesTheDecodersError) {
  struct Case {
    std::string input;
    std::optional<nlohmann::json> value;  // none: refused with `error`
    std::string error;
  };
  // Columns count from 1. In "{} {}" the first document ends in column 2 and the second brace in
  // column 4 is the trailing character; "nope" begins like null and fails at its second letter.
  // Empty input reports column 0, as no character was read.
  const Case cases[] = {
      {" \n{\"session_id\": \"s1\", \"n\": [1, 2.5, null]}\n ",
       nlohmann::json{{"session_id", "s1"}, {"n", {1, 2.5, nullptr}}},
       {}},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"<html>", std::nullopt, "expected value at line 1 column 1"},
      {"nope", std::nullopt, "expected ident at line 1 column 2"},
      {"{} {}", std::nullopt, "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    InputFile input(c.input);
    auto value = read_bounded_json<nlohmann::json>(input.fd());
    if (c.value) {
      ASSERT_TRUE(value.ok()) << value.error().to_string();
      EXPECT_EQ(*value, *c.value);
    } else {
      ASSERT_FALSE(value.ok());
      EXPECT_EQ(value.error().to_string(), c.error);
    }
  }
}

// The target type takes part in the decoding, so valid JSON of the wrong shape is refused with a
// position as well. In the second input the integer 5 stands in column 7.
TEST(HookInputReadTest, ReadsRecordsThroughTheirOwnReader) {
  InputFile good("[\"a\", \"b\"]");
  auto list = read_bounded_json<std::vector<std::string>>(good.fd());
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));

  InputFile wrong("[\"a\", 5]");
  auto refused = read_bounded_json<std::vector<std::string>>(wrong.fd());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "invalid type: integer `5`, expected a string at line 1 column 7");
}

// The text reader checks the encoding but does not parse, so "{not json}" passes. Its offset
// counts from 0: a is byte 0, b is byte 1 and the bad byte is 2.
TEST(HookInputReadTest, TheTextReaderReturnsUtf8AndRefusesOtherBytes) {
  InputFile text("caf\xc3\xa9 {not json}");
  auto read = read_bounded_stdin(text.fd());
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, "caf\xc3\xa9 {not json}");

  InputFile bad("ab\xff");
  auto refused = read_bounded_stdin(bad.fd());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "hook input is not valid UTF-8: invalid sequence at byte offset 2");
}

// No open file has the descriptor -1, so the read itself fails. Only the start of the message is
// compared, because the rest depends on the system.
TEST(HookInputReadTest, AReadErrorIsReturned) {
  auto read = read_bounded_stdin(-1);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().to_string().starts_with("failed to read hook input: "))
      << read.error().to_string();
}

// ---- settings ---------------------------------------------------------------------------------

TEST(HookSettingsTest, TheBudgetIsAnIntegerClampedToItsRangeElseTheDefault) {
  struct Case {
    std::string name;
    std::optional<std::string> settings;  // none: no file
    std::uint64_t timeout_ms;
  };
  // The default equals the lower bound, so 5000 and -1 give 12000 whether they are clamped or
  // ignored; only 45000, which becomes 30000, shows the clamping. Strings and floats are not
  // converted. A syntax error or a bad byte anywhere discards the whole file, even a valid budget
  // that stands before it.
  const Case cases[] = {
      {"no file", std::nullopt, 12000},
      {"no hooks table", "[other]\ntimeout_ms = 20000\n", 12000},
      {"no key", "[hooks]\ntimings_path = \"t.jsonl\"\n", 12000},
      {"in range", "[hooks]\ntimeout_ms = 20000\n", 20000},
      {"below", "[hooks]\ntimeout_ms = 5000\n", 12000},
      {"above", "[hooks]\ntimeout_ms = 45000\n", 30000},
      {"lowest", "[hooks]\ntimeout_ms = 12000\n", 12000},
      {"highest", "[hooks]\ntimeout_ms = 30000\n", 30000},
      {"negative", "[hooks]\ntimeout_ms = -1\n", 12000},
      {"string", "[hooks]\ntimeout_ms = \"20000\"\n", 12000},
      {"float", "[hooks]\ntimeout_ms = 20000.5\n", 12000},
      {"hooks not a table", "hooks = 20000\n", 12000},
      {"syntax error elsewhere", "[hooks]\ntimeout_ms = 20000\n\n[other]\nbroken = \n", 12000},
      {"not text", std::string("[hooks]\ntimeout_ms = 20000\n# \xff\n"), 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new root, so the settings of an earlier one cannot answer for it.
    TempDir root("hook-settings");
    if (c.settings) hook_input_write(hook_settings::settings_path(root.path()), *c.settings);
    EXPECT_EQ(hook_settings::hook_timeout_ms(root.path()), c.timeout_ms);
  }
}

TEST(HookSettingsTest, TheTimingLogIsAStringJoinedToTheRootUnlessAbsolute) {
  struct Case {
    std::string name;
    std::string settings;
    std::optional<std::string> path;  // "{root}" stands for the project root
  };
  // As with the budget, a later syntax error makes the path unavailable although its own line is
  // well formed.
  const Case cases[] = {
      {"relative", "[hooks]\ntimings_path = \"logs/hooks.jsonl\"\n", "{root}/logs/hooks.jsonl"},
      {"absolute", "[hooks]\ntimings_path = \"/var/tmp/hooks.jsonl\"\n", "/var/tmp/hooks.jsonl"},
      {"missing", "[hooks]\ntimeout_ms = 20000\n", std::nullopt},
      {"not a string", "[hooks]\ntimings_path = 5\n", std::nullopt},
      {"syntax error elsewhere", "[hooks]\ntimings_path = \"t.jsonl\"\n[x]\ny = [\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("hook-settings");
    hook_input_write(hook_settings::settings_path(root.path()), c.settings);
    const std::optional<fs::path> path = hook_settings::hook_timings_path(root.path());
    if (!c.path) {
      EXPECT_FALSE(path.has_value()) << *path;
      continue;
    }
    std::string expected = *c.path;
    // The 6 is the length of "{root}". The real root is known only now, because each case makes
    // its own folder.
    if (expected.starts_with("{root}")) expected.replace(0, 6, root.path().string());
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->string(), expected);
  }
}

TEST(HookSettingsTest, TimingLinesAreAppendedInMemberOrderAndLostWithoutTheirFolder) {
  TempDir root("hook-timing");
  // The expected mode 0644 below holds only under a known umask, so the test sets one and does not
  // depend on the shell that started it.
  testing::ScopedUmask umask(022);
  hook_input_write(hook_settings::settings_path(root.path()),
                   "[hooks]\ntimings_path = \"logs/hooks.jsonl\"\n");
  const fs::path log = root.path() / "logs" / "hooks.jsonl";

  // Without the folder the line is lost and no folder is made.
  hook_settings::write_timing_line(root.path(), {0, 1.5, "Stop", "capture"});
  EXPECT_FALSE(fs::exists(root.path() / "logs"));

  fs::create_directories(log.parent_path());
  hook_settings::write_timing_line(root.path(), {0, 1.5, "UserPromptSubmit", "retrieve"});
  hook_settings::write_timing_line(root.path(), {1234, 20000.25, "PreCompact", "capture"});
  // The member names come out in alphabetical order, which is also the order of the initializers
  // above. The "Stop" line from before the folder existed is missing: a lost line is not kept for
  // later.
  EXPECT_EQ(hook_input_read(log),
            "{\"context_bytes\":0,\"elapsed_ms\":1.5,\"event_name\":\"UserPromptSubmit\","
            "\"operation\":\"retrieve\"}\n"
            "{\"context_bytes\":1234,\"elapsed_ms\":20000.25,\"event_name\":\"PreCompact\","
            "\"operation\":\"capture\"}\n");
  EXPECT_EQ(testing::mode_of(log), 0644u);

  // No timing log configured: nothing is written anywhere.
  TempDir bare("hook-timing");
  hook_settings::write_timing_line(bare.path(), {0, 1.5, "Stop", "capture"});
  // The folder is completely empty, so neither a log nor a settings file was created on the way.
  EXPECT_TRUE(fs::is_empty(bare.path()));
}

TEST(HookSettingsTest, ElapsedTimeCountsFractionsOfMilliseconds) {
  // The start lies 1.5 ms in the past. Whole milliseconds would give 1 and fail the lower bound,
  // and a count in microseconds would be at least 1500 and fail the upper one, which otherwise
  // leaves room for a slow machine.
  const auto started = std::chrono::steady_clock::now() - 1500us;
  const double elapsed = hook_settings::elapsed_ms_since(started);
  EXPECT_GE(elapsed, 1.5);
  EXPECT_LT(elapsed, 1000.0);
}

// ---- budget runner --------------------------------------------------------------------------

// An operation that sleeps `delay`, then gives `value`, and tells `ended` that it ran to the end.
auto sleeping_operation(std::chrono::milliseconds delay, int value,
                        std::shared_ptr<std::atomic<bool>> ended) {
  // The lambda holds its own copies and a share of the flag, because an abandoned worker can still
  // be running after run_with_budget has returned. A reference to a local of the test could dangle
  // by then.
  return [delay, value, ended]() -> Result<int> {
    std::this_thread::sleep_for(delay);
    ended->store(true);
    return value;
  };
}

// Polls for at most 500 times 10 ms, about five seconds, and returns either way, so a caller that
// needs the flag set has to check it afterwards.
void wait_until(const std::atomic<bool>& flag) {
  for (int i = 0; i < 500 && !flag.load(); ++i)
    std::this_thread::sleep_for(10ms);
}

TEST(HookBudgetTest, ResultsWithinTheBudgetComeBackAsTheyAre) {
  auto value = hook_settings::run_with_budget(1000, false, [] { return Result<int>(7); });
  ASSERT_TRUE(value.ok()) << value.error().to_string();
  EXPECT_EQ(*value, 7);

  // An operation's own error comes back unchanged, without a mention of the budget, and the
  // capture flag makes no difference to that.
  auto failed = hook_settings::run_with_budget(
      1000, true, []() -> Result<int> { return Error("resident service unavailable"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "resident service unavailable");

  // The runner also takes operations that give only a Status and no value.
  const Status status = hook_settings::run_with_budget(1000, false, [] { return Status(); });
  EXPECT_TRUE(status.ok());
}

TEST(HookBudgetTest, ARetrievalPastTheBudgetIsAbandonedAndItsLateResultDropped) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  // The worker needs 300 ms and the budget is 50 ms. The flag false marks this as no capture, so
  // there is no grace and the timeout is reported at once.
  auto value = hook_settings::run_with_budget(50, false, sleeping_operation(300ms, 1, ended));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().to_string(), "hook operation exceeded 50ms budget");
  EXPECT_EQ(value.error().code(), ErrorCode::kTimedOut);
  EXPECT_TRUE(hook_settings::worker_abandoned());
  EXPECT_FALSE(ended->load());  // the answer did not wait for the worker
  // The bound lies between the budget and the 300 ms of the worker: it allows 200 ms of scheduling
  // delay and still fails if the runner waited for the worker.
  EXPECT_LT(waited, 250ms);
  // The worker finishes later and leaves its result where nobody reads it.
  wait_until(*ended);
  // The flag shows that the worker was left to run to its end and not stopped. Waiting for it also
  // keeps it from running on into the next test.
  EXPECT_TRUE(ended->load());
}

TEST(HookBudgetTest, ACaptureGetsTheGraceAfterTheBudget) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The result arrives at about 200 ms, past the budget of 50 ms but within the default grace, so
  // the capture still succeeds with its value.
  auto value = hook_settings::run_with_budget(50, true, sleeping_operation(200ms, 42, ended));
  ASSERT_TRUE(value.ok()) << value.error().to_string();
  EXPECT_EQ(*value, 42);

  auto late = std::make_shared<std::atomic<bool>>(false);
  // Here the grace is given as 50 ms, so the runner gives up after about 100 ms in total, well
  // before the worker is done at 400 ms.
  auto timed_out =
      hook_settings::run_with_budget(50, true, sleeping_operation(400ms, 1, late), 50ms);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().to_string(),
            "hook capture did not finish within its grace period: timed out waiting on channel");
  EXPECT_EQ(timed_out.error().code(), ErrorCode::kTimedOut);
  // The late worker is waited for so that it does not overlap with the tests that follow.
  wait_until(*late);
}

TEST(HookBudgetTest, AWorkerThatFailsWithoutAResultIsDisconnected) {
  struct Case {
    std::string name;
    bool capture;
    std::chrono::milliseconds delay;  // before the worker throws
    std::string error;
  };
  // With no delay the worker throws inside the 50 ms budget, and captures and other operations get
  // the same message. At 150 ms the budget is over and the capture is in its grace, so the other
  // wording appears. The exception's own text, "boom", is in none of them.
  const Case cases[] = {
      {"within the budget", false, 0ms, "hook operation worker disconnected"},
      {"capture within the budget", true, 0ms, "hook operation worker disconnected"},
      {"capture within the grace", true, 150ms,
       "hook capture did not finish within its grace period: channel is empty and sending half "
       "is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A local copy lets the lambda capture the delay by value, so the worker does not refer to the
    // table.
    const auto delay = c.delay;
    auto value = hook_settings::run_with_budget(50, c.capture, [delay]() -> Result<int> {
      std::this_thread::sleep_for(delay);
      throw std::runtime_error("boom");
    });
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace kelvarin::integrations
