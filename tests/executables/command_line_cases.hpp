// The command lines of the benchmark programs in tests: what a program makes of its arguments, and
// those it answers without running (its help, or a usage error).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "evaluation/bench_command_line.hpp"

namespace kelvarin::evaluation::testing {

struct ExitCase {
  std::vector<std::string> args;  // after the program path
  int status;
  std::string err;
};

// Parses each case's arguments with `parse_args` and checks the exit it asks for: the status, the
// text for standard error, and help on standard output exactly when the status is 0.
template <typename ParseArgs>
void expect_exits(ParseArgs parse_args, const std::string& program,
                  const std::vector<ExitCase>& cases) {
  using bench_command_line::ParseExit;
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto parsed = parse_args(argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
    const ParseExit& exit = std::get<ParseExit>(parsed);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(exit.err, c.err);
    EXPECT_EQ(exit.out.empty(), c.status != 0);
  }
}

// The arguments after `program` as `parse_args` reads them; an exit instead fails the test (a
// value-initialised record is returned then).
template <typename ParseArgs>
auto parsed_args(ParseArgs parse_args, const std::string& program,
                 const std::vector<std::string>& args) {
  using bench_command_line::ParseExit;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto parsed = parse_args(argv);
  using Args = std::variant_alternative_t<0, decltype(parsed)>;
  if (const ParseExit* exit = std::get_if<ParseExit>(&parsed)) {
    ADD_FAILURE() << "not parsed: " << exit->err;
    return Args{};
  }
  return std::get<Args>(std::move(parsed));
}

}  // namespace kelvarin::evaluation::testing
