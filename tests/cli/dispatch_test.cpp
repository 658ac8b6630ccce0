#include <gtest/gtest.h>

#include <filesystem>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "engine/run.hpp"
#include "executables/dispatch.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin {
namespace {

// The resident service's entry as the engine receives it: a stand-in that answers as a command
// not built yet, so that no dispatch test starts a real service.
Status dispatch_fake_resident_server() { return Error("command not available yet: server"); }

using Argv = std::vector<std::string>;

// Runs with the given process arguments and restores the real ones afterwards.
class ScopedArguments {
 public:
  explicit ScopedArguments(Argv args) { executables::set_process_arguments(std::move(args)); }
  ~ScopedArguments() { executables::set_process_arguments(std::nullopt); }
};

std::string error_of(const Status& status) {
  return status.ok() ? std::string("<success>") : status.error().message();
}

std::string error_of(const ProgramResult& result) {
  return result.ok() ? std::string("<success>") : result.error().message();
}

TEST(DispatchTest, NameTable) {
  const std::vector<std::string_view> expected = {
      "kelvarin",
      "vostrel",
      "server",
      "locomo_benchmark",
      "locomo_benchmark_search_server",
      "session_ab_benchmark",
      "validate_corpus",
      "query_repl",
      "recency_benchmark",
      "corpus_scale_benchmark",
      "refresh_scaling_benchmark",
      "haystack_scoped_benchmark",
      "haystack_indexstore_benchmark",
      "project_memory_recency_benchmark",
      "kopbench_case_classifier",
  };
  EXPECT_EQ(executables::program_names(), expected);
  // Bodies not built yet answer under their own name, which shows that each name reaches its body.
  // The built ones have tests of their own.
  const std::set<std::string_view> built = {
      "corpus_scale_benchmark",
      "haystack_indexstore_benchmark",
      "haystack_scoped_benchmark",
      "kelvarin",
      "kopbench_case_classifier",
      "locomo_benchmark",
      "locomo_benchmark_search_server",
      "project_memory_recency_benchmark",
      "query_repl",
      "recency_benchmark",
      "refresh_scaling_benchmark",
      "server",
      "session_ab_benchmark",
      "validate_corpus",
      "vostrel",
  };
  for (std::string_view name : expected) {
    if (built.contains(name)) continue;
    EXPECT_EQ(error_of(executables::run(name)), "command not available yet: " + std::string(name));
  }
}

TEST(DispatchTest, UnknownNames) {
  for (std::string_view name : {"Kelvarin", "kelvarin.exe", "", " kelvarin", "server ", "cli"}) {
    int checks = 0;
    const ProgramResult status = run_binary(name, [&] { ++checks; });
    EXPECT_EQ(error_of(status), "executable is unavailable in this build: " + std::string(name));
    EXPECT_EQ(checks, 0) << name;
  }
}

TEST(DispatchTest, ReleaseCheckOnlyForTheCommandLineProgram) {
  ScopedArguments args({"kelvarin", "--unknown-command", "word"});
  struct Case {
    std::string_view name;
    int checks;
    std::string error;
  };
  const std::string unrecognized = "unrecognized command or bare path: word; see `kelvarin --help`";
  const Case cases[] = {
      {"kelvarin", 1, unrecognized},
      {"vostrel", 1, unrecognized},
      {"validate_corpus", 0, "failed to read file"},
  };
  for (const Case& c : cases) {
    int checks = 0;
    EXPECT_EQ(error_of(run_binary(c.name, [&] { ++checks; })), c.error) << c.name;
    EXPECT_EQ(checks, c.checks) << c.name;
  }
}

// The command-line program prints what the parser asks for and returns the exit status; it never
// ends the process itself.
TEST(DispatchTest, CommandLineProgramReturnsItsExitStatus) {
  struct Case {
    std::string_view name;
    Argv args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"kelvarin", {"kelvarin", "--version"}, 0, "kelvarin 0.6.0\n", ""},
      {"vostrel", {"/usr/bin/vostrel", "-V"}, 0, "kelvarin 0.6.0\n", ""},
      {"kelvarin",
       {"kelvarin", "--bogus"},
       2,
       "",
       "The following argument was not expected: --bogus\nRun with --help for more information.\n"},
  };
  for (const Case& c : cases) {
    ScopedArguments args(c.args);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const ProgramResult result = executables::run(c.name);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string what = ::testing::PrintToString(c.args);
    ASSERT_TRUE(result.ok()) << what << ": " << result.error().message();
    EXPECT_EQ(*result, c.status) << what;
    EXPECT_EQ(out, c.out) << what;
    EXPECT_EQ(err, c.err) << what;
  }
}

