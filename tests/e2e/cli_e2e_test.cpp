// Runs the built kelvarin program and checks what it prints and how it exits.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program.hpp"

namespace {

namespace fs = std::filesystem;
using kelvarin::testing::kelvarin;
using kelvarin::testing::ProgramRun;
using kelvarin::testing::run_program;

const char* const kHelp =
    "CLI arguments for the kelvarin binary\n"
    "\n"
    "Usage: kelvarin [OPTIONS] [PATH]\n"
    "\n"
    "Options:\n"
    "  -h,--help             Print help\n"
    "  -V,--version          Print version\n"
    "  --no-update-check     Skip the interactive release update check for this invocation\n"
    "  --config CONFIG\n"
    "\n"
    "Project commands:\n"
    "  kelvarin status [PATH]                  Show local index state; does not scan\n"
    "  kelvarin review [PATH]                  Run project lint checks\n"
    "  kelvarin analyze [PATH]                 Analyze project structure\n"
    "  kelvarin index [PATH] [--redacted]     Build or refresh the project index\n"
    "  kelvarin query <TEXT> [PATH] [--count N]\n"
    "  kelvarin context <TEXT> [PATH]          Prepare context for an LLM\n"
    "  kelvarin recall <TEXT> [PATH] [--count N]\n"
    "  kelvarin recall serve [PATH]            Serve recall requests over stdin/stdout\n"
    "  kelvarin inspect-index <PATH> [--view VIEW]\n"
    "  kelvarin session promote <ID> [--provider PROVIDER] [--root PATH]\n"
    "  kelvarin session replay <ID> [--provider PROVIDER] [--root PATH]\n"
    "  kelvarin export graph <FORMAT> [PATH] [--output FILE] [--level LEVEL]\n"
    "  kelvarin export ontology [PATH] [--output FILE]\n"
    "\n"
    "Provider commands:\n"
    "  kelvarin install <provider> [PATH]\n"
    "  kelvarin serve <provider> [PATH]\n"
    "  kelvarin verify <provider> [PATH]\n"
    "  kelvarin uninstall <provider> [PATH]\n"
    "  kelvarin hook <provider> <event> [PATH]\n"
    "  kelvarin statusline <claude|codex> [PATH]\n"
    "\n"
    "Provider options: --provider-config, --provider-settings, --provider-skills-dir,\n"
    "--provider-hooks-dir, --provider-plugin-dir, --force-skill, --timeout.\n"
    "Uninstall is supported for: claude, codex. Providers: claude, codex, gemini, agy, dovi, "
    "openclaw, hermes, jix-runtime.\n";

TEST(CliEndToEnd, OutputAndStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"--version"}, 0, "kelvarin 0.6.0\n", ""},
      {{"-V"}, 0, "kelvarin 0.6.0\n", ""},
      {{"--help"}, 0, kHelp, ""},
      {{"-h"}, 0, kHelp, ""},
      {{}, 0, kHelp, ""},
      {{"help", "install"}, 0, kHelp, ""},
      {{"install", "Claude"},
       1,
       "",
       "Error: unrecognized command or bare path: unsupported provider command: install Claude; "
       "see `kelvarin --help`\n"},
      {{""}, 1, "", "Error: unrecognized command or bare path: ; see `kelvarin --help`\n"},
      {{"docs"}, 1, "", "Error: unrecognized command or bare path: docs; see `kelvarin --help`\n"},
      {{"hook"},
       1,
       "",
       "Error: unrecognized command or bare path: provider is required; see `kelvarin --help`\n"},
      {{"install", "claude", "--force-skill"},
       1,
       "",
       "Error: provider options must be used with a supported provider command; see `kelvarin "
       "--help`\n"},
      // The query row loads the configuration first (and so writes no cache here).
      {{"query", "what changed", ".", "--config", "/nonexistent/kelvarin.json", "--strict-config"},
       1,
       "",
       "Error: Failed to load config at /nonexistent/kelvarin.json: No such file or directory (os "
       "error 2)\n"},
      {{"--graph-level", "Doc"},
       2,
       "",
       "--graph-level: invalid value 'Doc'; possible values: doc, chunk, entity\n"
       "Run with --help for more information.\n"},
      {{"--result-count=-1"},
       2,
       "",
       "--result-count: '-1' is not a decimal number (digits 0-9, optionally after '+')\n"
       "Run with --help for more information.\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = kelvarin(c.args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.status, c.status) << name;
    EXPECT_EQ(run.out, c.out) << name;
    EXPECT_EQ(run.err, c.err) << name;
  }
}

TEST(CliEndToEnd, HelpThatCannotBeWrittenIsAnError) {
  const ProgramRun run = run_program(KELVARIN_BINARY, {}, "/dev/full");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: writing the help: No space left on device\n");
}

// Help and the version asked for on the command line are output like any other: a write that
// fails is reported on standard error with status 1. A usage error keeps its status 2.
TEST(CliEndToEnd, OutputThatCannotBeWrittenIsAnError) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string help_error = "Error: writing the help: No space left on device\n";
  const std::string version_error = "Error: writing the version: No space left on device\n";
  const Case cases[] = {
      {{"--help"}, 1, help_error},
      {{"-h"}, 1, help_error},
      {{"help", "query"}, 1, help_error},
      {{"-hx"}, 1, help_error},
      {{"--version"}, 1, version_error},
      {{"-V"}, 1, version_error},
      {{"-hV"}, 1, version_error},
      {{"--bogus"},
       2,
       "The following argument was not expected: --bogus\nRun with --help for more "
       "information.\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_program(KELVARIN_BINARY, c.args, "/dev/full");
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.status, c.status) << name;
    EXPECT_EQ(run.err, c.err) << name;
  }
}

TEST(CliEndToEnd, FileNameDoesNotSelectTheProgram) {
  const fs::path dir =
      fs::temp_directory_path() / ("kelvarin-e2e-link-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const char* name : {"server", "query_repl"}) {
    const fs::path link = dir / name;
    fs::create_symlink(fs::absolute(KELVARIN_BINARY), link);
    const ProgramRun version = run_program(link.string(), {"--version"});
    EXPECT_EQ(version.status, 0) << name;
    EXPECT_EQ(version.out, "kelvarin 0.6.0\n") << name;
    const ProgramRun unknown = run_program(link.string(), {"docs"});
    EXPECT_EQ(unknown.status, 1) << name;
    EXPECT_EQ(unknown.err,
              "Error: unrecognized command or bare path: docs; see `kelvarin --help`\n")
        << name;
  }
  fs::remove_all(dir);
}

}  // namespace
