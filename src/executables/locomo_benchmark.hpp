// Program body "locomo_benchmark": the conversation-dataset retrieval benchmark.
#pragma once

#include "executables/program_result.hpp"

namespace kelvarin::executables::locomo_benchmark {

// Reads the process arguments itself.
ProgramResult main();

}  // namespace kelvarin::executables::locomo_benchmark
