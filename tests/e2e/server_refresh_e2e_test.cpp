// The server program keeping its workspace's pages current: a page edited while it runs is
// re-indexed within about a second and recorded in the workspace state, other files are not, a
// stop in the middle of a refresh still ends cleanly and frees the workspace at once, refused
// start-up values open nothing, and the helpers it warms up are gone after it ends.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

fs::path sr_state_file(const fs::path& root) {
  return root / ".kelvarin" / "workspace-memory" / "workspace-state.json";
}

fs::file_time_type sr_modified(const fs::path& path) {
  std::error_code error;
  const fs::file_time_type time = fs::last_write_time(path, error);
  return error ? fs::file_time_type::min() : time;
}

// Waits up to `limit` for the file's modification time to differ from `before`.
bool sr_wait_rewritten(const fs::path& path, fs::file_time_type before,
                       std::chrono::milliseconds limit) {
  const auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (sr_modified(path) != before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The server on `root` and a free port, listening (or not, see listening()).
struct SrServer {
  explicit SrServer(const fs::path& root, std::vector<std::string> options = {})
      : port(se_free_port()) {
    std::vector<std::string> args{"--project-root", root.string(), "--bind",
                                  "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    process.emplace(args);
  }
  bool listening() {
    return process->wait_for("Kelvarin server listening on 127.0.0.1:" + std::to_string(port));
  }
  uint16_t port;
  std::optional<ServerProcess> process;
};

std::string sr_source_documents(const fs::path& root) {
  return kelvarin({"inspect-index", (root / ".kelvarin" / "workspace-memory").string(), "--view",
                   "source-documents"})
      .out;
}

TEST(ServerRefreshEndToEnd, AnEditedPageIsReindexedAndOtherFilesAreNot) {
  TempDir workspace("server-refresh-e2e");
  const fs::path root = workspace.path();
  se_write(root / "a.md", "# Alpha\n\nThe heron nests by the mill.\n");
  se_write(root / "b.md", "# Beta\n\nThe otter swims upstream.\n");
  se_write(root / "notes.txt", "plain notes\n");
  se_write(root / "node_modules" / "x.md", "# Vendored\n");
  SrServer server(root);
  ASSERT_TRUE(server.listening()) << server.process->err();
  const fs::path state = sr_state_file(root);
  ASSERT_TRUE(fs::exists(state));

  // Files the refresh does not care about: the state stays as it is.
  fs::file_time_type before = sr_modified(state);
  se_write(root / "notes.txt", "other notes\n");
  se_write(root / "node_modules" / "x.md", "# Vendored again\n");
  EXPECT_FALSE(sr_wait_rewritten(state, before, std::chrono::milliseconds(1'500)));

  const auto written = SteadyClock::now();
  se_write(root / "a.md", "# Alpha\n\nThe kingfisher dives at dawn.\n");
  ASSERT_TRUE(sr_wait_rewritten(state, before, std::chrono::seconds(20)));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - written);
  // About a second on an idle machine; the bound only guards against a refresh that waits for
  // something else (the next change, a back-off).
  EXPECT_LT(took.count(), 4'000) << "state rewritten after " << took.count() << " ms";
  const std::string documents = sr_source_documents(root);
  EXPECT_NE(documents.find("kingfisher"), std::string::npos) << documents;
  EXPECT_EQ(documents.find("heron"), std::string::npos);
  EXPECT_NE(documents.find("otter"), std::string::npos);
  EXPECT_EQ(documents.find("Vendored"), std::string::npos);

  EXPECT_EQ(server.process->finish(true), 0) << server.process->err();
  EXPECT_EQ(server.process->err().find("refresh failed"), std::string::npos)
      << server.process->err();
}

TEST(ServerRefreshEndToEnd, AStopDuringARefreshFreesTheWorkspaceWithAnEmptyJournal) {
  TempDir workspace("server-refresh-stop-e2e");
  const fs::path root = workspace.path();
  for (int i = 0; i < 400; ++i) {
    se_write(root / "pages" / ("page-" + std::to_string(i) + ".md"),
             "# Page " + std::to_string(i) + "\n\nNotes on the river, stretch " +
                 std::to_string(i) + ", where the willows lean over the water.\n");
  }
  {
    SrServer server(root);
    ASSERT_TRUE(server.listening()) << server.process->err();
    se_write(root / "pages" / "page-7.md", "# Page 7\n\nThe weir was rebuilt last spring.\n");
    // The change is delivered after the watcher's quiet window; the next poll starts the rebuild.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(server.process->finish(true), 0) << server.process->err();
  }
  for (const char* store : {"memory", "workspace-memory"}) {
    const fs::path journal = root / ".kelvarin" / store / "pending-adds.jsonl";
    EXPECT_TRUE(!fs::exists(journal) || fs::file_size(journal) == 0) << journal;
  }
  // The workspace is free the moment the old server has ended.
  SrServer next(root);
  EXPECT_TRUE(next.listening()) << next.process->err();
  EXPECT_EQ(next.process->finish(true), 0) << next.process->err();
}

TEST(ServerRefreshEndToEnd, RefusedStartUpValuesEndTheStartUp) {
  const struct {
    std::vector<std::string> options;
    std::string message;
    bool opens_workspace;
  } cases[] = {
      {{"--refresh-interval-ms", "0"}, "write schedule values must be positive", true},
      {{"--refresh-batch-size", "0"}, "write schedule values must be positive", true},
      {{"--checkpoint-interval-seconds", "0"}, "write schedule values must be positive", true},
      {{"--tenant-id", "  "}, "tenant id must not be blank", false},
  };
  for (const auto& c : cases) {
    TempDir workspace("server-refresh-refused-e2e");
    se_write(workspace.path() / "a.md", "# Alpha\n");
    SrServer server(workspace.path(), c.options);
    EXPECT_EQ(server.process->finish(false), 1) << c.message;
    EXPECT_NE(server.process->err().find(c.message), std::string::npos) << server.process->err();
    EXPECT_EQ(fs::exists(workspace.path() / ".kelvarin"), c.opens_workspace) << c.message;
  }
}

// Sets an environment variable for the programs this test starts, until the object goes.
class SrEnv {
 public:
  SrEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~SrEnv() { ::unsetenv(name_); }
  SrEnv(const SrEnv&) = delete;
  SrEnv& operator=(const SrEnv&) = delete;

 private:
  const char* name_;
};

TEST(ServerRefreshEndToEnd, TheJudgeIsWarmedUpOnceAndStoppedWithTheServer) {
  TempDir workspace("server-refresh-judge-e2e");
  TempDir scratch("server-refresh-judge-files");
  se_write(workspace.path() / "a.md", "# Alpha\n");
  const fs::path marker = scratch.path() / "started";
  const fs::path pids = scratch.path() / "pids";
  SrEnv judge("QUISET_BIN", KELVARIN_FAKE_JUDGE);
  SrEnv marker_env("FAKE_JUDGE_MARKER", marker.string());
  SrEnv pids_env("FAKE_JUDGE_PIDS", pids.string());

  SrServer server(workspace.path(), {"--tovrin"});
  ASSERT_TRUE(server.listening()) << server.process->err();
  const auto end = SteadyClock::now() + std::chrono::seconds(20);
  while (!fs::exists(pids) && SteadyClock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(read_whole_file(marker), "--serve\n");
  EXPECT_EQ(server.process->finish(true), 0) << server.process->err();

  const std::string pid_text = read_whole_file(pids);
  ASSERT_FALSE(pid_text.empty());
  const pid_t helper = static_cast<pid_t>(std::atoi(pid_text.c_str()));
  // Stopped and reaped by the server: not even a zombie is left.
  errno = 0;
  EXPECT_EQ(::kill(helper, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(read_whole_file(marker), "--serve\n") << "one start";
}

}  // namespace
}  // namespace kelvarin::testing
