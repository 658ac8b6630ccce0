// Every benchmark and diagnostic program is an executable of its own that runs its own body,
// whatever else the library holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/program.hpp"

namespace kelvarin::testing {
namespace {

ProgramRun run_named(const std::string& name, const std::vector<std::string>& args) {
  return run_program(std::string(KELVARIN_PROGRAMS_DIR) + "/" + name, args);
}

// The programs whose bodies are not built yet say so under their own name.
TEST(ProgramEntriesTest, EachProgramRunsItsOwnBody) {
  const std::vector<std::string> waiting = {
      "locomo_benchmark_search_server",
      "validate_corpus",
      "query_repl",
      "kopbench_case_classifier",
  };
  for (const std::string& name : waiting) {
    SCOPED_TRACE(name);
    const ProgramRun run = run_named(name, {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: command not available yet: " + name + "\n");
  }
}

}  // namespace
}  // namespace kelvarin::testing
