// Every program of kelvarin enters here: `run_binary` runs the interactive release check for the
// command-line program and hands the name to `executables::run`, which selects the program body.
// One library carries every body, so one dispatcher serves them all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// Calls the body of the program `name` (compared byte for byte) and returns its result, or fails
// with "executable is unavailable in this build: {name}".
ProgramResult run(std::string_view name);

// The names `run` knows, in table order.
const std::vector<std::string_view>& program_names();

// The process arguments as the program received them, element 0 the program path. Program bodies
// read their command line from here. Both forward to common::process_arguments, which layers below
// this one read too.
std::vector<std::string> process_arguments();

// Replaces what `process_arguments` returns (nullopt restores the real arguments). For tests and
// for hosts that run a body inside another process.
void set_process_arguments(std::optional<std::vector<std::string>> arguments);

}  // namespace executables
}  // namespace kelvarin
