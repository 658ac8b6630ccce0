// Program body "project_memory_recency_benchmark": the freshness distribution of a stored
// project memory.
#pragma once

#include "executables/program_result.hpp"

namespace kelvarin::executables::project_memory_recency_benchmark {

// Reads the process arguments itself.
ProgramResult main();

}  // namespace kelvarin::executables::project_memory_recency_benchmark
