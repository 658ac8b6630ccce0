// Every program of kelvarin enters here: `run_binary` runs the interactive release check for the
// command-line program and hands the name to `executables::run`, which selects the program body
// from the binary's own table. Each program's build links a table of its own, so the command-line
// program carries no evaluation program and an evaluation program no body but its own.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "executables/program_result.hpp"

namespace kelvarin {

// Runs the program called `name`. For "kelvarin" and its former name "vostrel" the release check
// runs first; it never fails and never stops the dispatch.
ProgramResult run_binary(std::string_view name);

// As above with the release check supplied by the caller, so tests can observe whether it runs.
ProgramResult run_binary(std::string_view name, const std::function<void()>& check_for_update);

namespace executables {

// One row of a binary's program table.
struct Program {
  std::string_view name;
  ProgramResult (*body)();
};

// The programs of this binary, in table order. No library defines it: the build writes one table
// per binary (kelvarin_program_table in CMakeLists.txt) and links it beside the binary's entry.
std::span<const Program> programs();

// A program body as a table holds it: a body that only succeeds or fails ends the process with
// status 0 when it succeeds.
template <auto Body>
ProgramResult program_body() {
  if constexpr (std::is_same_v<decltype(Body()), Status>) {
    KELVARIN_TRY_STATUS(Body());
    return 0;
  } else {
    return Body();
  }
}

// Calls the body of the program `name` (compared byte for byte) and returns its result, or fails
// with "executable is unavailable in this build: {name}".
ProgramResult run(std::string_view name);

// The names `run` knows, in table order.
const std::vector<std::string_view>& program_names();

// The process arguments as the program received them, element 0 the program path. Both forward to
// common::process_arguments, which the program bodies and the layers below read.
std::vector<std::string> process_arguments();

// Replaces what `process_arguments` returns (nullopt restores the real arguments). For tests and
// for hosts that run a body inside another process.
void set_process_arguments(std::optional<std::vector<std::string>> arguments);

}  // namespace executables
}  // namespace kelvarin
