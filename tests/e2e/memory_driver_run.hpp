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

// A memory of the user "u1" in session "s1" as an agent integration stores it in its own store
// (the driver's "stage_upsert"), with `filters` beside its user and request id.
inline nlohmann::json provider_memory_document(const std::string& request_id,
                                               const std::string& text,
                                               nlohmann::json filters = nlohmann::json::object()) {
  filters["memory_user_id"] = "u1";
  filters["request_id"] = request_id;
  return {{"doc_id", "mem-" + request_id},
          {"source", "memory://u1/s1/" + request_id},
          {"content", "user: " + text},
          {"concept", "memory"},
          {"group_id", "s1"},
          {"doc_length", text.size()},
          {"author_agent", "user"},
          {"filters", std::move(filters)}};
}

}  // namespace kelvarin::testing
