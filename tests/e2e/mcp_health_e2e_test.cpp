// `kelvarin --<agent>-verify-mcp ROOT`: the program checks its own MCP server in a project and
// prints the health report, also writing it to KELVARIN_MCP_HEALTH_PATH when that is set.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A copy of the fixture pages as a project, and a folder for the report beside it.
class MheProject {
 public:
  // `dir_` already exists when this body runs, and the recursive copy creates `pages` inside it.
  // The `out` folder is left for the tests that want a report file.
  MheProject() : dir_("mcp-health-e2e") {
    fs::copy(fs::path(KELVARIN_FIXTURES_DIR) / "workspace" / "pages", root(),
             fs::copy_options::recursive);
  }
  // The destructor body runs before `dir_` is destroyed, so residents are stopped while their
  // workspace still exists.
  ~MheProject() { se_stop_residents(root()); }
  MheProject(const MheProject&) = delete;
  MheProject& operator=(const MheProject&) = delete;

  fs::path root() const { return dir_.path() / "pages"; }
  fs::path report_path() const { return dir_.path() / "out" / "health.json"; }

  // The program with `args` under /usr/bin/env, which first applies `env_args`.
  ProgramRun run(const std::vector<std::string>& env_args,
                 const std::vector<std::string>& args) const {
    // env reads its own arguments first, either `NAME=value` or `-u NAME`, and takes the next word
    // as the program, so the order here matters.
    std::vector<std::string> all = env_args;
    all.push_back(KELVARIN_BINARY);
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/env", all, nullptr, {}, std::chrono::minutes(2));
  }

 private:
  TempDir dir_;
};

void mhe_expect_healthy(const ProgramRun& run) {
  // A failing ASSERT returns only from this helper, and the calling test goes on with its own
  // checks.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const json report = json::parse(run.out);
  // Parsing and dumping again sorts the keys, so this equality demands ascending keys, an indent
  // of two and one final newline.
  EXPECT_EQ(run.out, report.dump(2) + "\n");
  EXPECT_EQ(report.at("status"), "healthy");
  EXPECT_EQ(report.at("error"), nullptr);
  // The number of tools is fixed here, so adding or removing one means changing this line.
  EXPECT_EQ(report.at("tools_count"), 18);
  EXPECT_EQ(report.at("protocol_version"), "2024-11-05");
  EXPECT_EQ(report.at("server_info").at("name"), "kelvarin");
  const double startup = report.at("startup_ms");
  const double initialize = report.at("initialize_ms");
  const double tools_list = report.at("tools_list_ms");
  // Each time must cover the next: 40, 25 and 3 ms would pass, while a tools list slower than
  // initialize would not.
  EXPECT_GE(startup, initialize);
  EXPECT_GE(initialize, tools_list);
  EXPECT_GT(tools_list, 0.0);
}

TEST(McpHealthE2e, ClaudeCodeServerIsHealthyAndTheReportIsWritten) {
  MheProject project;
  fs::create_directories(project.report_path().parent_path());
  const ProgramRun run = project.run(
      {"KELVARIN_MCP_HEALTH_PATH=" + project.report_path().string()},
      {"--claude-code-verify-mcp", project.root().string(), "--mcp-timeout-ms", "5000"});
  mhe_expect_healthy(run);
  EXPECT_EQ(read_whole_file(project.report_path()), run.out);
  EXPECT_TRUE(se_residents_in(project.root()).empty());
}

TEST(McpHealthE2e, CodexServerIsHealthyAndNothingIsWrittenWithoutTheVariable) {
  MheProject project;
  // `-u` drops a value inherited from the caller's environment, which would otherwise decide where
  // a report goes.
  const ProgramRun run = project.run({"-u", "KELVARIN_MCP_HEALTH_PATH"},
                                     {"--codex-verify-mcp", project.root().string()});
  mhe_expect_healthy(run);
  // The constructor never makes `out`, so this also shows that the program did not create the
  // folder.
  EXPECT_FALSE(fs::exists(project.report_path().parent_path()));
}

TEST(McpHealthE2e, TheSharedServerOfGeminiCliIsHealthy) {
  MheProject project;
  fs::create_directories(project.report_path().parent_path());
  const ProgramRun run =
      project.run({"KELVARIN_MCP_HEALTH_PATH=" + project.report_path().string()},
                  {"--gemini-cli-verify-mcp", project.root().string(), "--mcp-timeout-ms", "5000"});
  mhe_expect_healthy(run);
  EXPECT_EQ(read_whole_file(project.report_path()), run.out);
}

TEST(McpHealthE2e, ASymbolicLinkAsTheReportPathIsRefused) {
  MheProject project;
  fs::create_directories(project.report_path().parent_path());
  const fs::path target = project.report_path().parent_path() / "target.txt";
  se_write(target, "untouched\n");
  fs::create_symlink(target, project.report_path());
  const ProgramRun run = project.run({"KELVARIN_MCP_HEALTH_PATH=" + project.report_path().string()},
                                     {"--claude-code-verify-mcp", project.root().string()});
  EXPECT_NE(run.status, 0);
  // The server check itself succeeds and its report is still printed; the non-zero status comes
  // with a healthy report.
  EXPECT_NE(run.out.find("\"status\": \"healthy\""), std::string::npos) << run.out;
  // Writing through the link would have replaced this text.
  EXPECT_EQ(read_whole_file(target), "untouched\n");
}

}  // namespace
}  // namespace kelvarin::testing
