// Writers in several processes at once: the lock files serialise them, nothing is lost, and no
// lock or temporary file stays behind.
#include <errno.h>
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

#include "services/telemetry/files.hpp"
#include "services/telemetry/lifecycle.hpp"
#include "services/telemetry/lock.hpp"
#include "services/telemetry/mcp.hpp"
#include "services/telemetry/project.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services::telemetry {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;
using nlohmann::json;

constexpr int kProcesses = 8;
constexpr int kCallsPerProcess = 200;

// Runs `call` kCallsPerProcess times in each of kProcesses forked children at once; true when
// every child finished every call without an error.
bool run_in_processes(const std::function<Status(int process, int call)>& call) {
  // A busy machine may keep a writer waiting longer than the usual second; the count of tries is
  // not what these tests are about.
  set_telemetry_lock_attempts(60'000);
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
    if (child > 0) children.push_back(child);
  }
  bool all_ok = children.size() == static_cast<std::size_t>(kProcesses);
  for (pid_t child : children) {
    int status = 0;
    all_ok = ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0 && all_ok;
  }
  set_telemetry_lock_attempts(kTelemetryLockAttempts);
  return all_ok;
}

// As above with the lock's usual tries, in `processes` children of `calls` calls each, all
// started together: every child makes all its calls whatever they return (a failure is printed)
// and reports in its exit status whether it could. True when every child could.
bool run_at_once(int processes, int calls,
                 const std::function<Status(int process, int call)>& call) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[1]);
      char go = 0;
      // Waits for the parent to close its end, so that no child runs ahead of the others.
      while (::read(ready[0], &go, 1) < 0 && errno == EINTR) {
      }
      for (int i = 0; i < calls; ++i) {
        Status done = call(p, i);
        if (!done.ok()) {
          std::fprintf(stderr, "process %d, call %d: %s\n", p, i, done.error().to_string().c_str());
        }
      }
      ::_exit(0);
    }
    if (child > 0) children.push_back(child);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  bool all_ran = children.size() == static_cast<std::size_t>(processes);
  for (pid_t child : children) {
    int status = 0;
    all_ran = ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
              WEXITSTATUS(status) == 0 && all_ran;
  }
  return all_ran;
}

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
  EXPECT_EQ((*status)->events.size(), 500u);
  EXPECT_EQ((*status)->events.back().event_id.substr((*status)->events.back().event_id.find('-')),
            "-1600");
  EXPECT_EQ(test::names_in(dir.path() / ".kelvarin" / "provider-telemetry"),
            std::set<std::string>{"codex.json"});
}

TEST(TelemetryProcessesTest, McpCalls) {
  TempDir dir;
  ASSERT_TRUE(run_in_processes([&](int p, int i) {
    return record_mcp_call(
        dir.path(), {.provider = "claude", .tool = "memory_search", .duration_ms = 1},
        json(p * 1000 + i), json{{"query", std::string(300, 'q')}}, json{{"result", nullptr}});
  }));
  std::istringstream lines(test::read_file(dir.path() / ".kelvarin" / "mcp-call-history.jsonl"));
  std::set<int> ids;
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const json record = json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line;
    ASSERT_EQ(record["arguments"]["query"], std::string(300, 'q'));
    ids.insert(record["request_id"].get<int>());
  }
  EXPECT_EQ(count, 1600);
  EXPECT_EQ(ids.size(), 1600u);
  EXPECT_EQ(test::names_in(dir.path() / ".kelvarin"),
            (std::set<std::string>{".gitignore", "mcp-call-history.jsonl"}));
}

TEST(TelemetryProcessesTest, ProjectQueries) {
  TempDir dir;
  ASSERT_TRUE(run_in_processes(
      [&](int, int i) { return record_project_query(dir.path(), 1, i % 4 == 0, false); }));
  Result<std::optional<TelemetrySnapshot>> snapshot = project_query_snapshot(dir.path());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().to_string();
  ASSERT_TRUE(snapshot->has_value());
  EXPECT_EQ((*snapshot)->query_summary.requests, 1600u);
  EXPECT_EQ((*snapshot)->query_summary.errors, 400u);
  EXPECT_EQ(test::names_in(dir.path() / ".kelvarin"),
            (std::set<std::string>{".gitignore", "query-telemetry.json"}));
}

// Many writers at once with the lock's usual second: none loses an event because the others keep
// the lock busy, and nothing but the data files stays behind.
constexpr int kCrowd = 16;
constexpr int kCallsInCrowd = 200;
constexpr std::uint64_t kCrowdEvents = kCrowd * kCallsInCrowd;

TEST(TelemetryProcessesTest, ACrowdOfWritersLosesNoEvent) {
  TempDir dir;
  ASSERT_TRUE(run_at_once(kCrowd, kCallsInCrowd, [&](int p, int i) {
    Status lifecycle = record_provider_lifecycle_event(
        dir.path(), "codex", "s" + std::to_string(p), i % 2 == 0 ? "PreToolUse" : "Stop",
        json{{"tool_name", "Bash"}, {"reason", "done"}});
    Status query = record_project_query(dir.path(), 1, i % 4 == 0, false);
    Status call = record_mcp_call(
        dir.path(), {.provider = "claude", .tool = "memory_search", .duration_ms = 1},
        json(p * 1000 + i), json{{"query", std::string(300, 'q')}}, json{{"result", nullptr}});
    for (Status* s : {&lifecycle, &query, &call}) {
      if (!s->ok()) return std::move(*s);
    }
    return ok_status();
  }));

  Result<std::optional<ProviderLifecycleStatus>> status =
      provider_lifecycle_status(dir.path(), "codex");
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->events_total, kCrowdEvents);
  EXPECT_EQ((*status)->retrieval_events, kCrowdEvents / 2);
  EXPECT_EQ((*status)->capture_events, kCrowdEvents / 2);
  ASSERT_EQ((*status)->events.size(), kMaxLifecycleEvents);
  // Ids count the events in the order they were folded in.
  for (std::size_t i = 0; i < kMaxLifecycleEvents; ++i) {
    const std::string& id = (*status)->events[i].event_id;
    ASSERT_EQ(id.substr(id.find('-') + 1),
              std::to_string(kCrowdEvents - kMaxLifecycleEvents + 1 + i));
  }

  Result<std::optional<TelemetrySnapshot>> snapshot = project_query_snapshot(dir.path());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().to_string();
  ASSERT_TRUE(snapshot->has_value());
  EXPECT_EQ((*snapshot)->query_summary.requests, kCrowdEvents);
  EXPECT_EQ((*snapshot)->query_summary.errors, kCrowdEvents / 4);

  std::istringstream lines(test::read_file(dir.path() / ".kelvarin" / "mcp-call-history.jsonl"));
  std::set<int> ids;
  std::string line;
  std::uint64_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const json record = json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line;
    ids.insert(record["request_id"].get<int>());
  }
  EXPECT_EQ(count, kCrowdEvents);
  EXPECT_EQ(ids.size(), kCrowdEvents);

  EXPECT_EQ(test::names_in(dir.path() / ".kelvarin"),
            (std::set<std::string>{".gitignore", "mcp-call-history.jsonl", "provider-telemetry/",
                                   "query-telemetry.json"}));
  EXPECT_EQ(test::names_in(dir.path() / ".kelvarin" / "provider-telemetry"),
            std::set<std::string>{"codex.json"});
}

}  // namespace
}  // namespace kelvarin::services::telemetry
