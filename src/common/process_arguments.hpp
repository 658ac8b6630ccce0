// The process's command-line arguments, readable anywhere without main passing them on: program
// bodies read their command line here, and the release check looks at it before any command runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvarin::common::process_arguments {

// The arguments as the process received them, element 0 the program path.
std::vector<std::string> get();

// Replaces what `get` returns (nullopt restores the real arguments). For tests and for hosts that
// run a program body inside another process.
void set(std::optional<std::vector<std::string>> arguments);

}  // namespace kelvarin::common::process_arguments
