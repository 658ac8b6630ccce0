// The command engine through the built program, on a copy of the fixture workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "support/scoped_env.hpp"
#include "workspace/adapters/workspace_fixture.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;

// The fixture's one page that is not valid UTF-8 is left out of every walk, and said so once.
const std::string kSkipWarning = "warning: skipped 1 Markdown file (1 not valid UTF-8)\n";

// Replaces "FIX" in `text` by the workspace's folder.
std::string with_root(std::string text, const fs::path& root) {
  for (size_t at = text.find("FIX"); at != std::string::npos; at = text.find("FIX", at))
    text.replace(at, 3, root.string());
  return text;
}

// First match wins, whatever else the command line asks for.
TEST(EngineEndToEnd, Precedence) {
  struct Case {
    std::vector<std::string> args;  // "FIX" is the workspace
    int status;
    std::string out;
    std::string err;
    bool state_dir = false;  // whether .kelvarin exists afterwards
  };
  const Case cases[] = {
      {{"--status", "--query", "X", "FIX"},
       0,
       "Project: FIX\nKelvarin data: not initialized\nIndexes: none found\n",
       ""},
      // The memory service reads the whole command line with its own options.
      {{"--resident-server", "--status", "FIX"},
       2,
       "",
       "error: The following arguments were not expected: FIX --status\n\nUsage: "
       "kelvarin-server [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"--force-skill", "--unknown-command", "word", "FIX"},
       1,
       "",
       "Error: unrecognized command or bare path: word; see `kelvarin --help`\n"},
      {{"docs", "--force-skill"},
       1,
       "",
       "Error: unrecognized command or bare path: docs; see `kelvarin --help`\n"},
      {{"--force-skill", "--resident-server", "FIX"},
       1,
       "",
       "Error: provider options must be used with a supported provider command; see `kelvarin "
       "--help`\n"},
      // The Claude Code files are named inside the workspace, so that the home folder stays as
      // it is.
      {{"--claude-code-uninstall", "--claude-code-install", "--claude-code-config",
        "FIX/.claude.json", "--claude-code-settings", "FIX/settings.json", "FIX"},
       0,
       "Removed the Claude Code Kelvarin integration. Project memory data and the Kelvarin "
       "executable were kept.\n",
       ""},
      {{"--gemini-cli-hook", "after-tool", "--claude-code-hook", "stop", "FIX"},
       1,
       "",
       "Error: failed to parse Claude hook input\n\nCaused by:\n    EOF while parsing a value at "
       "line 1 column 0\n"},
      {{"--codex-install", "--claude-code-install", "--claude-code-config", "FIX/.claude.json",
        "--claude-code-settings", "FIX/settings.json", "FIX"},
       0,
       "Initialized Kelvarin project settings at FIX/.kelvarin/server.toml\n"
       "Wrote Claude Code memory skill to FIX/.claude/skills/kelvarin-memory/SKILL.md\n"
       "Wrote Claude Code config to FIX/.claude.json\n"
       "Wrote Claude Code hook settings to FIX/settings.json\n",
       "",
       true},
      {{"--review", "--analyze", "FIX"}, 0, "", kSkipWarning},
      {{"--show-headings", "--export-ontology", "FIX"}, 0, "", kSkipWarning},
      {{"--show-tier0", "--index", "FIX"}, 0, "", kSkipWarning},
  };
  for (const Case& c : cases) {
    FixtureWorkspace ws;
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      args.push_back(with_root(a, ws.root()));
    const std::string name = ::testing::PrintToString(c.args);
    // Run inside the workspace: a default output name would land there.
    const ProgramRun run = kelvarin(args, ws.root());
    EXPECT_EQ(run.status, c.status) << name;
    if (!c.out.empty()) {
      EXPECT_EQ(run.out, with_root(c.out, ws.root())) << name;
    }
    EXPECT_EQ(run.err, with_root(c.err, ws.root())) << name;
    EXPECT_EQ(fs::exists(ws.root() / ".kelvarin"), c.state_dir) << name;
    EXPECT_FALSE(fs::exists(ws.root() / "tier0-index.json")) << name;
  }
}

