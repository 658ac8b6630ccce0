// Writers in several processes at once: the lock files serialise them, nothing is lost, and no
// lock or temporary file stays behind.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "telemetry/files.hpp"
#include "telemetry/lifecycle.hpp"
#include "telemetry/lock.hpp"
#include "telemetry/mcp.hpp"
#include "telemetry/project.hpp"

namespace kelvarin::telemetry {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;
using nlohmann::json;

// The tests write their expected totals as plain numbers derived from these two: 8 * 200 = 1600
// calls, hence 800 for a half and 400 for a quarter. Change either constant and those numbers must
// follow.
constexpr int kProcesses = 8;
constexpr int kCallsPerProcess = 200;

// Runs `call` kCallsPerProcess times in each of kProcesses forked children at once; true when
// every child finished every call without an error.
bool run_in_processes(const std::function<Status(int process, int call)>& call) {
  // A busy machine may keep a writer waiting longer than the usual second; the count of tries is
  // not what these tests are about.
  set_telemetry_lock_attempts(60'000);
  // The raised limit is set before the forks, so the children start with it. A child must leave
  // through _exit: returning would let it run the rest of the test program, and a plain exit would
  // run the parent's exit handlers a second time.
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0; i < kCallsPerProcess; ++i) {
        Status done = call(p, i);
        if (!done.ok()) {
          std::fprintf(stderr, "process %d, call %d: %s\n", p, i, done.error().to_string().c_str());
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    // A failed fork returns -1 and is not stored, so the size check below turns it into a false
    // result.
    if (child > 0) children.push_back(child);
  }
  bool all_ok = children.size() == static_cast<std::size_t>(kProcesses);
  for (pid_t child : children) {
    int status = 0;
    // waitpid stands first and all_ok last, so a failure seen earlier does not short-circuit the
    // wait. Every started child is reaped, and none still writes when the caller checks the files.
    all_ok = ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0 && all_ok;
  }
  set_telemetry_lock_attempts(kTelemetryLockAttempts);
  return all_ok;
}

// Even calls send PreToolUse and odd ones Stop, so each kind is recorded 100 times per process,
// 800 times in all.
TEST(TelemetryProcessesTest, LifecycleEvents) {
  TempDir dir;
  ASSERT_TRUE(run_in_processes([&](int p, int i) {
    return record_provider_lifecycle_event(dir.path(), "codex", "s" + std::to_string(p),
                                           i % 2 == 0 ? "PreToolUse" : "Stop",
                                           json{{"tool_name", "Bash"}, {"reason", "done"}});
  }));
  Result<std::optional<ProviderLifecycleStatus>> status =
      provider_lifecycle_status(dir.path(), "codex");
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->events_total, 1600u);
  EXPECT_EQ((*status)->retrieval_events, 800u);
  EXPECT_EQ((*status)->capture_events, 800u);
  // The list of events is shorter than the total: 500 are held while the counter reaches 1600. The
  // last id must end in the full count, which shows that numbering goes on across processes.
  EXPECT_EQ((*status)->events.size(), 500u);
  EXPECT_EQ((*status)->events.back().event_id.substr((*status)->events.back().event_id.find('-')),
            "-1600");
  EXPECT_EQ(test::names_in(dir.path() / ".kelvarin" / "provider-telemetry"),
            std::set<std::string>{"codex.json"});
}

TEST(TelemetryProcessesTest, McpCalls) {
  TempDir dir;
  ASSERT_TRUE(run_in_processes([&](int p, int i) {
    // Ids cannot collide, because a call number stays below 1000: process 7, call 199 gives 7199.
    // A lost or doubled record therefore shows in the set's size or the line count.
    return record_mcp_call(dir.path(), "claude", "memory_search", json(p * 1000 + i),
                           json{{"query", std::string(300, 'q')}}, 1, false,
                           json{{"result", nullptr}});
  }));
  std::istringstream lines(test::read_file(dir.path() / ".kelvarin" / "mcp-call-history.jsonl"));
  std::set<int> ids;
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // With exceptions off, a torn or interleaved line comes back as a discarded value and fails
    // with its text shown.
    const json record = json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line;
    ASSERT_EQ(record["arguments"]["query"], std::string(300, 'q'));
    ids.insert(record["request_id"].get<int>());
  }
  EXPECT_EQ(count, 1600);
  EXPECT_EQ(ids.size(), 1600u);
  EXPECT_EQ(test::names_in(dir.path() / ".kelvarin"),
            std::set<std::string>{"mcp-call-history.jsonl"});
}

TEST(TelemetryProcessesTest, ProjectQueries) {
  TempDir dir;
  // Every fourth call is flagged, 50 of 200 in each process, which gives the 400 errors below.
  ASSERT_TRUE(run_in_processes(
      [&](int, int i) { return record_project_query(dir.path(), 1, i % 4 == 0, false); }));
  Result<std::optional<TelemetrySnapshot>> snapshot = project_query_snapshot(dir.path());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().to_string();
  ASSERT_TRUE(snapshot->has_value());
  EXPECT_EQ((*snapshot)->query_summary.requests, 1600u);
  EXPECT_EQ((*snapshot)->query_summary.errors, 400u);
  EXPECT_EQ(test::names_in(dir.path() / ".kelvarin"),
            std::set<std::string>{"query-telemetry.json"});
}

}  // namespace
}  // namespace kelvarin::telemetry
