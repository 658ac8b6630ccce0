/*
 * Runs real child processes, mostly small shell scripts, to check how they are started, fed,
 * waited for and cleaned up. Most tests start a child through spawn_ok and hand it to communicate,
 * which writes the input, collects both outputs and yields an exit status. Others use write_all or
 * wait_until directly to isolate one step. Deadlines are absolute points on the steady clock, made
 * by in() at the moment of the call. Several tests finish by expecting count_children to be zero,
 * so a child left behind by one test could also fail a later one.
 */
#include "common/child_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/processes.hpp"

namespace kelvarin::common::child_process {
namespace {

using namespace std::chrono_literals;
using testing::count_children;

Deadline in(std::chrono::milliseconds ms) {
  return std::chrono::steady_clock::now() + ms;
}

// Takes the options by value and overwrites their argv, so the caller's own copy keeps the argv it
// had before.
Child spawn_ok(std::vector<std::string> argv, SpawnOptions options = {}) {
  options.argv = std::move(argv);
  auto child = Child::spawn(options);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message());
  return std::move(child).value();
}

TEST(ChildProcess, CommunicateFeedsInputAndReadsBothOutputs) {
  Child child = spawn_ok({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"});
  auto exchange = communicate(child, "hello\n", in(5000ms));
  ASSERT_TRUE(exchange.ok()) << exchange.error().message();
  EXPECT_EQ(exchange->out, "hello\n");
  EXPECT_EQ(exchange->err, "oops\n");
  ASSERT_TRUE(exchange->status.has_value());
  EXPECT_EQ(exchange->status->code, 3);
  EXPECT_FALSE(exchange->status->success());
  EXPECT_TRUE(child.reaped());
  EXPECT_EQ(count_children(), 0u);
}

// A child that writes more than a pipe holds before reading must not stall the exchange.
TEST(ChildProcess, ChildWritingMuchBeforeReadingDoesNotDeadlock) {
  // Both directions exceed the usual 64 KiB pipe: head writes 1000000 bytes to stderr before wc
  // reads any of the 1048576 input bytes. Writing all the input first would block both sides, so
  // communicate has to read while it still has input to write.
  Child child = spawn_ok({"/bin/sh", "-c", "head -c 1000000 /dev/zero >&2; wc -c"});
  const std::string input(1 << 20, 'x');
  auto exchange = communicate(child, input, in(10000ms));
  ASSERT_TRUE(exchange.ok());
  ASSERT_FALSE(exchange->timed_out());
  EXPECT_EQ(exchange->err.size(), 1000000u);
  EXPECT_EQ(std::stoul(exchange->out), input.size());
}

// An output past the cap ends the exchange at once, on either stream, and the child (which would
// otherwise write for ever) is killed and reaped; output up to the cap is kept whole.
TEST(ChildProcess, OutputPastTheCapKillsTheChild) {
  struct Case {
    const char* script;
    bool exceeded;
  };
  // With exec, cat takes over the shell's process, so killing the child's pid stops the writer
  // itself. The last case shows that the cap applies to each stream: 4096 bytes on each make 8192
  // together and still pass, and exactly 4096 does not count as past the cap.
  const std::vector<Case> cases = {
      {"exec cat /dev/zero", true},
      {"exec cat /dev/zero >&2", true},
      {"head -c 4096 /dev/zero; head -c 4096 /dev/zero >&2", false},
  };
  for (const Case& c : cases) {
    Child child = spawn_ok({"/bin/sh", "-c", c.script});
    auto exchange = communicate(child, "", in(10000ms), 4096);
    ASSERT_TRUE(exchange.ok()) << c.script;
    EXPECT_EQ(exchange->output_exceeded, c.exceeded) << c.script;
    ASSERT_TRUE(exchange->status.has_value()) << c.script;
    EXPECT_EQ(exchange->status->success(), !c.exceeded) << c.script;
    if (!c.exceeded) {
      EXPECT_EQ(exchange->out.size(), 4096u);
      EXPECT_EQ(exchange->err.size(), 4096u);
    }
    EXPECT_TRUE(child.reaped()) << c.script;
    EXPECT_EQ(count_children(), 0u) << c.script;
  }
}

TEST(ChildProcess, ExchangeEndsAtTheDeadlineAndTheChildIsReaped) {
  Child child = spawn_ok({"/bin/sleep", "30"});
  const auto started = std::chrono::steady_clock::now();
  auto exchange = communicate(child, "", in(200ms));
  ASSERT_TRUE(exchange.ok());
  EXPECT_TRUE(exchange->timed_out());
  // The bound lies between the 200 ms deadline and the 30 s sleep, leaving room for a slow machine
  // while still proving that the child was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(child.reaped());
  EXPECT_EQ(count_children(), 0u);
}

TEST(ChildProcess, WritingToAClosedInputIsAnErrorNotTheEndOfTheProcess) {
  // The shell closes its stdin and sleep inherits that, so the pipe has no reader left. The 1 MiB
  // input cannot fit in the pipe, so the write fails even if it begins before the shell has closed
  // its end. Under the default SIGPIPE action this would end the test program instead of returning
  // an error.
  Child child = spawn_ok({"/bin/sh", "-c", "exec 0<&-; sleep 5"});
  const std::string input(1 << 20, 'x');
  Status written = write_all(child.stdin_fd(), input, in(5000ms));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "Broken pipe");
  // The child is still sleeping after the failed write, so it has to be ended here before the
  // count is checked.
  child.kill_and_reap();
  EXPECT_EQ(count_children(), 0u);
}

TEST(ChildProcess, BoundedWriteTimesOutWhenNobodyReads) {
  // sleep keeps its stdin open without reading it, so the pipe fills up and the rest of the write
  // can only wait until the deadline.
  Child child = spawn_ok({"/bin/sleep", "30"});
  const std::string input(1 << 20, 'x');
  Status written = write_all(child.stdin_fd(), input, in(200ms));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "timed out");
  EXPECT_EQ(written.error().code(), ErrorCode::kTimedOut);
}

TEST(ChildProcess, SpawnFailuresAreErrors) {
  SpawnOptions options;
  options.argv = {"kelvarin-no-such-program"};
  auto missing = Child::spawn(options);
  ASSERT_FALSE(missing.ok());
  // The failed program lookup comes back from spawn itself, not as the exit status of a child that
  // started and then gave up.
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  options.argv = {};
  EXPECT_FALSE(Child::spawn(options).ok());
  EXPECT_EQ(count_children(), 0u);
}

TEST(ChildProcess, EnvironmentIsSetWhenGiven) {
  SpawnOptions options;
  options.environment = std::vector<std::string>{"KELVARIN_TEST_VALUE=seen"};
  Child child = spawn_ok({"/bin/sh", "-c", "echo \"$KELVARIN_TEST_VALUE:$HOME\""}, options);
  auto exchange = communicate(child, "", in(5000ms));
  ASSERT_TRUE(exchange.ok());
  // Nothing follows the colon because the given list replaces the inherited environment instead of
  // adding to it, which leaves HOME unset.
  EXPECT_EQ(exchange->out, "seen:\n");
}

TEST(ChildProcess, WorkingDirectoryIsTheChildsAlone) {
  const std::string before = std::filesystem::current_path().string();
  SpawnOptions options;
  options.working_directory = "/usr";
  Child child = spawn_ok({"/bin/sh", "-c", "pwd"}, options);
  auto exchange = communicate(child, "", in(5000ms));
  ASSERT_TRUE(exchange.ok());
  EXPECT_EQ(exchange->out, "/usr\n");
  EXPECT_EQ(std::filesystem::current_path().string(), before);
  // A folder that does not exist fails the start like a missing program.
  options.working_directory = "/kelvarin-no-such-folder";
  // The argv passed to spawn_ok went into its own copy, so it is still empty here. Without this
  // line spawn would fail for the empty argv and the missing folder would go untested.
  options.argv = {"/bin/sh", "-c", "pwd"};
  EXPECT_FALSE(Child::spawn(options).ok());
  EXPECT_EQ(count_children(), 0u);
}

TEST(ChildProcess, NullStreamsAndWaiting) {
  SpawnOptions options;
  options.stdout_mode = Stdio::kNull;
  options.stderr_mode = Stdio::kNull;
  Child child = spawn_ok({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}, options);
  // A null stream has no pipe to read from, which shows as descriptor -1.
  EXPECT_EQ(child.stdout_fd(), -1);
  auto status = child.wait_until(in(5000ms));
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->describe(), "exit status 4");
}

TEST(ChildProcess, DroppingAChildKillsAndReapsIt) {
  {
    Child child = spawn_ok({"/bin/sleep", "30"});
    EXPECT_EQ(count_children(), 1u);
    Child moved = std::move(child);
    // The source of a move gives up its pid, so only the new owner has a child to kill at the end
    // of the block. The count stays at one because moving neither ends the process nor starts
    // another.
    EXPECT_EQ(child.pid(), 0);
    EXPECT_EQ(count_children(), 1u);
  }
  EXPECT_EQ(count_children(), 0u);
}

}  // namespace
}  // namespace kelvarin::common::child_process
