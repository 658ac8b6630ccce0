// The command engine: runs the one command that a parsed command line selects.
#pragma once

#include "cli/args.hpp"
#include "common/error.hpp"

namespace kelvarin::engine::run {

// Tests the record's fields in a fixed order and runs the first command that matches; its result
// is the program's result. The resident service is a program body of its own
// (server/main.hpp), which the program passes in as `resident_server`.
Status run(cli::Args args, Status (*resident_server)() = nullptr);

}  // namespace kelvarin::engine::run
