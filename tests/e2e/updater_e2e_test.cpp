// The program of a build without a release host never opens a connection, watched with strace.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/program.hpp"
#include "fakes/processes.hpp"

namespace kelvarin::testing {
namespace {

TEST(UpdaterEndToEnd, VersionOpensNoConnection) {
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  // LeakSanitizer cannot run under ptrace; a sanitized build is traced without it.
  ScopedEnv no_leak_check("ASAN_OPTIONS", "detect_leaks=0");
  const std::filesystem::path trace =
      std::filesystem::temp_directory_path() / ("kelvarin-trace-" + std::to_string(::getpid()));
  for (const char* flag : {"--version", "-V"}) {
    const ProgramRun run = run_program(strace, {"-f", "-qq", "-e", "trace=socket,connect", "-o",
                                                trace.string(), KELVARIN_BINARY, flag});
    const std::string calls = read_whole_file(trace);
    std::filesystem::remove(trace);
    if (run.status != 0 && run.out.empty()) GTEST_SKIP() << "strace cannot trace here: " << run.err;
    EXPECT_EQ(run.status, 0) << flag << ": " << run.err;
    EXPECT_EQ(run.out, "kelvarin 0.6.0\n") << flag;
    EXPECT_EQ(calls.find("socket("), std::string::npos) << flag << ":\n" << calls;
    EXPECT_EQ(calls.find("connect("), std::string::npos) << flag << ":\n" << calls;
  }
}

}  // namespace
}  // namespace kelvarin::testing