TEST(EngineEndToEnd, ShowTier0PrintsTheRecordsOnly) {
  FixtureWorkspace ws;
  const ProgramRun run = kelvarin({"--show-tier0", "--index", ws.root().string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ws.placeholder_root(run.out), read_file(fixture_golden("tier0.json")));
  EXPECT_EQ(run.err, kSkipWarning);
}

// An ignored path, written with spaces and capitals, drops its pages and their records: the
// listing is the fixture's own.
TEST(EngineEndToEnd, IgnoredPathsDropPagesAndRecords) {
  FixtureWorkspace ws;
  write_file(ws.root() / "Docs/Internal/secret.md", "# Secret\n");
  write_file(ws.root() / "Docs/Internal/more/plan.md", "# Plan\n");
  write_file(ws.root() / "kelvarin.json", R"({"ignore_paths": [" Docs/Internal "]})");
  ProgramRun run = kelvarin({"--show-tier0", ws.root().string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ws.placeholder_root(run.out), read_file(fixture_golden("tier0.json")));

  run = kelvarin({"--show-headings", ws.root().string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("Docs/"), std::string::npos) << run.out;
}

TEST(EngineEndToEnd, ShowHeadings) {
  FixtureWorkspace ws;
  const ProgramRun run = kelvarin({"--show-headings", ws.root().string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            ".drafts/idea.md\n"
            "archive/2023-plan.md\n"
            "- Plan 2023\n"
            "archive/2024-plan.md\n"
            "- Plan 2024\n"
            "deploy-guide.md\n"
            "- Deploy Guide\n"
            "- Rollback\n"
            "- Release Notes are generated here\n"
            "- Staging Checklist review\n"
            "- Related pages\n"
            "empty.md\n"
            "index.md\n"
            "- Home\n"
            "ops/runbook.md\n"
            "- Operations\n"
            "- Runbook\n"
            "release-notes.md\n"
            "- Release Notes\n"
            "staging-checklist.md\n"
            "- Staging Checklist\n");
  EXPECT_EQ(run.err, kSkipWarning);
}

TEST(EngineEndToEnd, Tier0IndexOut) {
  struct Case {
    std::string option;
    std::string written;
  };
  const Case cases[] = {
      {"out/idx", "out/idx.json"},
      {"out/idx.", "out/idx."},
      {"idx.txt", "idx.txt"},
  };
  for (const Case& c : cases) {
    FixtureWorkspace ws;
    const ProgramRun run = kelvarin({"--tier0-index-out", c.option, "."}, ws.root());
    EXPECT_EQ(run.status, 0) << c.option << run.err;
    EXPECT_EQ(run.out, "Wrote Tier 0 index (9 documents) to " + c.written + "\n");
    EXPECT_EQ(run.err, kSkipWarning);
    const std::string text = read_file(ws.root() / c.written);
    EXPECT_TRUE(text.starts_with("{\n  \"tier\": \"tier0\",\n  \"generated_at_unix\": "))
        << text.substr(0, 200);
    EXPECT_NE(text.find("\n  \"path\": \".\",\n  \"document_count\": 9,\n"), std::string::npos);
    EXPECT_NE(
        text.find("\n    \"staging-checklist.md\": {\n      \"id\": \"staging-checklist.md\""),
        std::string::npos);
    EXPECT_TRUE(text.ends_with("}\n  }\n}")) << "no final line feed";
  }
}

TEST(EngineEndToEnd, Tier0IndexOutRefusesALink) {
  FixtureWorkspace ws;
  fs::create_symlink("index.md", ws.root() / "idx.json");
  const ProgramRun run = kelvarin({"--tier0-index-out", "idx", "."}, ws.root());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kSkipWarning + "Error: refusing to write: output path is a symlink\n");
  EXPECT_EQ(read_file(ws.root() / "index.md"), read_file(fixture_pages() / "index.md"));
}

TEST(EngineEndToEnd, InstallSetsUpTheStateDirectoryFirst) {
  // The installers write into the agents' files under the home folder: a home of the test's own.
  FixtureWorkspace home;
  ScopedEnv home_env("HOME", home.root().string());
  ScopedEnv config_env("XDG_CONFIG_HOME", (home.root() / ".config").string());
  FixtureWorkspace ws;
  ProgramRun run = kelvarin({"install", "gemini", ws.root().string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const fs::path settings = ws.root() / ".kelvarin/server.toml";
  EXPECT_TRUE(run.out.starts_with("Initialized Kelvarin project settings at " + settings.string() +
                                  "\nWrote Gemini CLI config to "))
      << run.out;
  const std::string text = read_file(settings);
  const std::string prefix =
      "# Kelvarin local server settings. Existing files are preserved by install.\n"
      "bind = \"127.0.0.1:8080\"\n"
      "resident_http_bind = \"127.0.0.1:";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const int port = std::stoi(text.substr(prefix.size()));
  EXPECT_GE(port, 8465);
  EXPECT_LE(port, 9999);
  const std::string p = std::to_string(port);
  EXPECT_EQ(text, prefix + p +
                      "\"\nresident_http_auto_port = true\n"
                      "dashboard_url = \"http://127.0.0.1:" +
                      p + "/dashboard\"\n");

  // A second install keeps the file and names it again.
  run = kelvarin({"install", "codex", ws.root().string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("Initialized Kelvarin project settings at " + settings.string() +
                                  "\nWrote Codex config to " + home.root().string()))
      << run.out;
  EXPECT_EQ(read_file(settings), text);

  FixtureWorkspace other;
  run = kelvarin({"install", "jix-runtime", other.root().string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Wrote Jix Runtime hooks to " +
                         (home.root() / ".quorel" / "hooks.json").string() + "\n");
  EXPECT_FALSE(fs::exists(other.root() / ".kelvarin"));
}

// "recall serve" without a folder serves the working directory instead of failing to parse.
TEST(EngineEndToEnd, RecallServeWithoutAFolder) {
  FixtureWorkspace ws;
  const fs::path requests = ws.root() / "requests.jsonl";
  std::ofstream(requests) << R"({"query":"deploy","result_count":1})" << "\n";
  const ProgramRun run = run_program(KELVARIN_BINARY, {"recall", "serve"}, nullptr, ws.root(),
                                     std::nullopt, requests.c_str());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("{\"ready\":true}\n{\"query\":\"deploy\",\"root\":\".\",", 0), 0u)
      << run.out;
}

TEST(EngineEndToEnd, FilesOverMaxBytesGiveOneWarning) {
  FixtureWorkspace ws;
  const ProgramRun run = kelvarin({"--max-bytes", "40", "--show-headings", ws.root().string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "warning: skipped 8 Markdown files (7 over max_bytes, 1 not valid UTF-8)\n");
  EXPECT_EQ(run.out, ".drafts/idea.md\nempty.md\n");
}

}  // namespace
}  // namespace kelvarin::testing