TEST(DispatchTest, ProcessArguments) {
  const Argv real = executables::process_arguments();
  ASSERT_FALSE(real.empty());
  EXPECT_NE(real[0].find("cli_tests"), std::string::npos) << real[0];
  {
    ScopedArguments args({"x", "y"});
    EXPECT_EQ(executables::process_arguments(), (Argv{"x", "y"}));
  }
  EXPECT_EQ(executables::process_arguments(), real);
}

TEST(EngineTest, FirstChecksAndCommandNames) {
  struct Case {
    std::string name;
    cli::Args args;
    std::string error;
  };
  // An empty project, so that installs and project commands touch nothing else.
  testing::TempDir project;
  auto with = [&](auto set) {
    cli::Args a;
    a.path = project.path().string();
    set(a);
    return a;
  };
  const std::string provider_options =
      "provider options must be used with a supported provider command; see `kelvarin --help`";
  const std::string skill =
      (std::filesystem::canonical(project.path()) / ".claude/skills/kelvarin-memory/SKILL.md")
          .string();
  std::filesystem::create_directories(skill);
  const Case cases[] = {
      {"unknown command wins", with([](cli::Args& a) {
         a.unknown_command = "docs";
         a.force_skill = true;
         a.resident_server = true;
       }),
       "unrecognized command or bare path: docs; see `kelvarin --help`"},
      {"empty unknown command", with([](cli::Args& a) { a.unknown_command = ""; }),
       "unrecognized command or bare path: ; see `kelvarin --help`"},
      {"provider config", with([](cli::Args& a) { a.provider_config = "c"; }), provider_options},
      {"provider settings", with([](cli::Args& a) { a.provider_settings = ""; }), provider_options},
      {"provider skills dir", with([](cli::Args& a) { a.provider_skills_dir = "s"; }),
       provider_options},
      {"provider hooks dir", with([](cli::Args& a) { a.provider_hooks_dir = "h"; }),
       provider_options},
      {"provider plugin dir", with([](cli::Args& a) { a.provider_plugin_dir = "p"; }),
       provider_options},
      {"force skill beats the resident server", with([](cli::Args& a) {
         a.force_skill = true;
         a.resident_server = true;
       }),
       provider_options},
      {"resident server beats status", with([](cli::Args& a) {
         a.resident_server = true;
         a.status = true;
       }),
       "command not available yet: server"},
      // The query would fail on the missing configuration file; the status report never reads it.
      {"status beats query", with([](cli::Args& a) {
         a.status = true;
         a.query = "q";
         a.config = "/nonexistent/kelvarin.json";
         a.strict_config = true;
       }),
       "<success>"},
      // A folder where the project's Claude Code skill file belongs stops both Claude Code
      // commands with an error of their own before they reach the home folder: the install at its
      // first step, the uninstall at its last one (its other files are named in the project).
      {"uninstall beats install", with([](cli::Args& a) {
         a.claude_code_install = true;
         a.claude_code_uninstall = true;
         a.claude_code_config = a.path + "/.claude.json";
         a.claude_code_settings = a.path + "/settings.json";
       }),
       "failed to read " + skill},
      {"claude install beats codex install", with([](cli::Args& a) {
         a.codex_install = true;
         a.claude_code_install = true;
       }),
       "failed to read existing skill " + skill},
      {"query", with([](cli::Args& a) { a.query = "q"; }), "<success>"},
      {"analyze beats review", with([](cli::Args& a) {
         a.analyze = true;
         a.review = true;
       }),
       "<success>"},
      {"nothing selected: the review", with([](cli::Args&) {}), "<success>"},
  };
  // The review keeps its search index in the working directory's cache folder.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(project.path());
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(engine::run::run(c.args, dispatch_fake_resident_server)), c.error) << c.name;
  }
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace kelvarin
