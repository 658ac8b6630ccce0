// Program body "haystack_indexstore_benchmark": the long-memory benchmark over one shared
// index store.
#pragma once

#include "executables/program_result.hpp"

namespace kelvarin::executables::haystack_indexstore_benchmark {

// Reads the process arguments itself.
ProgramResult main();

}  // namespace kelvarin::executables::haystack_indexstore_benchmark
