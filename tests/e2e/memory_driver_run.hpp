// Runs the memory driver (tests/tools/memory_driver.cpp) over JSON-lines commands, the way the
// end-to-end tests of memory writes, searches and boards talk to a store.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program.hpp"

namespace kelvarin::testing {

// The driver's answers to `commands` (one JSON object each), one per command that is not "quit";
// the command file is written into `scratch`. With `err` the driver's standard error goes there.
inline std::vector<nlohmann::json> drive(const std::filesystem::path& scratch,
                                         const std::vector<nlohmann::json>& commands,
                                         std::string* err = nullptr) {
  const std::filesystem::path input = scratch / "commands.jsonl";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    for (const nlohmann::json& command : commands)
      out << command.dump() << "\n";
  }
  const ProgramRun run =
      run_program(KELVARIN_MEMORY_DRIVER, {}, nullptr, {}, std::nullopt, input.c_str());
  EXPECT_EQ(run.status, 0) << run.err;
  if (err != nullptr) *err = run.err;
  std::vector<nlohmann::json> answers;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    answers.push_back(nlohmann::json::parse(line));
  return answers;
}

}  // namespace kelvarin::testing
