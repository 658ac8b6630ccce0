#include "engine/run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::engine::run {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;

struct Outcome {
  std::string error;  // "<success>" when the command succeeded
  std::string out;
};

// The resident service's entry as the engine receives it: here a stand-in that answers as a
// command not built yet, so that no test of the chain starts a real service.
Status fake_resident_server() { return Error("command not available yet: server"); }

Outcome run_captured(cli::Args args) {
  ::testing::internal::CaptureStdout();
  const Status status = engine::run::run(std::move(args), fake_resident_server);
  Outcome outcome;
  outcome.out = ::testing::internal::GetCapturedStdout();
  outcome.error = status.ok() ? "<success>" : status.error().to_string();
  return outcome;
}

using Set = std::function<void(cli::Args&)>;

// Runs the rest of the scope with `dir` as the working directory (the query cache lives there).
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~InDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Every row of the chain reaches its own command: the built ones succeed with their output (its
// start given here) or fail with their own error, the targets not built yet answer under the
// command's friendly name. Installs
// set up the project's state directory first (all but Jix Runtime's, which keeps no project state).
TEST(ChainTest, EveryRowReachesItsCommand) {
  struct Case {
    std::string command;
    Set set;
    bool initializes = false;
    std::string built_out = {};  // empty: not built yet
    // The start of the error of a built command that cannot succeed here.
    std::string failure = {};
  };
  // The verify rows are left out: the check starts the running program, which here is this test
  // program (VerifyRowsReachTheHealthCheck covers them without a child).
  // The MCP servers (Claude Code, Codex, Dovi Code and the shared one of Gemini CLI, AGY,
  // OpenClaw, Hermes and Jix Runtime) and the recall server are left out: they serve standard
  // input until it ends, and their end-to-end tests drive them, as they do the recall command,
  // which writes the project's stores, and session replay, which makes its workspace first.
  const Case cases[] = {
      {"server", [](cli::Args& a) { a.resident_server = true; }},
      {"status", [](cli::Args& a) { a.status = true; }, false, "Project: "},
      {"inspect-index",
       [](cli::Args& a) { a.inspect_index = "store"; },
       false,
       {},
       "index path does not exist: store"},
      {"session promote",
       [](cli::Args& a) { a.promote_session = "id"; },
       false,
       {},
       "failed to read recorded session "},
      // The status lines are left out: they read standard input to its end, which here is the
      // test program's own; their end-to-end tests feed them.
      // The Claude Code, Codex, Gemini CLI, AGY, OpenClaw and Jix Runtime hooks are left out: they
      // read standard input to its end, which here is the test program's own; their end-to-end
      // tests feed them.
      {"install jix-runtime", [](cli::Args& a) { a.jix_runtime_install = true; }, false,
       "Wrote Jix Runtime hooks to "},
      {"uninstall claude", [](cli::Args& a) { a.claude_code_uninstall = true; }, false,
       "Removed the Claude Code Kelvarin integration. "},
      {"uninstall codex", [](cli::Args& a) { a.codex_uninstall = true; }, false,
       "Removed the Codex Kelvarin integration."},
      {"install claude", [](cli::Args& a) { a.claude_code_install = true; }, true,
       "Initialized Kelvarin project settings at "},
      {"install codex", [](cli::Args& a) { a.codex_install = true; }, true,
       "Initialized Kelvarin project settings at "},
      {"install dovi", [](cli::Args& a) { a.dovi_install = true; }, true,
       "Initialized Kelvarin project settings at "},
      // The Dovi Code hook is left out: it reads standard input to its end, as the Claude Code
      // hook does.
      {"install gemini", [](cli::Args& a) { a.gemini_cli_install = true; }, true,
       "Initialized Kelvarin project settings at "},
      {"install agy", [](cli::Args& a) { a.agy_install = true; }, true,
       "Initialized Kelvarin project settings at "},
      {"install openclaw", [](cli::Args& a) { a.openclaw_install = true; }, true,
       "Initialized Kelvarin project settings at "},
      {"install hermes", [](cli::Args& a) { a.hermes_install = true; }, true,
       "Initialized Kelvarin project settings at "},
      {"query", [](cli::Args& a) { a.query = "q"; }, false, "{\n  \"query\": \"q\",\n"},
      {"context", [](cli::Args& a) { a.llm_context = "q"; }, false,
       "{\n  \"mode\": \"llm_context\",\n  \"query\": \"q\",\n"},
      {"context",
       [](cli::Args& a) {
         a.query = "q";
         a.llm_context = "c";
       },
       false, "{\n  \"mode\": \"llm_context\",\n  \"query\": \"c\",\n"},
      // The project commands.
      {"show-tier1-entities",
       [](cli::Args& a) {
         a.show_tier1_entities = true;
         a.tier1_ner_provider = pipeline::config::Tier1NerProvider::Heuristic;
       },
       false, "[]\n"},
      {"show-tier1-terms", [](cli::Args& a) { a.show_tier1_terms = true; }, false, "[]\n"},
      {"index", [](cli::Args& a) { a.index = true; }, false, "{\n  \"docs\": {},\n  \"entity"},
      {"index", [](cli::Args& a) { a.index_redacted = true; }, false,
       "{\n  \"docs\": {},\n  \"topic"},
      {"review", [](cli::Args& a) { a.review = true; }, false, "No issues found\n"},
      {"review", [](cli::Args&) {}, false, "No issues found\n"},
      // The tier-0 export's default output name alone selects nothing.
      {"review", [](cli::Args& a) { a.tier0_index_out = "somewhere.json"; }, false,
       "No issues found\n"},
  };
  // The installers write into the agents' files under the home folder: a home of the test's own.
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv config_env("XDG_CONFIG_HOME", (home.path() / ".config").string());
  ScopedEnv openclaw_env("OPENCLAW_STATE_DIR", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir project;
    InDirectory in(project.path());
    cli::Args args;
    args.path = project.path().string();
    c.set(args);
    const Outcome outcome = run_captured(std::move(args));
    const fs::path settings = project.path() / ".kelvarin" / "server.toml";
    if (!c.failure.empty()) {
      EXPECT_TRUE(outcome.error.starts_with(c.failure)) << outcome.error;
    } else if (!c.built_out.empty()) {
      EXPECT_EQ(outcome.error, "<success>");
      EXPECT_TRUE(outcome.out.starts_with(c.built_out)) << outcome.out;
    } else {
      EXPECT_EQ(outcome.error, "command not available yet: " + c.command);
    }
    if (c.initializes) {
      const std::string initialized =
          "Initialized Kelvarin project settings at " + settings.string() + "\n";
      if (c.built_out.empty()) {
        EXPECT_EQ(outcome.out, initialized);
      } else {
        EXPECT_TRUE(outcome.out.starts_with(initialized)) << outcome.out;
      }
      EXPECT_TRUE(fs::is_regular_file(settings));
    } else {
      if (c.built_out.empty()) {
        EXPECT_EQ(outcome.out, "");
      }
      EXPECT_FALSE(fs::exists(project.path() / ".kelvarin"));
    }
    EXPECT_FALSE(fs::exists(project.path() / "tier0-index.json"));
    EXPECT_FALSE(fs::exists(project.path() / "somewhere.json"));
  }
}

// The rows that load the project's configuration first fail with its error under
// --strict-config; the others never read it.
TEST(ChainTest, ConfigurationIsLoadedWhereTheRowSaysSo) {
  struct Case {
    std::string name;
    Set set;
    bool loads_configuration;
  };
  const Case cases[] = {
      {"recall server", [](cli::Args& a) { a.recall_server = a.path; }, true},
      {"recall", [](cli::Args& a) { a.recall = "q"; }, true},
      {"shared server", [](cli::Args& a) { a.hermes_serve = true; }, true},
      {"claude server", [](cli::Args& a) { a.claude_code_serve = true; }, true},
      {"query", [](cli::Args& a) { a.query = "q"; }, true},
      {"project command", [](cli::Args& a) { a.show_headings = true; }, true},
      {"hook", [](cli::Args& a) { a.openclaw_hook = cli::OpenClawHook::Bootstrap; }, false},
      {"status", [](cli::Args& a) { a.status = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    const fs::path config = project.path() / "kelvarin.json";
    std::ofstream(config) << "{ not json";
    cli::Args args;
    args.path = project.path().string();
    args.strict_config = true;
    c.set(args);
    const Outcome outcome = run_captured(std::move(args));
    const std::string failed = "Failed to load config at " + config.string() + ": ";
    EXPECT_EQ(outcome.error.starts_with(failed), c.loads_configuration) << outcome.error;
    // Nothing is printed before the configuration fails.
    if (c.loads_configuration) {
      EXPECT_EQ(outcome.out, "");
    }
  }
}

// Every verify option reaches the health check, which fails on a missing root before it starts
// a child (a child here would be this test program).
TEST(ChainTest, VerifyRowsReachTheHealthCheck) {
  const std::vector<Set> rows = {
      [](cli::Args& a) { a.claude_code_verify_mcp = true; },
      [](cli::Args& a) { a.codex_verify_mcp = true; },
      [](cli::Args& a) { a.gemini_cli_verify_mcp = true; },
      [](cli::Args& a) { a.agy_verify_mcp = true; },
      [](cli::Args& a) { a.dovi_verify_mcp = true; },
      [](cli::Args& a) { a.openclaw_verify_mcp = true; },
      [](cli::Args& a) { a.hermes_verify_mcp = true; },
  };
  TempDir project;
  const std::string missing = (project.path() / "missing").string();
  for (const Set& set : rows) {
    cli::Args args;
    args.path = missing;
    set(args);
    const Outcome outcome = run_captured(std::move(args));
    EXPECT_TRUE(outcome.error.starts_with("failed to canonicalize " + missing)) << outcome.error;
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(ChainTest, ProjectCommandsPrintFromTheFilteredGraph) {
  TempDir project;
  const fs::path root = project.path();
  fs::create_directories(root / "Docs/Internal");
  std::ofstream(root / "a.md") << "# One\n\ntext\n\n## Two\n";
  std::ofstream(root / "Docs/Internal/secret.md") << "# Hidden\n";
  std::ofstream(root / "plain.md") << "no headings\n";
  std::ofstream(root / "kelvarin.json") << R"({"ignore_paths": [" Docs/Internal "]})";

  cli::Args headings;
  headings.path = root.string();
  headings.show_headings = true;
  Outcome outcome = run_captured(headings);
  EXPECT_EQ(outcome.error, "<success>");
  EXPECT_EQ(outcome.out, "a.md\n- One\n- Two\nplain.md\n");

  cli::Args tier0;
  tier0.path = root.string();
  tier0.show_tier0 = true;
  tier0.index = true;  // the listing comes first
  outcome = run_captured(tier0);
  EXPECT_EQ(outcome.error, "<success>");
  EXPECT_NE(outcome.out.find("\"id\": \"a.md\""), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("\"id\": \"plain.md\""), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("secret"), std::string::npos) << outcome.out;

  cli::Args index_out;
  index_out.path = root.string();
  index_out.tier0_index_out = (root / "out/idx").string();
  index_out.tier0_index_out_given = true;
  index_out.show_headings = true;  // a later row
  outcome = run_captured(index_out);
  EXPECT_EQ(outcome.error, "<success>");
  EXPECT_EQ(outcome.out,
            "Wrote Tier 0 index (2 documents) to " + (root / "out/idx.json").string() + "\n");
  EXPECT_TRUE(fs::is_regular_file(root / "out/idx.json"));
}

}  // namespace
}  // namespace kelvarin::engine::run
