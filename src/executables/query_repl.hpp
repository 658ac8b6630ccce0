// Program body "query_repl": the interactive query console.
#pragma once

#include "common/error.hpp"

namespace kelvarin::executables::query_repl {

// Reads the process arguments itself.
Status main();

}  // namespace kelvarin::executables::query_repl
